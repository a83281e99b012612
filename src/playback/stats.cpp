/*
 * Folds the measurements of single segments into one run_statistics and turns the totals into the
 * text of the closing summary. The sums stay undivided until summary_lines divides them by
 * segments_done, so a segment whose values are noted must also be counted with count_segment.
 * Within a segment, note_stall has to run before advance_timeline, because the stall travels
 * between them in current_stall. At the end, post_playback_summary picks the codec text and the
 * height order, and print_summary sends the finished lines to both outputs. No lock guards the
 * shared object here.
 */
#include "playback/stats.hpp"

#include "numeric.hpp"
#include "output.hpp"
#include "playback/files.hpp"
#include "playback/runtime.hpp"

namespace kelvo::playback {
namespace {

// The summary's "%d" values, as the C library prints a 64-bit integer.
long long ll(std::int64_t value) { return static_cast<long long>(value); }

// An average over the segments done: 0 with none, not 0 / 0.
double average(double sum, std::int64_t done) { return done == 0 ? 0.0 : sum / static_cast<double>(done); }

}  // namespace

// The object is built on the first call, and later calls return the same one, so a change made
// through the reference is seen by all its users.
run_statistics& statistics() {
  static run_statistics stats;
  return stats;
}

// Bits per microsecond times 1000 are kbit/s: 1,250,000 bytes in 1,000,000 us give 10,000. The
// arithmetic is in double throughout, so regrouping the factors can change the last digits.
double delivery_rate(std::int64_t segment_size, std::int64_t time_for_delivery) noexcept {
  const double us = static_cast<double>(time_for_delivery);
  return ((((static_cast<double>(segment_size) * 8.0) * 1000.0) / us) * 1000.0) / 1000.0;
}

// Replaces the pending stall instead of adding to it: 1500 ms becomes 1.5 s, and a second call
// before advance_timeline discards the first value.
void note_stall(run_statistics& stats, std::int64_t stall_duration_ms) {
  stats.current_stall = static_cast<double>(stall_duration_ms) * 0.001;
}

void advance_timeline(run_statistics& stats, std::int64_t segment_duration) {
  // With the position at 8 s, a 4 s segment and a 1.5 s stall move it to 13.5 s. The stall is then
  // cleared so that it cannot be added again for the next segment.
  stats.timeline_position = (static_cast<double>(segment_duration) + stats.timeline_position) + stats.current_stall;
  stats.current_stall = 0.0;
}

void note_size_and_resolution(run_statistics& stats, std::int64_t segment_size, std::int64_t width,
                              std::int64_t height) {
  stats.downloaded_kib = static_cast<double>(segment_size) / 1024.0 + stats.downloaded_kib;
  // Both comparisons are strict, so among segments of equal height the width of the first one
  // stays. The two tests are independent because the first segment normally sets the minimum and
  // the maximum together.
  if (height < stats.height_min) {
    stats.height_min = height;
    stats.width_at_height_min = width;
  }
  if (height > stats.height_max) {
    stats.height_max = height;
    stats.width_at_height_max = width;
  }
  // A height outside counted_heights, such as 480, matches nothing here: it can still become the
  // minimum or maximum but never the mode.
  for (std::size_t i = 0; i < counted_heights.size(); ++i) {
    if (counted_heights[i] == height) {
      stats.heights[i].count += 1;
      stats.heights[i].width = width;
    }
  }
}

void note_rtt(run_statistics& stats, double rtt) {
  stats.rtt_sum = rtt + stats.rtt_sum;
  // A new extreme must beat the old one by more than 1e-7, so differences down at rounding level
  // leave it as it is.
  if (stats.rtt_min > rtt + 1e-7) stats.rtt_min = rtt;
  if (rtt > stats.rtt_max + 1e-7) stats.rtt_max = rtt;
}

void note_delivery(run_statistics& stats, std::int64_t stall_duration_ms, double delivery_rate_kbit,
                   std::int64_t bandwidth) {
  // Only a nonzero stall counts as one, while the sums below take in each segment, stalled or not.
  if (stall_duration_ms != 0) stats.stall_count += 1;
  stats.stall_total_ms = checked_add(stats.stall_total_ms, stall_duration_ms, "summary total stall time");
  stats.delivery_rate_sum = checked_add(stats.delivery_rate_sum, to_int(delivery_rate_kbit), "summary average delivery rate");
  if (stats.delivery_rate_min > delivery_rate_kbit) stats.delivery_rate_min = delivery_rate_kbit;
  if (delivery_rate_kbit > stats.delivery_rate_max) stats.delivery_rate_max = delivery_rate_kbit;
  stats.bandwidth_sum = checked_add(stats.bandwidth_sum, bandwidth, "summary average representation level");
  if (stats.bandwidth_min > bandwidth) stats.bandwidth_min = bandwidth;
  if (bandwidth > stats.bandwidth_max) stats.bandwidth_max = bandwidth;
}

// The count is the divisor of the averages, and while it is 0 the summary shows 0 for the minima
// whatever has been noted.
void count_segment(run_statistics& stats) { stats.segments_done += 1; }

// The strict comparison with the best count lets the earlier height in the order win a tie: with
// 144 and 240 both counted five times, post_playback_order gives 240 and in_loop_order gives 144.
// A height in the order that is not in counted_heights is passed over.
resolution mode_of_heights(const run_statistics& stats, std::span<const std::int64_t> order) {
  std::int64_t best = 0;
  resolution mode;
  for (std::int64_t height : order) {
    for (std::size_t i = 0; i < counted_heights.size(); ++i) {
      if (counted_heights[i] == height && stats.heights[i].count > best) {
        best = stats.heights[i].count;
        mode = {stats.heights[i].width, height};
      }
    }
  }
  return mode;
}

// The returned view points at a constant name, not into the argument, so it may outlive the codecs
// text.
std::string_view summary_codec_name(std::string_view codecs) {
  const representation::codec_family* family = representation::codec_family_of(codecs);
  return family != nullptr ? family->name : "av1";
}

std::vector<std::string> summary_lines(const run_statistics& stats, std::span<const std::int64_t> order,
                                       std::string_view codecs, std::int64_t segment_duration,
                                       bool extended) {
  const resolution mode = mode_of_heights(stats, order);
  const std::string codec(summary_codec_name(codecs));
  // With no segment done the minima would show their starting values: they show 0 instead.
  const bool none = stats.segments_done == 0;
  const double rtt_min = none ? 0.0 : stats.rtt_min;
  const double delivery_rate_min = none ? 0.0 : stats.delivery_rate_min;
  const std::int64_t bandwidth_min = none ? 0 : stats.bandwidth_min;
  // The width beside it needs no such replacement, since it already starts at 0, as the maxima do.
  const std::int64_t height_min = none ? 0 : stats.height_min;
  std::vector<std::string> lines;
  if (!stats.codec_ok) lines.push_back("\nWARNING: codec not compatible with P.1203\n");
  if (!stats.resolution_ok) lines.push_back("\nWARNING: resolution has surpassed the maximum supported by P.1203\n");
  if (stats.time_limit_exceeded) {
    lines.push_back(
        "Warning: the stream has exceeded the ITU P.1203 time limit (5 mins) QoE values will be dropped\n");
  }
  lines.push_back(output::format("\nDownloaded %lld segments (%lld-second %s) totalling    %.2f MB\n",
                                 ll(stats.segments_done), ll(segment_duration), codec.c_str(),
                                 stats.downloaded_kib / 1000.0));
  // A dropped score is still printed when the time limit was exceeded; dropped without that flag,
  // its line is left out.
  if (extended && (!stats.qoe_dropped || stats.time_limit_exceeded)) {
    lines.push_back(output::format("P.1203 Quality of Experience:\t\t\t   %.4f\n", stats.p1203_qoe));
  }
  lines.push_back(output::format("Round Trip Time (RTT) min/avg/max:\t\t   %.3f/%.3f/%.3f\n", rtt_min,
                                 average(stats.rtt_sum, stats.segments_done), stats.rtt_max));
  lines.push_back(output::format("Delivery rate min/avg/max:\t\t           %.3f/%.3f/%.3f KB/s\n", delivery_rate_min,
                                 average(static_cast<double>(stats.delivery_rate_sum), stats.segments_done),
                                 stats.delivery_rate_max));
  lines.push_back(output::format("Number of stalls/Total stall time:\t\t   %lld/%.3f\n", ll(stats.stall_count),
                                 static_cast<double>(stats.stall_total_ms) / 1000.0));
  lines.push_back(output::format("Representation level min/avg/max:\t\t   %.3f/%.3f/%.3f KB/s\n",
                                 static_cast<double>(bandwidth_min) / 1000.0,
                                 average(static_cast<double>(stats.bandwidth_sum), stats.segments_done) / 1000.0,
                                 static_cast<double>(stats.bandwidth_max) / 1000.0));
  lines.push_back(output::format("Resolution min/mode/max:\t\t\t   %lldx%lld/%lldx%lld/%lldx%lld \n",
                                 ll(stats.width_at_height_min), ll(height_min), ll(mode.width),
                                 ll(mode.height), ll(stats.width_at_height_max), ll(stats.height_max)));
  return lines;
}

void print_summary(const run_statistics& stats, std::span<const std::int64_t> order, std::string_view codecs,
                   std::int64_t segment_duration, bool extended) {
  // The text is complete before the file is opened, so a failure while building it leaves the log
  // untouched.
  const std::vector<std::string> lines = summary_lines(stats, order, codecs, segment_duration, extended);
  append_file file(run_dir() + "/summary.log");
  for (const std::string& line : lines) {
    output::print(line);
    file.append(line);
  }
  file.close();
}

void post_playback_summary(bool extended, log_channel log, const representation::repr_table& levels,
                           std::int64_t segment_duration) {
  // Level 1 is the lowest bandwidth, and its codecs text names the codec for the whole run,
  // whichever levels were played.
  const auto& level_1 = checked_at(levels, 1, "repr_table");
  print_summary(statistics(), post_playback_order, level_1.codecs, segment_duration, extended);
  close_log_channel(log);
}

}  // namespace kelvo::playback
