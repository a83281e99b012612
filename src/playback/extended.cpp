/*
 * Scores a segment file through shell commands and keeps the rules that decide whether the score
 * is shown. scoring_step flushes the output, starts two commands on the worker pool, awaits both
 * on the event loop, then reads the score file and stores the number in the run statistics. The
 * check functions set flags in run statistics as well, and qoe_text shows zero while the values
 * are marked as dropped.
 */
#include "playback/extended.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "failure.hpp"
#include "numeric.hpp"
#include "output.hpp"
#include "playback/runtime.hpp"

namespace kelvo::playback {
namespace {

score_file open_score_file(const std::string& path) {
  // The "e" opens the file close-on-exec, so shell commands started meanwhile do not inherit the
  // descriptor.
  std::FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) throw failure(path + ": " + std::strerror(errno));
  return score_file(file);
}

// A shell command started at once on the worker pool. Its end is awaited later on the
// event loop, without blocking it: the worker posts the command's status back to the loop,
// where it cancels the wait. Everything but the command itself runs on the loop.
class started_command {
 public:
  started_command(const asio::any_io_executor& loop, std::string command)
      : state_(std::make_shared<state>(loop)) {
    auto run = [loop, command = std::move(command), shared = state_]() mutable {
      const int status = std::system(command.c_str());
      // The worker keeps no share of the state once the report is posted.
      auto report = [shared = std::move(shared), status] {
        shared->status = status;
        shared->done = true;
        shared->timer.cancel();
      };
      asio::post(loop, std::move(report));
    };
    asio::post(worker_pool(), std::move(run));
  }

  // The command's wait status, once it has finished.
  asio::awaitable<int> end() {
    // The flag covers a command that finished before anyone waited: the scoring report can arrive
    // while touch is still awaited, and its cancel then finds no wait to end. Without the test
    // this wait would not return.
    while (!state_->done) {
      boost::system::error_code cancelled;
      // The cancel ends the wait with an error code; redirect_error catches it here, where it
      // would otherwise be thrown.
      co_await state_->timer.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
    }
    co_return state_->status;
  }

 private:
  struct state {
    // An expiry at the greatest time point makes the timer a plain signal that only cancel fires.
    explicit state(const asio::any_io_executor& loop) : timer(loop, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    bool done = false;
    int status = 0;
  };
  // Shared with the report, so that it still finds a valid state if this object goes first, as
  // when scoring_command throws after touch has started.
  std::shared_ptr<state> state_;
};

std::string score_file_path(std::int64_t segment_number) {
  return run_dir() + "/temp" + std::to_string(segment_number) + ".tmp";
}

// A text as it appears in a failure: quoted, cut after 40 characters.
std::string shown(std::string_view text) {
  constexpr std::size_t limit = 40;
  return "\"" + std::string(text.substr(0, limit)) + (text.size() > limit ? "..." : "") + "\"";
}

}  // namespace

std::string float_text(double value) {
  std::string text = output::format("%.12g", value);
  if (text.find_first_not_of("0123456789-") == std::string::npos) text += '.';
  return text;
}

// The limit itself still passes: with a duration of 4, 75 segments give 300 and change nothing, 76
// give 304 and drop the values. If another check has dropped them already, neither the warning nor
// time_limit_exceeded is set.
void check_time_limit(run_statistics& stats, std::int64_t segment_duration) {
  if (checked_mul(stats.segments_done, segment_duration, "P.1203 media time") > 300 && !stats.qoe_dropped &&
      !stats.time_limit_exceeded) {
    stats.time_limit_exceeded = true;
    output::print(
        "Warning: the stream has exceeded the ITU P.1203 time limit (5 mins) QoE values will be dropped\n");
    stats.qoe_dropped = true;
  }
}

void check_codec(run_statistics& stats, bool is_avc) {
  if (!is_avc && stats.codec_ok) {
    stats.qoe_dropped = true;
    stats.codec_ok = false;
    output::print("WARNING: codec not compatible with P.1203. QoE values will be dropped.\n");
  }
}

// A width of 1920 passes, 1921 does not. Clearing resolution_ok keeps the warning from repeating.
void check_resolution(run_statistics& stats, std::int64_t width) {
  if (width > 1920 && !stats.time_limit_exceeded && stats.resolution_ok) {
    stats.qoe_dropped = true;
    stats.resolution_ok = false;
    output::print("WARNING: resolution has surpassed the maximum supported by P.1203. QoE values will be dropped\n");
  }
}

std::string qoe_text(const run_statistics& stats) {
  return stats.qoe_dropped ? "0.000000" : float_text(stats.p1203_qoe);
}

// If the mv in scoring_command fails, its redirection never creates the score file. The touch
// leaves an empty one to open, and it does not truncate, so the two commands may run in either
// order.
std::string touch_command(std::int64_t segment_number) {
  return "touch ./" + score_file_path(segment_number);
}

std::string scoring_command(const scoring_input& segment) {
  if (segment.level == nullptr) throw failure("The scoring step has no level");
  const representation::representation& level = *segment.level;
  const std::string n = std::to_string(segment.segment_number);
  const std::string resolution = std::to_string(level.width) + "x" + std::to_string(level.height);
  // The new name carries the level: segment 7 at 1920x1080 and bandwidth 5000000 becomes
  // seg-7-1920x1080-5000000.m4s.
  const std::string moved = run_dir() + "/seg-" + n + "-" + resolution + "-" + std::to_string(level.bandwidth) + ".m4s";
  const std::string arguments[] = {
      "h264",
      float_text(static_cast<double>(segment.segment_duration)),
      std::to_string(level.frame_rate),
      resolution,
      float_text(segment.timeline_position + segment.current_stall),
      n,
      float_text(static_cast<double>(segment.stall_duration) * 0.001),
  };
  std::string command = "mv  " + run_dir() + "/seg-" + n + ".m4s " + moved + " && ./morvane.sh " + moved + " ";
  for (const std::string& argument : arguments) command += "\"" + argument + "\" ";
  return command + "> " + score_file_path(segment.segment_number);
}

// Returns the first word only; a file that is empty or starts with white space gives an empty
// text. The length is tested before appending, so exactly max_score_length characters are
// accepted.
std::string read_score_text(std::FILE* file, const std::string& path) {
  std::string text;
  for (int c = std::getc(file); c != EOF; c = std::getc(file)) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return text;
    if (text.size() == max_score_length) {
      throw failure("The score in " + path + " is longer than " + std::to_string(max_score_length) + " characters");
    }
    text += static_cast<char>(c);
  }
  if (std::ferror(file)) throw failure("Cannot read " + path + ": " + std::strerror(errno));
  return text;
}

void take_score(run_statistics& stats, std::string_view text, const std::string& path) {
  // No score, or a zero in exactly this form, leaves the previous score in place.
  if (text.empty() || text == "0.000000") return;
  // A plus sign is allowed before the number, but not before a minus.
  const std::string_view number = text.starts_with('+') && !text.starts_with("+-") ? text.substr(1) : text;
  double score = 0.0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), score);
  // Only a text consumed to its end counts as out of range: "1e999" is reported here, "1e999x"
  // below as not a number.
  if (error == std::errc::result_out_of_range && end == number.data() + number.size()) {
    throw failure("The score " + shown(text) + " in " + path + " is out of the range of a double");
  }
  // The conversion also takes "nan" and "inf"; a score is a finite decimal number.
  if (error != std::errc() || end != number.data() + number.size() || !std::isfinite(score)) {
    throw failure("The score " + shown(text) + " in " + path + " is not a number");
  }
  stats.p1203_qoe = score;
}

asio::awaitable<score_file> scoring_step(scoring_input segment) {
  if (!segment.extended) co_return open_score_file(run_dir() + "/temp.tmp");

  const asio::any_io_executor loop = co_await asio::this_coro::executor;
  // What the commands print to the standard error comes after what the run printed so far.
  output::flush();
  started_command touch(loop, touch_command(segment.segment_number));
  started_command scoring(loop, scoring_command(segment));
  // These sleeps hold the loop's thread, so a report posted meanwhile is handled only after end()
  // suspends.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  co_await touch.end();
  co_await scoring.end();

  const std::string path = score_file_path(segment.segment_number);
  score_file file = open_score_file(path);
  // Reading moves the position past the first word, and the file is returned open from there.
  take_score(statistics(), read_score_text(file.get(), path), path);
  co_return file;
}

}  // namespace kelvo::playback
