/*
 * Chooses the representation level at which the next segment is fetched, from the level table, the
 * results of the segments fetched so far and, for some algorithms, tables of segment sizes. Each
 * algorithm has a `next_representation_level` built on the shared definitions, and bba-2 runs
 * bba-1 first and may overrule it. Levels count from 1, segment indices from 0, and the neighbour
 * steps of the bba algorithms expect a higher level to mean a higher bandwidth. Two file-wide
 * cells outlive a call: conv's throughput estimate and bba-2's startup flag. Both change as
 * decisions are made, so ask once per segment and call `detail::reset_state` before an unrelated
 * run.
 */
#include "adapt_algo.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <type_traits>

#include "failure.hpp"
#include "numeric.hpp"

namespace kelvo::adapt_algo {

using representation::average_chunk_size_per_repr;
using representation::chunk_sizes_per_repr;
using segm_result::us_float;

namespace {

// The two run-long cells.
double smoothed_throughput_cell = 0.0;
// True while bba-2 is still in its startup phase. bba-2 only ever clears it; `reset_state` alone
// sets it again.
bool startup_phase_cell = true;

// The number of segments fetched is also the 0-based index of the next one, which is how the
// algorithms use it. It is signed so that it can be subtracted from other indices.
std::int64_t count_of(const results& results) noexcept {
  return static_cast<std::int64_t>(results.size());
}

std::int64_t bandwidth_of(const repr_table& table, std::int64_t level) {
  return checked_at(table, level, "Level table").bandwidth;
}

template <typename Table>
const Table& table_of(const std::shared_ptr<const Table>& table) {
  // The size tables are held by shared pointers that may be null; an algorithm that needs one
  // fails here instead of dereferencing it.
  if (table == nullptr) throw failure("The adaptation algorithm has no segment-size table");
  return *table;
}

// Size in bytes of the segment with 0-based index `index` at `level`.
std::int64_t size_at(const chunk_sizes_per_repr& sizes, std::int64_t level, std::int64_t index) {
  const auto& list = checked_at(sizes, level, "Segment-size table");
  // The look-aheads read many sizes per segment: the failure's text is made only on a failure.
  if (index >= 0 && static_cast<std::uint64_t>(index) < list.size()) return list[static_cast<std::size_t>(index)];
  return checked_index(list, index, "Segment sizes of level " + std::to_string(level));
}

}  // namespace

// ---- Shared definitions --------------------------------------------------------------

double measured_throughput(const segm_result::segm_result& r) noexcept {
  // Bytes become bits, and the two `us_float` factors scale the delivery time. The cast comes
  // first so that the product is computed in floating point and cannot overflow an integer.
  return static_cast<double>(r.segment_size) * 8.0 * us_float * us_float /
         static_cast<double>(r.time_for_delivery);
}

// Before the first result the buffer counts as empty, which leads the buffer-based algorithms to
// start low.
double buf_now(const results& results) noexcept {
  return results.empty() ? 0.0 : results.newest().buffer_level;
}

// With no result yet, level 1 stands in for the previous choice.
std::int64_t rate_prev(const repr_table& table, const results& results) {
  return results.empty() ? bandwidth_of(table, 1) : results.newest().representation_rate;
}

// The loop does not stop at a match, so of several levels with the same bandwidth the last one
// visited wins. A bandwidth found nowhere in the table gives level 1.
std::int64_t level_of_bandwidth(const repr_table& table, std::int64_t bandwidth) noexcept {
  std::int64_t level = 1;
  for (const auto& [key, repr] : table) {
    if (repr.bandwidth == bandwidth) level = key;
  }
  return level;
}

std::int64_t repr_prev(const repr_table& table, const results& results) {
  return level_of_bandwidth(table, rate_prev(table, results));
}

std::int64_t rate_min(const repr_table& table, std::int64_t rate_prev) noexcept {
  // Starting from the previous rate means the minimum is never above it, and an empty table simply
  // returns it.
  std::int64_t rate = rate_prev;
  for (const auto& [key, repr] : table) rate = std::min(rate, repr.bandwidth);
  return rate;
}

std::int64_t rate_max(const repr_table& table) noexcept {
  // The result is at least 1, even for an empty table.
  std::int64_t rate = 1;
  for (const auto& [key, repr] : table) rate = std::max(rate, repr.bandwidth);
  return rate;
}

// The duration of level 1 is taken to hold for all levels.
std::int64_t segment_duration(const repr_table& table) {
  return checked_at(table, 1, "Level table").segment_duration;
}

// ---- conv ----------------------------------------------------------------------------

std::int64_t conv::next_representation_level(const repr_table& table, const results& results) {
  const std::int64_t n = count_of(results);
  // The first two segments are taken at level 1, and the estimate is left untouched for them.
  if (n < 2) return 1;
  const double t = measured_throughput(results.newest());
  // The estimate starts afresh from the third segment's throughput.
  smoothed_throughput_cell = n == 3 ? t : 0.4 * t + 0.6 * smoothed_throughput_cell;
  // Only 85% of the estimate is spent. After a reset, a throughput of 5,000,000 at the second
  // result gives an estimate of 2,000,000. The same throughput at the third restarts it at
  // 5,000,000, and 3,000,000 at the fourth gives 0.4 x 3,000,000 + 0.6 x 5,000,000 = 4,200,000, a
  // threshold of about 3,570,000.
  const std::int64_t threshold = to_int(0.85 * smoothed_throughput_cell);

  std::int64_t level = 1;
  std::int64_t rate = bandwidth_of(table, 1);
  for (const auto& [key, repr] : table) {
    // Finds the highest bandwidth strictly below the threshold. Level 1 is the starting point and
    // remains the answer even when its own bandwidth is above the threshold.
    if (repr.bandwidth < threshold && repr.bandwidth > rate) {
      level = key;
      rate = repr.bandwidth;
    }
  }
  return level;
}

double conv::smoothed_throughput() noexcept { return smoothed_throughput_cell; }

// ---- bba-0 ---------------------------------------------------------------------------

std::int64_t bba_0::next_representation_level(const bba_0_params& p, const repr_table& table,
                                              const results& results) {
  constexpr double reservoir = 90.0;
  constexpr double upper_buffer = 216.0;

  const double buffer = buf_now(results);
  const std::int64_t prev = rate_prev(table, results);
  const std::int64_t prev_level = level_of_bandwidth(table, prev);
  const std::int64_t low = rate_min(table, prev);
  const std::int64_t high = rate_max(table);

  // The rate map has no offset: 0 at the reservoir, high - low at 0.9 x max_buffer.
  const std::int64_t f = to_int(static_cast<double>(checked_sub(high, low, "bba-0 rate map")) /
                                (0.9 * p.max_buffer - reservoir) * (buffer - reservoir));

  // The rates of the neighbouring levels. At the top or bottom of the table there is no such
  // neighbour, and the previous rate takes its place so that no level outside the table is looked
  // up.
  const std::int64_t rate_plus =
      prev == high ? high : bandwidth_of(table, checked_add(prev_level, 1, "bba-0 level above"));
  const std::int64_t rate_minus =
      prev == low ? low : bandwidth_of(table, checked_sub(prev_level, 1, "bba-0 level below"));

  // The previous rate holds while `f` lies strictly between its neighbours, which damps switching.
  // Take rates of 1, 2 and 4 million and a `max_buffer` of 240: a buffer of 153 gives f =
  // 3,000,000 / 126 x 63 = 1,500,000. From level 1 that is below the 2,000,000 above it, so level
  // 1 stays. At a buffer of 195, f is about 2,500,000 and level 2 is chosen.
  std::int64_t chosen = prev;
  if (buffer <= reservoir) {
    chosen = low;
  } else if (buffer >= upper_buffer) {
    chosen = high;
  } else if (f >= rate_plus) {
    // Going up picks the highest rate below `f`, so several levels can be climbed at once. The
    // search starts from the lowest rate, which is the result if nothing lies between.
    chosen = low;
    for (const auto& [key, repr] : table) {
      if (repr.bandwidth > chosen && repr.bandwidth < f) chosen = repr.bandwidth;
    }
  } else if (f <= rate_minus) {
    // Going down is the mirror image: the lowest rate still above `f`. In the example above, level
    // 3 at a buffer of 153 drops to level 2.
    chosen = high;
    for (const auto& [key, repr] : table) {
      if (repr.bandwidth < chosen && repr.bandwidth > f) chosen = repr.bandwidth;
    }
  }
  return level_of_bandwidth(table, chosen);
}

// ---- bba-1 ---------------------------------------------------------------------------

bba_1::chunk_sums bba_1::look_ahead_for_chunk_sizes(const chunk_sizes_per_repr& sizes,
                                                    std::int64_t first, std::int64_t end,
                                                    std::int64_t rate_min_chunk_size) {
  chunk_sums sums;
  for (std::int64_t i = first; i < end; ++i) {
    const std::int64_t s = size_at(sizes, 1, i);
    // A segment exactly as large as the threshold counts as small.
    if (s > rate_min_chunk_size) {
      sums.large_chunks_size = checked_add(sums.large_chunks_size, s, "bba-1 reservoir look-ahead sizes");
    } else {
      sums.small_chunks_size = checked_add(sums.small_chunks_size, s, "bba-1 reservoir look-ahead sizes");
    }
  }
  return sums;
}

std::vector<std::int64_t> bba_1::get_chunk_sizes_per_segm_number(const chunk_sizes_per_repr& sizes,
                                                                 std::int64_t index,
                                                                 std::int64_t level_count) {
  std::vector<std::int64_t> next_sizes;
  // The clamp keeps a negative count from turning into a huge unsigned size.
  next_sizes.reserve(static_cast<std::size_t>(std::max<std::int64_t>(level_count, 0)));
  for (std::int64_t level = 1; level <= level_count; ++level) {
    // Position 0 of the result holds level 1, so a position converts to a level by adding 1.
    next_sizes.push_back(size_at(sizes, level, index));
  }
  return next_sizes;
}

std::int64_t bba_1::calculate_reservoir(const bba_params& p, const repr_table& table,
                                        const results& results, std::int64_t last_segment_index) {
  const std::int64_t n = count_of(results);
  const std::int64_t sd = segment_duration(table);
  constexpr std::string_view window_what = "bba-1 reservoir window";
  // Counts the segments that play for twice `max_buffer`: with 240 and segments of 4 it is 480 / 4
  // = 120.
  const std::int64_t window = checked_div(checked_mul(2, to_int(p.max_buffer), window_what), sd, window_what);
  // The window is cut off at `last_segment_index`, which is itself not read. With the 120 segments
  // above and n = 10, a last index of 500 gives an end of 130, and a last index of 100 gives 100.
  const std::int64_t look_ahead_end =
      window >= checked_sub(last_segment_index, n, window_what) ? last_segment_index
                                                                : checked_add(n, window, window_what);
  // An end equal to `n` is allowed: both sums then cover no segment, and the lower bound below
  // decides.
  if (look_ahead_end < n) {
    throw failure("The look-ahead of the reservoir ends before segment " + std::to_string(n + 1));
  }

  const std::int64_t low = rate_min(table, rate_prev(table, results));
  // The bytes a segment holds at exactly the lowest rate: 1,000,000 x 4 / 8 = 500,000. Larger
  // segments take longer than their playing time to fetch at that rate, smaller ones less.
  const std::int64_t rate_min_chunk_size =
      checked_div(checked_mul(low, sd, "bba-1 reservoir size threshold"), 8, "bba-1 reservoir size threshold");
  const chunk_sums sums = look_ahead_for_chunk_sizes(table_of(p.chunk_sizes_per_repr), n,
                                                     look_ahead_end, rate_min_chunk_size);

  // The surplus of large over small segments, expressed as the time it takes to fetch at the
  // lowest rate. With sums of 6,000,000 and 2,000,000 bytes and a rate of 1,000,000 it is
  // 4,000,000 / 125,000 = 32.
  const std::int64_t reservoir =
      checked_div(checked_sub(sums.large_chunks_size, sums.small_chunks_size, "bba-1 reservoir"),
                  checked_div(low, 8, "bba-1 reservoir"), "bba-1 reservoir");
  const std::int64_t lower = checked_mul(2, sd, "bba-1 reservoir bounds");
  const std::int64_t upper = checked_mul(35, sd, "bba-1 reservoir bounds");
  // The reservoir is held between 2 and 35 segment durations, 8 to 140 for segments of 4. A
  // negative surplus therefore ends at the lower bound.
  if (reservoir < lower) return lower;
  if (reservoir > upper) return upper;
  return reservoir;
}

std::int64_t bba_1::next_representation_level(const bba_params& p, const repr_table& table,
                                              const results& results,
                                              std::int64_t last_segment_index) {
  const chunk_sizes_per_repr& sizes = table_of(p.chunk_sizes_per_repr);
  const average_chunk_size_per_repr& averages = table_of(p.average_chunk_size_per_repr);

  const double buffer = buf_now(results);
  const std::int64_t n = count_of(results);
  const std::int64_t prev = rate_prev(table, results);
  const std::int64_t prev_level = level_of_bandwidth(table, prev);
  const double reservoir =
      static_cast<double>(calculate_reservoir(p, table, results, last_segment_index));
  const std::int64_t low = rate_min(table, prev);
  const std::int64_t high = rate_max(table);

  // The first and last averages serve as the ends of the chunk map, so the table has to run from
  // the lowest level to the highest.
  const std::int64_t chunk_min_avg = checked_index(averages, 0, "Average segment sizes");
  const std::int64_t chunk_max_avg = checked_index(
      averages, static_cast<std::int64_t>(averages.size()) - 1, "Average segment sizes");
  // Levels are read as 1 up to the size of the level table, so the keys must be consecutive and
  // the size table must cover each of them for segment `n`.
  const std::vector<std::int64_t> next_sizes =
      get_chunk_sizes_per_segm_number(sizes, n, static_cast<std::int64_t>(table.size()));

  // The chunk map has no offset: 0 at the reservoir, max - min average at 0.9 x max_buffer.
  const std::int64_t chunk_size_opt =
      to_int(static_cast<double>(checked_sub(chunk_max_avg, chunk_min_avg, "bba-1 chunk map")) /
             (0.9 * p.max_buffer - reservoir) * (buffer - reservoir));

  // The largest size of the next segment strictly below the mapped size, or that of level 1 if
  // there is none. With averages from 500,000 to 2,500,000, a `max_buffer` of 240, a reservoir of
  // 32 and a buffer of 124, the map gives 2,000,000 / 184 x 92 = 1,000,000. Next sizes of 450,000,
  // 900,000 and 2,400,000 then give 900,000.
  std::int64_t discrete = checked_index(next_sizes, 0, "Next segment sizes");
  for (std::int64_t size : next_sizes) {
    if (size > discrete && size < chunk_size_opt) discrete = size;
  }

  // Sizes of this same segment one level up and one level down. At either end of the table the end
  // level's own size is used, as no level lies beyond it.
  const std::int64_t chunk_plus =
      prev == high ? size_at(sizes, prev_level, n)
                    : size_at(sizes, checked_add(prev_level, 1, "bba-1 level above"), n);
  const std::int64_t chunk_minus =
      prev == low ? size_at(sizes, 1, n) : size_at(sizes, checked_sub(prev_level, 1, "bba-1 level below"), n);

  // Both walks start from (chunk_plus, level 1) and keep the last level that qualifies.
  auto walk = [&](auto replaces) {
    std::int64_t held_size = chunk_plus;
    std::int64_t held_level = 1;
    for (std::size_t i = 0; i < next_sizes.size(); ++i) {
      const std::int64_t size = next_sizes[i];
      if (replaces(size, held_size) && size <= discrete) {
        held_size = size;
        held_level = static_cast<std::int64_t>(i) + 1;
      }
    }
    return held_level;
  };

  // Continuing the example from level 1, `chunk_plus` is 900,000 and so is `discrete`. The walk
  // passes over 450,000 as too small, takes 900,000 at level 2 and rejects 2,400,000 as above
  // `discrete`.
  if (discrete >= chunk_plus) {
    return walk([](std::int64_t size, std::int64_t held) { return size >= held; });
  }
  if (discrete <= chunk_minus) {
    return walk([](std::int64_t size, std::int64_t held) { return size <= held; });
  }
  // Neither neighbour's size was reached, so the level stays as it is.
  return prev_level;
}

// ---- bba-2 ---------------------------------------------------------------------------

std::int64_t bba_2::next_representation_level(const bba_params& p, const repr_table& table,
                                              const results& results,
                                              std::int64_t last_segment_index) {
  // Computed in the startup phase too, since the phase ends as soon as this level overtakes the
  // startup suggestion.
  const std::int64_t bba_1_level =
      bba_1::next_representation_level(p, table, results, last_segment_index);
  // Returns before the startup flag is touched: without a result there is no delivery time to
  // judge by.
  if (results.empty()) return bba_1_level;

  const double buffer = buf_now(results);
  // Brings the delivery time to the unit of the segment duration, from which it is subtracted
  // below.
  const double prev_delivery_time =
      static_cast<double>(results.newest().time_for_delivery) / (us_float * us_float);
  const double sd = static_cast<double>(segment_duration(table));
  // What the last segment added to the buffer: its playing time less the time it took to arrive. A
  // negative value means the buffer shrank, which ends the startup phase.
  const double delta_b = sd - prev_delivery_time;

  if (delta_b >= 0.0 && startup_phase_cell) {
    // The share of a segment's duration that must be gained before stepping up. It falls linearly
    // from 0.875 with an empty buffer to 0.5 at 0.9 x max_buffer - sd. For segments of 4, that
    // means a delivery in under 0.5 at first and in under 2 at the far end.
    const double target_coefficient = 0.875 + (-0.375 / (0.9 * p.max_buffer - sd)) * buffer;
    const std::int64_t prev = rate_prev(table, results);
    const std::int64_t prev_level = level_of_bandwidth(table, prev);
    // Startup climbs at most one level per segment and stays put at the highest rate.
    const std::int64_t up =
        prev == rate_max(table) ? prev_level : checked_add(prev_level, 1, "bba-2 startup level");
    const std::int64_t suggested = delta_b > target_coefficient * sd ? up : prev_level;
    // Once bba-1 asks for more than startup does, it takes over for good. A tie keeps the startup
    // phase going.
    if (bba_1_level > suggested) {
      startup_phase_cell = false;
      return bba_1_level;
    }
    return suggested;
  }
  startup_phase_cell = false;
  return bba_1_level;
}

bool bba_2::startup_phase() noexcept { return startup_phase_cell; }

// ---- arbiter -------------------------------------------------------------------------

std::vector<double> arbiter::calculate_weights(std::int64_t window_size) {
  // This is the sum of the weights 0.4 x 0.6^i for i = 0 to 9, so a full window of ten is weighted
  // to exactly 1 in total. Shorter windows total less: two weights give about 0.402 + 0.241 =
  // 0.644, which lowers the mean early in a run.
  const double denominator = 1.0 - std::pow(0.6, 10.0);
  std::vector<double> weights;
  for (std::int64_t i = 0; i < window_size; ++i) {
    weights.push_back(0.4 * std::pow(0.6, static_cast<double>(i)) / denominator);
  }
  return weights;
}

double arbiter::calculate_weighted_throughput_mean(std::int64_t window_size,
                                                   const std::vector<double>& weights,
                                                   const results& results) {
  double mean = 0.0;
  for (std::int64_t i = 0; i < window_size; ++i) {
    // Weight `i` belongs to result `i`, so the window must not be longer than either list.
    mean += checked_index(weights, i, "Throughput weights") *
            measured_throughput(checked_index(results, i, "Results"));
  }
  return mean;
}

double arbiter::calculate_throughput_variance(std::int64_t window_size,
                                              const std::vector<double>& weights, double mean,
                                              const results& results) {
  double sum = 0.0;
  for (std::int64_t i = 0; i < window_size; ++i) {
    const double t = measured_throughput(checked_index(results, i, "Results"));
    sum += checked_index(weights, i, "Throughput weights") * std::pow(t - mean, 2.0);
  }
  // The factor 10/9 is the usual sample correction n / (n - 1) for a window of ten; it stays the
  // same for shorter windows.
  return 10.0 * sum / 9.0;
}

std::int64_t arbiter::calculate_actual_rate(const arbiter_params& p, std::int64_t level,
                                            std::int64_t n, std::int64_t look_ahead_count,
                                            std::int64_t segment_duration) {
  const chunk_sizes_per_repr& sizes = table_of(p.chunk_sizes_per_repr);
  const std::int64_t end = checked_add(n, look_ahead_count, "arbiter actual rate");
  std::int64_t sum = 0;
  for (std::int64_t i = n; i < end; ++i) {
    sum = checked_add(sum, size_at(sizes, level, i), "arbiter actual rate");
  }
  // Bits of the segments ahead divided by their playing time. Five segments of 500,000 bytes and a
  // duration of 4 give 20,000,000 / 20 = 1,000,000.
  return checked_div(checked_mul(8, sum, "arbiter actual rate"),
                     checked_mul(look_ahead_count, segment_duration, "arbiter actual rate"), "arbiter actual rate");
}

std::int64_t arbiter::highest_possible_actual_rate(const arbiter_params& p,
                                                   std::int64_t start_level, std::int64_t estimate,
                                                   std::int64_t n, std::int64_t look_ahead_count,
                                                   std::int64_t segment_duration) {
  std::int64_t level = start_level;
  for (;;) {
    const std::int64_t actual_rate =
        calculate_actual_rate(p, level, n, look_ahead_count, segment_duration);
    // Level 1 is returned even when its rate exceeds the estimate, which also guarantees that the
    // loop ends.
    if (level <= 1 || actual_rate <= estimate) return level;
    --level;
  }
}

std::int64_t arbiter::next_representation_level(const arbiter_params& p, const repr_table& table,
                                                const results& results,
                                                std::int64_t last_segment_index) {
  constexpr std::int64_t window_limit = 10;
  constexpr std::int64_t upward_limit = 2;
  constexpr std::int64_t look_ahead_limit = 5;

  const std::int64_t n = count_of(results);
  // A single throughput says nothing about variation, so the first two segments are taken at level
  // 1.
  if (n < 2) return 1;

  const std::int64_t window_size = std::min(n, window_limit);
  const std::vector<double> weights = calculate_weights(window_size);
  const double mean = calculate_weighted_throughput_mean(window_size, weights, results);
  const double variance = calculate_throughput_variance(window_size, weights, mean, results);

  // The spread relative to the mean, which makes it independent of the size of the throughput
  // itself.
  const double q = std::sqrt(variance) / mean;
  const double m = q <= 1.0 ? q : 1.0;  // also 1.0 when q is NaN
  // Steady throughput keeps the whole mean, while a spread as large as the mean or larger leaves
  // 30% of it. In between, a spread of 0.5 gives 0.3 + 0.7 x 0.25 = 0.475.
  const double variance_factor = 0.3 + 0.7 * std::pow(1.0 - m, 2.0);
  // Runs from 0.5 with an empty buffer to 1.5 with a full one, so a well-filled buffer allows more
  // than the measured throughput.
  const double buffer_factor = 0.5 + buf_now(results) / p.max_buffer;
  const std::int64_t estimate = to_int(variance_factor * mean * buffer_factor);

  const std::int64_t prev_level = repr_prev(table, results);
  // Starts at the rate of level 1, which stays the choice when no higher bandwidth lies strictly
  // below the estimate.
  std::int64_t s_rate = bandwidth_of(table, 1);
  for (const auto& [key, repr] : table) {
    if (repr.bandwidth > s_rate && repr.bandwidth < estimate) s_rate = repr.bandwidth;
  }
  const std::int64_t s_level = level_of_bandwidth(table, s_rate);
  // A rise is limited to two levels at a time, a fall is not: from level 1, a target of 5 becomes
  // 3, while from level 5 a target of 1 is taken at once.
  const std::int64_t candidate = checked_sub(s_level, prev_level, "arbiter candidate level") > upward_limit
                                     ? checked_add(prev_level, upward_limit, "arbiter candidate level")
                                     : s_level;

  // Near the end fewer than five segments remain to be averaged: with a last index of 100 and 97
  // segments fetched, three are used.
  const std::int64_t look_ahead_count =
      std::min(checked_sub(last_segment_index, n, "arbiter look-ahead count"), look_ahead_limit);
  // The candidate was chosen by nominal bandwidth. The real sizes of the coming segments can be
  // larger, and this step lowers the level until they fit the estimate.
  return highest_possible_actual_rate(p, candidate, estimate, n, look_ahead_count,
                                      segment_duration(table));
}

// ---- adapt_method --------------------------------------------------------------------

std::optional<double> max_buffer(const adapt_method& method) noexcept {
  return std::visit(
      [](const auto& m) -> std::optional<double> {
        // `m` is a const reference, so its type has to be stripped before it can equal `conv`.
        // With `if constexpr` the other branch is not instantiated for `conv`, which therefore
        // needs no `params`.
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(m)>, conv>) {
          return std::nullopt;
        } else {
          return m.params.max_buffer;
        }
      },
      method);
}

namespace detail {
// Without this, a new run's second result would be blended with the old run's estimate in conv,
// and bba-2 would skip its startup phase if the old run had left it.
void reset_state() noexcept {
  smoothed_throughput_cell = 0.0;
  startup_phase_cell = true;
}
}  // namespace detail

}  // namespace kelvo::adapt_algo
