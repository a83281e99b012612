// The P.1203 side of a segment: the three limit warnings that every run watches, the
// segment's score text, and the scoring step with its score file.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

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
  representation::representation level;
  bool extended = false;
};

// The scoring step: outside extended mode it opens the run's empty "temp.tmp" as the score
// file; a file that cannot be opened is a failure of the run.
asio::awaitable<score_file> scoring_step(scoring_input segment);

}  // namespace kelvo::playback
