#include "playback/extended.hpp"

#include <cerrno>
#include <cstring>

#include "failure.hpp"
#include "numeric.hpp"
#include "output.hpp"
#include "playback/runtime.hpp"

namespace kelvo::playback {
namespace {

score_file open_score_file(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) throw failure(path + ": " + std::strerror(errno));
  return score_file(file);
}

}  // namespace

std::string float_text(double value) {
  std::string text = output::format("%.12g", value);
  if (text.find_first_not_of("0123456789-") == std::string::npos) text += '.';
  return text;
}

void check_time_limit(run_statistics& stats, std::int64_t segment_duration) {
  if (checked_mul(stats.segments_done, segment_duration) > 300 && !stats.qoe_dropped &&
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

asio::awaitable<score_file> scoring_step(scoring_input segment) {
  if (segment.extended) {
    throw failure("Extended mode needs the P.1203 scoring step, which this build does not have yet");
  }
  co_return open_score_file(run_dir() + "/temp.tmp");
}

}  // namespace kelvo::playback
