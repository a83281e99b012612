// The P.1203 side of a segment: the three limit warnings that every run watches, the
// segment's score text, and the scoring step with its score file.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "playback/stats.hpp"
#include "representation.hpp"

namespace kelvo::playback {

namespace asio = boost::asio;

// printf "%.12g", with a "." appended when that gives only digits and minus signs.
std::string float_text(double value);

// Time limit (before the RTT probe): more than 300 s of media completed before this
// segment, no score dropped yet and no earlier time-limit warning.
void check_time_limit(run_statistics& stats, std::int64_t segment_duration);
// Codec (before the probe): a codecs text that does not begin with "avc".
void check_codec(run_statistics& stats, bool is_avc);
// Resolution (after the probe): a width above 1920 while the time limit holds.
void check_resolution(run_statistics& stats, std::int64_t width);

// The segment's qoe: "0.000000" once scores are dropped, else float_text of the score.
std::string qoe_text(const run_statistics& stats);

// The score file of a segment, open for reading from the scoring step until the segment's
// record is in the results.
struct file_closer {
  void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using score_file = std::unique_ptr<std::FILE, file_closer>;

// What the scoring step is told about the segment.
struct scoring_input {
  std::int64_t segment_number = 0;
  std::int64_t segment_duration = 0;  // whole seconds
  std::int64_t stall_duration = 0;    // ms
  // The segment's entry of the level table, which outlives the step; never copied, as a
  // SegmentList entry holds every segment's URL.
  const representation::representation* level = nullptr;
  // The run statistics before the segment's timeline step: their sum is the segment's start
  // on the playback timeline.
  double timeline_position = 0.0;  // s
  double current_stall = 0.0;      // s
  bool extended = false;
};

// The extended-mode commands of a segment, as the shell runs them. Only numbers and the
// run directory's name go into them. The first makes sure that the score file exists; the
// second moves "seg-N.m4s" to "seg-N-WxH-BW.m4s" and runs "./morvane.sh" on the moved file
// with seven quoted arguments, its output going to the score file "tempN.tmp".
std::string touch_command(std::int64_t segment_number);
std::string scoring_command(const scoring_input& segment);

// The longest score text read; a longer one is a failure.
inline constexpr std::size_t max_score_length = 4096;

// The score text: the characters from the file's position up to the first blank, tab,
// carriage return or line feed, or to the end of the file. Leading white space is not
// skipped. `path` names the file in failures (a read error, a text above max_score_length).
std::string read_score_text(std::FILE* file, const std::string& path);

// p1203_qoe from a score text: kept for an empty text and for "0.000000", else the whole
// text read as a finite decimal number; any other text ("nan", "inf", hexadecimal, a value
// beyond a double's range) is a failure that names `path`.
void take_score(run_statistics& stats, std::string_view text, const std::string& path);

// The scoring step. Outside extended mode it opens the run's empty "temp.tmp" as the score
// file. In extended mode it starts both commands on the worker pool, sleeps twice 0.5 s
// (blocking the event loop), waits without blocking for both commands, opens the segment's
// score file and takes its score. A file that cannot be opened is a failure of the run.
asio::awaitable<score_file> scoring_step(scoring_input segment);

}  // namespace kelvo::playback
