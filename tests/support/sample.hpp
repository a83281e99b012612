// Sample presentations for the end-to-end tests, written by scripts/make-sample, and the
// pieces of a play run's standard output.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kelvo::testing {

// One level of a sample: BANDWIDTH:WIDTHxHEIGHT:CODECS:FPS as make-sample takes it.
struct sample_level {
  std::int64_t bandwidth;
  std::int64_t width;
  std::int64_t height;
  std::string codecs;
  std::int64_t fps;
};

struct sample {
  std::filesystem::path dir;  // the served directory
  std::string mpd_name;       // relative to dir
  std::vector<sample_level> levels;
  std::int64_t segments;
  std::int64_t duration;

  // The file of segment n (from 1) of the level with this bandwidth, under dir.
  std::filesystem::path segment_file(std::int64_t bandwidth, std::int64_t n) const;
};

// Writes a presentation into dir with make-sample (--fixed gives exact sizes:
// bandwidth x duration / 8 bytes).
sample make_sample(const std::filesystem::path& dir, std::vector<sample_level> levels, std::int64_t segments,
                   std::int64_t duration, bool fixed = false, bool list = false,
                   const std::string& mpd_name = "sample.mpd");

// A play run's standard output in its parts: what comes before the header line (progress
// and warnings of the set-up), the header, the segment lines, any other lines printed among
// them (warnings), and everything after the last segment line.
struct play_output {
  std::string before;
  std::string header;
  std::vector<std::string> lines;
  std::vector<std::string> others;
  std::string after;
};
play_output split_play_output(const std::string& out);

// The report of a failure, laid out as the program renders it: on one line when it fits in
// 80 columns. `message` is written as it appears between the quotes.
std::string failure_text(const std::string& message);

// The blank-separated fields of a line.
std::vector<std::string> fields(const std::string& line);

}  // namespace kelvo::testing
