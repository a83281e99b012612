/*
 * Feeds each adaptation algorithm thousands of random but well-formed runs and checks that it
 * answers with a level of the run's table and throws no failure. run_maker draws the tables, sizes
 * and results from a seeded generator, and check_levels passes each run to the algorithm under
 * test. Run-long state mostly carries over from one run to the next, so an algorithm also meets
 * state left by a different table.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "adapt_algo.hpp"
#include "adapt_fixtures.hpp"
#include "failure.hpp"

namespace kelvo::adapt_algo {
namespace {

using representation::chunk_sizes_per_repr;

// A random run as the set-up builds it: levels 1..N in ascending (possibly equal)
// bandwidth, one segment duration, sizes for every segment of every level, and a results
// list of records at the table's own bandwidths.
struct random_run {
  repr_table table;
  std::shared_ptr<const chunk_sizes_per_repr> sizes;
  std::shared_ptr<const representation::average_chunk_size_per_repr> averages;
  results list;
  // Also the number of sizes held for each level.
  std::int64_t last_segment_index = 0;
};

class run_maker {
 public:
  // The seed fixes the sequence of runs for a given standard library; the distributions may draw
  // differently in another one.
  explicit run_maker(std::uint64_t seed) : rng_(seed) {}

  random_run make() {
    random_run run;
    const std::int64_t levels = pick(1, 8);
    const std::int64_t sd = pick(1, 10);
    std::int64_t bandwidth = pick(8, 2000000);
    std::vector<std::int64_t> bandwidths;
    for (std::int64_t level = 1; level <= levels; ++level) {
      // One step in four repeats the bandwidth.
      if (level > 1 && pick(0, 3) != 0) bandwidth += pick(1, 3000000);
      representation::representation r;
      r.bandwidth = bandwidth;
      r.segment_duration = sd;
      run.table.emplace(level, r);
      bandwidths.push_back(bandwidth);
    }

    // At least 1, so the average below never divides by zero and the range for n is never empty.
    run.last_segment_index = pick(1, 60);
    chunk_sizes_per_repr sizes;
    representation::average_chunk_size_per_repr averages;
    for (std::int64_t level = 1; level <= levels; ++level) {
      std::vector<std::int64_t>& list = sizes[level];
      std::int64_t sum = 0;
      for (std::int64_t i = 0; i < run.last_segment_index; ++i) {
        // About one size in four is zero, so a level's average can be zero too.
        list.push_back(pick(0, 3) == 0 ? 0 : pick(1, 5000000));
        sum += list.back();
      }
      // Integer division drops the remainder: sizes 0, 5 and 6 give 11 / 3 = 3.
      averages.push_back(sum / run.last_segment_index);
    }
    run.sizes = std::make_shared<const chunk_sizes_per_repr>(std::move(sizes));
    run.averages =
        std::make_shared<const representation::average_chunk_size_per_repr>(std::move(averages));

    // Stops one short of the last segment, so there is still one to choose a level for: of 60
    // segments at most 59 are done. With a single segment the list is empty.
    const std::int64_t n = pick(0, run.last_segment_index - 1);
    for (std::int64_t k = 1; k <= n; ++k) {
      segm_result::segm_result r;
      r.segment_number = k;
      // Positions 0..levels - 1 hold levels 1..levels. With repeated bandwidths one rate can
      // belong to several levels.
      r.representation_rate = bandwidths[static_cast<std::size_t>(pick(0, levels - 1))];
      r.segment_size = pick(0, 4) == 0 ? 0 : pick(1, 5000000);
      // Zero delivery times and sizes are drawn on purpose, to reach rate calculations that would
      // divide by zero or yield zero.
      r.time_for_delivery = pick(0, 4) == 0 ? 0 : pick(1, 20000000);
      // Reaches past the 240 and 60 buffer limits passed to the algorithms below.
      r.buffer_level = std::uniform_real_distribution<double>(0.0, 300.0)(rng_);
      run.list.push_front(std::move(r));
    }
    return run;
  }

  // Both ends are included, and low must not exceed high. Public because check_levels draws its
  // resets from the same generator.
  std::int64_t pick(std::int64_t low, std::int64_t high) {
    return std::uniform_int_distribution<std::int64_t>(low, high)(rng_);
  }

 private:
  std::mt19937_64 rng_;
};

constexpr int iterations = 4000;

// Runs choose on random runs and checks that every answer is a level of the table.
template <typename Choose>
void check_levels(std::uint64_t seed, Choose choose) {
  run_maker maker(seed);
  for (int i = 0; i < iterations; ++i) {
    const random_run run = maker.make();
    // Now and then the run-long cells start afresh, as in a new process.
    if (maker.pick(0, 9) == 0) detail::reset_state();
    // Levels start at 1, so 0 is never in the table.
    std::int64_t level = 0;
    try {
      level = choose(run);
    } catch (const failure& e) {
      // ADD_FAILURE does not stop the test, so the return keeps one fault from being reported
      // thousands of times.
      ADD_FAILURE() << "iteration " << i << ": " << e.what();
      return;
    }
    if (!run.table.contains(level)) {
      ADD_FAILURE() << "iteration " << i << ": level " << level << " of a table of "
                    << run.table.size() << " levels, n = " << run.list.size();
      return;
    }
  }
}

class AdaptRandom : public ::testing::Test {
 protected:
  void SetUp() override { detail::reset_state(); }
  void TearDown() override { detail::reset_state(); }
};

// Each algorithm has its own seed, so a failure in one can be replayed without running the others.
TEST_F(AdaptRandom, ConvReturnsALevel) {
  check_levels(
      1, [](const random_run& r) { return conv::next_representation_level(r.table, r.list); });
}

TEST_F(AdaptRandom, Bba0ReturnsALevel) {
  check_levels(2, [](const random_run& r) {
    return bba_0::next_representation_level(bba_0_params{}, r.table, r.list);
  });
}

TEST_F(AdaptRandom, Bba1ReturnsALevel) {
  check_levels(3, [](const random_run& r) {
    return bba_1::next_representation_level(bba_params{240.0, r.sizes, r.averages}, r.table, r.list,
                                            r.last_segment_index);
  });
}

TEST_F(AdaptRandom, Bba2ReturnsALevel) {
  check_levels(4, [](const random_run& r) {
    return bba_2::next_representation_level(bba_params{240.0, r.sizes, r.averages}, r.table, r.list,
                                            r.last_segment_index);
  });
}

TEST_F(AdaptRandom, ArbiterReturnsALevel) {
  check_levels(5, [](const random_run& r) {
    return arbiter::next_representation_level(arbiter_params{60.0, r.sizes}, r.table, r.list,
                                              r.last_segment_index);
  });
}

}  // namespace
}  // namespace kelvo::adapt_algo
