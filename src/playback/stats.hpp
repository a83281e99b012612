// The run statistics, updated at fixed steps of every segment, and the summary printed
// from them at the end of the run (on the screen and appended to "summary.log").
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "playback/log_file.hpp"
#include "representation.hpp"

namespace kelvo::playback {

// The heights the summary counts for its mode of resolutions.
inline constexpr std::array<std::int64_t, 12> counted_heights = {144, 180, 216, 240, 288, 360,
                                                                 414, 432, 576, 720, 1080, 2160};

// The orders in which the two summary copies visit the heights (the first visited wins a tie).
inline constexpr std::array<std::int64_t, 12> post_playback_order = {180, 216, 288, 360, 240, 414,
                                                                     720, 144, 576, 432, 1080, 2160};
inline constexpr std::array<std::int64_t, 12> in_loop_order = {180, 216, 288, 144, 576, 360,
                                                               432, 240, 414, 720, 1080, 2160};

struct height_count {
  std::int64_t count = 0;
  std::int64_t width = 0;  // width of the last segment counted at this height
};

// Process-wide values over the completed segments; they start with the process and are
// never reset.
struct run_statistics {
  std::int64_t segments_done = 0;
  double current_stall = 0.0;      // s, from the buffer model to the playback timeline
  double timeline_position = 0.0;  // s
  double downloaded_kib = 0.0;
  std::int64_t height_min = 1000000000;
  std::int64_t width_at_height_min = 0;
  std::int64_t height_max = 0;
  std::int64_t width_at_height_max = 0;
  std::array<height_count, counted_heights.size()> heights{};  // in counted_heights order
  double rtt_sum = 0.0;
  double rtt_min = 10000000000000.0;
  double rtt_max = 0.0;
  std::int64_t stall_count = 0;
  std::int64_t stall_total_ms = 0;
  std::int64_t delivery_rate_sum = 0;  // kbit/s
  double delivery_rate_min = 1000000000000.0;
  double delivery_rate_max = 0.0;
  std::int64_t bandwidth_sum = 0;  // bit/s
  std::int64_t bandwidth_min = 100000000000000000;
  std::int64_t bandwidth_max = 0;
  // P.1203
  double p1203_qoe = 0.0;
  bool qoe_dropped = false;
  bool codec_ok = true;
  bool resolution_ok = true;
  bool time_limit_exceeded = false;
};

// The process's statistics.
run_statistics& statistics();

// A segment's delivery rate in kbit/s from its size in bytes and its delivery time in
// microseconds (infinite or not a number for a time of 0).
double delivery_rate(std::int64_t segment_size, std::int64_t time_for_delivery) noexcept;

// The updates, named after what they take in; each is made at its step of a segment.
void note_stall(run_statistics& stats, std::int64_t stall_duration_ms);
void advance_timeline(run_statistics& stats, std::int64_t segment_duration);
void note_size_and_resolution(run_statistics& stats, std::int64_t segment_size, std::int64_t width,
                              std::int64_t height);
void note_rtt(run_statistics& stats, double rtt);
void note_delivery(run_statistics& stats, std::int64_t stall_duration_ms, double delivery_rate_kbit,
                   std::int64_t bandwidth);
void count_segment(run_statistics& stats);

struct resolution {
  std::int64_t width = 0;
  std::int64_t height = 0;
  bool operator==(const resolution&) const = default;
};

// The most frequent counted height with its width, visiting the heights in `order`;
// 0x0 when no counted height occurred.
resolution mode_of_heights(const run_statistics& stats, std::span<const std::int64_t> order);

// "h264", "h265", "vp9", or "av1" for any other codecs text.
std::string_view summary_codec_name(std::string_view codecs);

// The summary's lines, each ending in its line feed, in print order.
std::vector<std::string> summary_lines(const run_statistics& stats, std::span<const std::int64_t> order,
                                       std::string_view codecs, std::int64_t segment_duration,
                                       bool extended);

// Prints the summary and appends the same text to run_dir + "/summary.log" (created 0666
// less the umask). Throws a failure, before printing anything, when the file cannot be
// opened, and when it cannot be written.
void print_summary(const run_statistics& stats, std::span<const std::int64_t> order,
                   std::string_view codecs, std::int64_t segment_duration, bool extended);

// The summary after the last segment: heights in the post-playback order, the codec of
// level 1; then the log file is closed.
void post_playback_summary(bool extended, log_channel log, const representation::repr_table& levels,
                           std::int64_t segment_duration);

}  // namespace kelvo::playback
