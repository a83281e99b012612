/*
 * Checks that an algorithm name builds the right adaptation record, and that a choice made through
 * that record equals a direct call to the algorithm. new_adapt_method turns a name and two size
 * tables into a variant; next_repr_number hands the choice to the alternative it holds. Algorithms
 * may keep state between calls, so choices that are compared each start from a reset.
 */
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <variant>

#include "adapt_fixtures.hpp"
#include "failure.hpp"
#include "playback.hpp"

namespace kelvo::playback {
namespace {

using namespace adapt_algo;
using namespace adapt_algo::testing;

class AdaptMethod : public ::testing::Test {
 protected:
  void SetUp() override { detail::reset_state(); }
  void TearDown() override { detail::reset_state(); }

  // With the 2 s segments of table_of, 250000 bytes make 250000 * 8 / 2 = 1 Mbit/s and 500000 make
  // 2 Mbit/s, the two levels of the dispatch test. Sizes are keyed by level from 1, while averages
  // go by position, level 1 first.
  const std::shared_ptr<const representation::chunk_sizes_per_repr> sizes =
      sizes_of({{1, {250000, 250000, 250000}}, {2, {500000, 500000, 500000}}});
  const std::shared_ptr<const representation::average_chunk_size_per_repr> averages =
      averages_of({250000, 500000});
};

TEST_F(AdaptMethod, BuildsTheNamedAlternative) {
  struct {
    const char* name;
    std::size_t index;
    std::optional<double> max_buffer;
  } cases[] = {
      {"conv", 0, std::nullopt}, {"bba-0", 1, 240.0},  {"bba-1", 2, 240.0},
      {"bba-2", 3, 240.0},       {"arbiter", 4, 60.0},
  };
  for (const auto& c : cases) {
    const adapt_method m = new_adapt_method(sizes, averages, c.name);
    // Ties each name to its place in the variant, so reordering the alternatives fails here.
    EXPECT_EQ(m.index(), c.index) << c.name;
    EXPECT_EQ(max_buffer(m), c.max_buffer) << c.name;
  }
}

TEST_F(AdaptMethod, SizeAwareRecordsShareTheRunsTables) {
  const adapt_method one = new_adapt_method(sizes, averages, "bba-1");
  const adapt_method two = new_adapt_method(sizes, averages, "bba-2");
  const adapt_method arb = new_adapt_method(sizes, averages, "arbiter");
  const bba_params& p1 = std::get<bba_1>(one).params;
  const bba_params& p2 = std::get<bba_2>(two).params;
  // Shared pointers compare by address, so even an equal copy of the table would fail.
  EXPECT_EQ(p1.chunk_sizes_per_repr, sizes);
  EXPECT_EQ(p1.average_chunk_size_per_repr, averages);
  EXPECT_EQ(p2.chunk_sizes_per_repr, p1.chunk_sizes_per_repr);
  EXPECT_EQ(p2.average_chunk_size_per_repr, p1.average_chunk_size_per_repr);
  EXPECT_EQ(p2.max_buffer, p1.max_buffer);
  EXPECT_EQ(std::get<arbiter>(arb).params.chunk_sizes_per_repr, sizes);

  // Absent tables count as empty ones: the choice then fails with a clear text.
  const adapt_method bare = new_adapt_method(nullptr, nullptr, "bba-1");
  ASSERT_NE(std::get<bba_1>(bare).params.chunk_sizes_per_repr, nullptr);
  ASSERT_NE(std::get<bba_1>(bare).params.average_chunk_size_per_repr, nullptr);
  EXPECT_EQ(failure_text([&] { next_repr_number(table_of({1000000}), {}, 3, bare); }),
            "Segment-size table: no entry for key 1");
}

TEST_F(AdaptMethod, RefusesOtherNames) {
  // Names must match exactly: case, hyphen and a trailing space all count.
  for (const char* name : {"Conv", "BBA-0", "bba_1", "bba-3", "arbiter ", "", "ARBITER"}) {
    EXPECT_EQ(failure_text([&] { new_adapt_method(sizes, averages, name); }),
              "The chosen adaptation algorithm is not supported")
        << "'" << name << "'";
  }
}

TEST_F(AdaptMethod, DispatchesToTheChosenAlgorithm) {
  const repr_table table = table_of({1000000, 2000000});
  // Fast segments at 2 Mbit/s with a buffer of 430 s: every algorithm picks level 2 here,
  // and each one's own group gives the same answer.
  const results list = repeated(2, {2000000, 430.0, 250000, 100000});
  for (const char* name : {"conv", "bba-0", "bba-1", "bba-2", "arbiter"}) {
    const adapt_method m = new_adapt_method(sizes, averages, name);
    detail::reset_state();
    const std::int64_t via_dispatch = next_repr_number(table, list, 3, m);
    // Without this second reset the direct call would start from the state the dispatched one
    // left, and the answers could differ for that reason alone.
    detail::reset_state();
    const std::int64_t direct = std::visit(
        [&](const auto& alt) -> std::int64_t {
          using group = std::remove_cvref_t<decltype(alt)>;
          // The three call shapes differ, so each branch is compiled only for the types that fit
          // it; the 3 is the last segment index.
          if constexpr (std::is_same_v<group, conv>) {
            return conv::next_representation_level(table, list);
          } else if constexpr (std::is_same_v<group, bba_0>) {
            return bba_0::next_representation_level(alt.params, table, list);
          } else {
            return group::next_representation_level(alt.params, table, list, 3);
          }
        },
        m);
    // Pins the level itself, since two equal wrong answers would pass the next check.
    EXPECT_EQ(via_dispatch, 2) << name;
    EXPECT_EQ(via_dispatch, direct) << name;
  }
  // The dispatch leaves the run-long cells as the algorithm left them.
  detail::reset_state();
  // The answer is dropped: the call is made for the smoothed throughput it leaves behind.
  next_repr_number(table, list, 3, new_adapt_method(nullptr, nullptr, "conv"));
  EXPECT_GT(conv::smoothed_throughput(), 0.0);
}

}  // namespace
}  // namespace kelvo::playback
