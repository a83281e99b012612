// Adaptation algorithms: five interchangeable rules that choose the level of the next
// segment from the level table, the results so far and, for the size-aware ones, the
// segment sizes. Each alternative of `adapt_method` is also the group of its operations
// (`bba_1::next_representation_level`, `bba_1::calculate_reservoir`, ...).
//
// Every pass over the level table visits the levels in ascending key order. A missing
// level, a size list too short for the index asked, an empty average list or an integer
// division by zero throws a failure; nothing here reads out of range or overflows.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "representation.hpp"
#include "segm_result.hpp"

namespace kelvo::adapt_algo {

using representation::repr_table;
using segm_result::results;

// The records share the run's size table and average list; nothing changes them.
struct bba_0_params {
  double max_buffer = 240.0;  // s
};

struct bba_params {
  double max_buffer = 240.0;  // s
  std::shared_ptr<const representation::chunk_sizes_per_repr> chunk_sizes_per_repr;
  std::shared_ptr<const representation::average_chunk_size_per_repr> average_chunk_size_per_repr;
};

struct arbiter_params {
  double max_buffer = 60.0;  // s
  std::shared_ptr<const representation::chunk_sizes_per_repr> chunk_sizes_per_repr;
};

// ---- Definitions shared by the algorithms -------------------------------------------

// segment_size x 8 x 1000 x 1000 / time_for_delivery in bit/s, in doubles from left to
// right; infinite or NaN for a delivery time of 0.
double measured_throughput(const segm_result::segm_result& record) noexcept;
// Buffer level after the previous segment; 0.0 before the first.
double buf_now(const results& results) noexcept;
// Bandwidth of the previous segment's level; level 1's before the first segment.
std::int64_t rate_prev(const repr_table& table, const results& results);
// The last visited level whose bandwidth is b; level 1 when none has it.
std::int64_t level_of_bandwidth(const repr_table& table, std::int64_t bandwidth) noexcept;
// The level of rate_prev.
std::int64_t repr_prev(const repr_table& table, const results& results);
// The smallest bandwidth of the table, starting from rate_prev.
std::int64_t rate_min(const repr_table& table, std::int64_t rate_prev) noexcept;
// The largest bandwidth of the table, at least 1.
std::int64_t rate_max(const repr_table& table) noexcept;
// The stream's segment duration: level 1's, in whole seconds.
std::int64_t segment_duration(const repr_table& table);

// ---- The five alternatives and their groups -----------------------------------------

// Throughput based: the highest bandwidth below 85 % of a smoothed throughput.
struct conv {
  static std::int64_t next_representation_level(const repr_table& table, const results& results);
  // The run-long throughput estimate (bit/s), 0.0 at process start.
  static double smoothed_throughput() noexcept;
};

// Buffer based, with a fixed reservoir of 90 s and an upper buffer level of 216 s.
struct bba_0 {
  bba_0_params params;

  static std::int64_t next_representation_level(const bba_0_params& p, const repr_table& table,
                                                const results& results);
};

// Buffer based on segment sizes, with a reservoir from the coming level-1 segments.
struct bba_1 {
  bba_params params;

  static std::int64_t next_representation_level(const bba_params& p, const repr_table& table,
                                                const results& results,
                                                std::int64_t last_segment_index);
  // The dynamic reservoir in whole seconds, clamped to [2 sd, 35 sd].
  static std::int64_t calculate_reservoir(const bba_params& p, const repr_table& table,
                                          const results& results, std::int64_t last_segment_index);

  struct chunk_sums {
    std::int64_t large_chunks_size = 0;
    std::int64_t small_chunks_size = 0;
    bool operator==(const chunk_sums&) const = default;
  };
  // Level-1 sizes of segments first..end-1 (0-based), split by whether each is larger
  // than rate_min_chunk_size.
  static chunk_sums look_ahead_for_chunk_sizes(const representation::chunk_sizes_per_repr& sizes,
                                               std::int64_t first, std::int64_t end,
                                               std::int64_t rate_min_chunk_size);
  // The size of segment `index` (0-based) at every level 1..level_count, level 1 first.
  static std::vector<std::int64_t> get_chunk_sizes_per_segm_number(
      const representation::chunk_sizes_per_repr& sizes, std::int64_t index,
      std::int64_t level_count);
};

// bba_1 with a startup phase that may climb one level per segment while segments
// arrive clearly faster than they play.
struct bba_2 {
  bba_params params;

  static std::int64_t next_representation_level(const bba_params& p, const repr_table& table,
                                                const results& results,
                                                std::int64_t last_segment_index);
  // The run-long startup flag: true at process start, only ever cleared.
  static bool startup_phase() noexcept;
};

// Throughput based with variance and buffer scaling, checked against the real sizes of
// the coming segments.
struct arbiter {
  arbiter_params params;

  static std::int64_t next_representation_level(const arbiter_params& p, const repr_table& table,
                                                const results& results,
                                                std::int64_t last_segment_index);
  // (0.4 x 0.6^i) / (1 - 0.6^10) for i = 0..window_size-1, newest first; not renormalised.
  static std::vector<double> calculate_weights(std::int64_t window_size);
  static double calculate_weighted_throughput_mean(std::int64_t window_size,
                                                   const std::vector<double>& weights,
                                                   const results& results);
  static double calculate_throughput_variance(std::int64_t window_size,
                                              const std::vector<double>& weights, double mean,
                                              const results& results);
  // 8 x (sizes of segments n..n+look_ahead_count-1 at the level) / (look_ahead_count x d).
  static std::int64_t calculate_actual_rate(const arbiter_params& p, std::int64_t level,
                                            std::int64_t n, std::int64_t look_ahead_count,
                                            std::int64_t segment_duration);
  // From start_level down: the first level whose actual rate is at most the estimate,
  // level 1 at the lowest.
  static std::int64_t highest_possible_actual_rate(const arbiter_params& p,
                                                   std::int64_t start_level, std::int64_t estimate,
                                                   std::int64_t n, std::int64_t look_ahead_count,
                                                   std::int64_t segment_duration);
};

using adapt_method = std::variant<conv, bba_0, bba_1, bba_2, arbiter>;

// The algorithms by the names "-adapt" takes, in the order the help lists them, and whether
// each needs the size of every segment before the first one is played.
struct algorithm_name {
  std::string_view name;
  bool needs_sizes;
};
inline constexpr algorithm_name algorithm_names[] = {
    {"conv", false}, {"bba-0", false}, {"bba-1", true}, {"bba-2", true}, {"arbiter", true},
};

// The algorithm of that name; null for a name "-adapt" does not take.
constexpr const algorithm_name* algorithm_named(std::string_view name) noexcept {
  for (const algorithm_name& known : algorithm_names) {
    if (known.name == name) return &known;
  }
  return nullptr;
}

// The record's maximum buffer in seconds; none for conv, which uses no maximum buffer.
std::optional<double> max_buffer(const adapt_method& method) noexcept;

namespace detail {
// Puts the two run-long cells back to their process-start values (tests only).
void reset_state() noexcept;
}  // namespace detail

}  // namespace kelvo::adapt_algo
