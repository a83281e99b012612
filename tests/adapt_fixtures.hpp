// Small builders of level tables, result lists and size catalogues for the tests of the
// adaptation algorithms.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "adapt_algo.hpp"
#include "failure.hpp"
#include "representation.hpp"
#include "segm_result.hpp"

namespace kelvo::adapt_algo::testing {

// Levels 1..N with these bandwidths; every level has the segment duration sd.
inline repr_table table_of(std::initializer_list<std::int64_t> bandwidths, std::int64_t sd = 2) {
  repr_table table;
  std::int64_t level = 1;
  for (std::int64_t b : bandwidths) {
    representation::representation r;
    r.bandwidth = b;
    r.segment_duration = sd;
    table.emplace(level++, r);
  }
  return table;
}

// A completed segment as the algorithms read it.
struct past {
  std::int64_t representation_rate = 0;
  double buffer_level = 0.0;
  std::int64_t segment_size = 0;
  std::int64_t time_for_delivery = 1;
};

inline segm_result::segm_result record_of(const past& p, std::int64_t segment_number) {
  segm_result::segm_result r;
  r.segment_number = segment_number;
  r.representation_rate = p.representation_rate;
  r.buffer_level = p.buffer_level;
  r.segment_size = p.segment_size;
  r.time_for_delivery = p.time_for_delivery;
  return r;
}

// Records listed newest first; the last one listed is segment 1.
inline results results_of(std::initializer_list<past> newest_first) {
  results list;
  std::int64_t number = 1;
  for (auto it = std::rbegin(newest_first); it != std::rend(newest_first); ++it) {
    list.push_front(record_of(*it, number++));
  }
  return list;
}

// count records alike.
inline results repeated(std::int64_t count, const past& p) {
  results list;
  for (std::int64_t number = 1; number <= count; ++number) list.push_front(record_of(p, number));
  return list;
}

inline std::shared_ptr<const representation::chunk_sizes_per_repr> sizes_of(
    representation::chunk_sizes_per_repr sizes) {
  return std::make_shared<const representation::chunk_sizes_per_repr>(std::move(sizes));
}

inline std::shared_ptr<const representation::average_chunk_size_per_repr> averages_of(
    representation::average_chunk_size_per_repr averages) {
  return std::make_shared<const representation::average_chunk_size_per_repr>(std::move(averages));
}

inline bba_params bba_params_of(representation::chunk_sizes_per_repr sizes,
                                representation::average_chunk_size_per_repr averages) {
  return bba_params{240.0, sizes_of(std::move(sizes)), averages_of(std::move(averages))};
}

inline arbiter_params arbiter_params_of(representation::chunk_sizes_per_repr sizes) {
  return arbiter_params{60.0, sizes_of(std::move(sizes))};
}

// The message of the failure that f throws; fails the test when it throws none.
template <typename F>
std::string failure_text(F&& f) {
  try {
    f();
  } catch (const failure& e) {
    return e.what();
  }
  return "(no failure)";
}

}  // namespace kelvo::adapt_algo::testing
