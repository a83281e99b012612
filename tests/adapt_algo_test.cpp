/*
 * Checks which representation level each adaptation algorithm (conv, bba-0, bba-1, bba-2 and
 * arbiter) picks for the next segment, along with the helpers they share. Most tests build a level
 * table, a list of past results and, where needed, segment sizes, then run rows of cases whose
 * expected levels were worked out by hand. conv and bba-2 remember something from one call to the
 * next, so their tests use a fixture that resets this state around each test, and the order of
 * calls within a test matters. Invalid inputs are checked by the exact text of the failure.
 */
#include "adapt_algo.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <string>

#include "adapt_fixtures.hpp"
#include "failure.hpp"

namespace kelvo::adapt_algo {
namespace {

using namespace testing;
using representation::chunk_sizes_per_repr;

constexpr std::int64_t i64_max = std::numeric_limits<std::int64_t>::max();

// Every level holds `count` segments of its one size.
chunk_sizes_per_repr constant_sizes(const std::vector<std::int64_t>& per_level, std::size_t count) {
  chunk_sizes_per_repr sizes;
  std::int64_t level = 1;
  // Levels are numbered from 1 in the order given, so constant_sizes({5, 6}, 3) maps 1 to three 5s
  // and 2 to three 6s.
  for (std::int64_t size : per_level) sizes[level++] = std::vector<std::int64_t>(count, size);
  return sizes;
}

// A choice that depends on the previous level and the buffer level.
struct buffer_case {
  const char* name;
  std::int64_t prev_level;  // 0: the first segment
  double buffer;
  std::int64_t level;
};

// The results before a segment: none for prev_level 0, else five records at that level.
results history(const repr_table& table, std::int64_t prev_level, double buffer) {
  // An empty list is how the algorithms are told that the first segment is being chosen.
  if (prev_level == 0) return {};
  // The level is passed on through its bandwidth, from which the algorithms find it again; in a
  // table with shared bandwidths that need not give prev_level back.
  return repeated(5, {table.at(prev_level).bandwidth, buffer});
}

// The smoothed throughput of conv and the startup phase of bba-2 outlive a call. Resetting before
// a test gives it a known start, and resetting after it keeps its leftovers from whatever runs
// next in the same process.
class Adapt : public ::testing::Test {
 protected:
  void SetUp() override { detail::reset_state(); }
  void TearDown() override { detail::reset_state(); }
};

// ---- Shared definitions ----------------------------------------------------------------

TEST(Shared, MeasuredThroughput) {
  // Bits over seconds, from bytes and microseconds: 125000 bytes are 1000000 bits, so 1000000 us
  // give 1e6 bit/s and a tenth of that time gives 1e7. A zero time is not an error but an infinite
  // throughput, on which later tests rely.
  struct {
    std::int64_t size;
    std::int64_t time_for_delivery;
    double bits_per_second;
  } cases[] = {
      {125000, 1000000, 1e6},
      {125000, 100000, 1e7},
      {1, 8000000, 1.0},
      {125000, 0, INFINITY},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(measured_throughput(record_of({0, 0.0, c.size, c.time_for_delivery}, 1)),
              c.bits_per_second)
        << c.size << " / " << c.time_for_delivery;
  }
  // Zero bytes in zero time is 0 / 0. NaN is not equal even to itself, so this case cannot be a
  // row of the table above.
  EXPECT_TRUE(std::isnan(measured_throughput(record_of({0, 0.0, 0, 0}, 1))));
}

TEST(Shared, LevelsAndRatesOfTheTable) {
  // Levels 2 and 3 share 200 on purpose: a lookup by bandwidth must answer the higher of them, 3.
  const repr_table table = table_of({100, 200, 200, 300});
  struct {
    std::int64_t bandwidth;
    // 150 and 0 belong to no level and fall back to level 1; there is no rounding to a neighbour.
    std::int64_t level;
  } cases[] = {{100, 1}, {200, 3}, {300, 4}, {150, 1}, {0, 1}};
  for (const auto& c : cases)
    EXPECT_EQ(level_of_bandwidth(table, c.bandwidth), c.level) << c.bandwidth;

  // Without results the previous rate is that of level 1 and the buffer is empty.
  EXPECT_EQ(rate_prev(table, {}), 100);
  EXPECT_EQ(buf_now({}), 0.0);
  // Listed newest first, so the previous segment is the one at 200 with 7.5 s of buffer, not the
  // one at 300.
  const results list = results_of({{200, 7.5}, {300, 2.0}});
  EXPECT_EQ(rate_prev(table, list), 200);
  EXPECT_EQ(repr_prev(table, list), 3);
  EXPECT_EQ(buf_now(list), 7.5);

  EXPECT_EQ(rate_min(table, 300), 100);
  EXPECT_EQ(rate_min(table, 50), 50);  // starts from rate_prev
  EXPECT_EQ(rate_max(table), 300);
  // Bandwidths of 0 still give 1, so the result is not 0 even for such a table.
  EXPECT_EQ(rate_max(table_of({0, 0})), 1);
  EXPECT_EQ(segment_duration(table_of({100}, 4)), 4);
  EXPECT_EQ(failure_text([] { rate_prev(repr_table{}, {}); }), "Level table: no entry for key 1");
}

// ---- conv ------------------------------------------------------------------------------

TEST_F(Adapt, ConvSmoothingSequence) {
  // The threshold is 0.85 times the smoothed value, and the highest bandwidth below it wins. At n
  // = 5 the value is 0.4 x 1e6 + 0.6 x 1.1e6 = 1.06e6, the threshold 901000, and 800000 at level 4
  // is taken.
  const repr_table table = table_of({100000, 200000, 400000, 800000, 1600000});
  // Each step adds a record of throughput T (bit/s), then asks for the next level.
  struct {
    double throughput;  // of the record added before this step; 0 = none added
    double smoothed;
    std::int64_t level;
  } steps[] = {
      {0, 0.0, 1},       // n = 0
      {3e6, 0.0, 1},     // n = 1: too early, the cell is untouched
      {1e6, 4e5, 2},     // n = 2: 0.4 x T, threshold 340000
      {5e5, 5e5, 3},     // n = 3: T alone, threshold 425000
      {2e6, 1.1e6, 4},   // n = 4: 0.4 x 2e6 + 0.6 x 5e5, threshold 935000
      {1e6, 1.06e6, 4},  // n = 5
  };
  results list;
  for (const auto& s : steps) {
    if (s.throughput > 0) {
      // Delivery takes 1000000 us, one second, in each record, so the size is just the throughput
      // in bytes: 3e6 bit/s need 375000 bytes.
      const auto size = static_cast<std::int64_t>(s.throughput / 8.0);
      list.push_front(
          record_of({100000, 0.0, size, 1000000}, static_cast<std::int64_t>(list.size()) + 1));
    }
    // This call is what moves the smoothed value, so it must run once per step and before the
    // value is read below. A second call with the same list would mix the same throughput in again
    // from n = 4 on.
    EXPECT_EQ(conv::next_representation_level(table, list), s.level) << "n = " << list.size();
    EXPECT_DOUBLE_EQ(conv::smoothed_throughput(), s.smoothed) << "n = " << list.size();
  }
}

TEST_F(Adapt, ConvThresholdIsStrict) {
  // n = 3 sets the estimate to T = 1e6; the threshold is 850000.
  const results list = repeated(3, {100000, 0.0, 125000, 1000000});
  const std::int64_t threshold = 850000;
  // The rows share the smoothed state without a reset between them. That works because a list of
  // three records takes T alone, whatever the row before has left. In the row with a shared
  // bandwidth conv answers the lower level, 1, where level_of_bandwidth would answer 2.
  struct {
    const char* name;
    repr_table table;
    std::int64_t level;
  } cases[] = {
      {"equal to the threshold is not chosen", table_of({100000, threshold - 1, threshold, 900000}),
       2},
      {"all at or above", table_of({threshold, 900000}), 1},
      {"lowest shared by 1 and 2", table_of({300000, 300000, threshold, 900000}), 1},
      {"one level", table_of({500000}), 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(conv::next_representation_level(c.table, list), c.level) << c.name;
  }
}

TEST_F(Adapt, ConvZeroDeliveryTimeGivesLevelOneUntilReset) {
  const repr_table table = table_of({100000, 200000});
  results list = repeated(2, {100000, 0.0, 125000, 1000000});
  list.push_front(record_of({100000, 0.0, 125000, 0}, 3));  // n = 3: T infinite
  // Every bandwidth is below an infinite threshold, yet the answer is the lowest level and not the
  // highest.
  EXPECT_EQ(conv::next_representation_level(table, list), 1);
  EXPECT_TRUE(std::isinf(conv::smoothed_throughput()));
  // 0.4 x 1e6 + 0.6 x infinity is still infinity, so one zero delivery time at n = 3 holds the
  // choice at level 1 however normal the later segments are.
  list.push_front(record_of({100000, 0.0, 125000, 1000000}, 4));  // n = 4: stays infinite
  EXPECT_EQ(conv::next_representation_level(table, list), 1);
  EXPECT_TRUE(std::isinf(conv::smoothed_throughput()));
}

// ---- bba-0 -----------------------------------------------------------------------------

TEST_F(Adapt, Bba0RateMapAndNeighbourRules) {
  // rate_max - rate_min = 4000000; the map divides by 0.9 x 240 - 90 = 126.
  const repr_table table = table_of({500000, 1000000, 2000000, 3000000, 4500000});
  // Between 90 s and 216 s the map is F = 4000000 x (buffer - 90) / 126, without rate_min added:
  // 153 s give 4000000 x 63 / 126 = 2000000. A step up goes to the highest rate strictly below F,
  // so from level 1 it reaches 1000000 and not 2000000. A step down goes to the lowest rate
  // strictly above F: at 121.5 s F is 1000000, and the lowest above it is level 3 itself, which is
  // why that row keeps its level.
  const buffer_case cases[] = {
      {"first segment", 0, 0.0, 1},
      {"at the reservoir 90 s: rate_min", 4, 90.0, 1},
      {"at 216 s: rate_max", 2, 216.0, 5},
      {"153 s: F = 2000000, no offset", 1, 153.0, 2},
      {"153 s: F equal to rate_plus keeps the rate", 2, 153.0, 2},
      {"153 s: between the neighbours", 3, 153.0, 3},
      {"100 s: F = 317460 skips down to level 1", 3, 100.0, 1},
      {"215.9 s: below rate_plus", 4, 215.9, 4},
      {"215.9 s: at rate_max", 5, 215.9, 5},
      {"F equal to rate_minus at rate_min: one up", 1, 105.75, 2},
      {"F equal to rate_minus elsewhere keeps", 3, 121.5, 3},
  };
  bba_0_params p;
  for (const auto& c : cases) {
    EXPECT_EQ(bba_0::next_representation_level(p, table, history(table, c.prev_level, c.buffer)),
              c.level)
        << c.name;
  }
}

TEST_F(Adapt, Bba0SharedBandwidths) {
  bba_0_params p;
  // The first segment takes the lowest rate, and of the levels that share it the highest, 2.
  EXPECT_EQ(bba_0::next_representation_level(p, table_of({500000, 500000, 1000000}), {}), 2);
  // The buffers cover both sides of the map and its inside. With a single rate, rate_max -
  // rate_min is 0 and the map is flat, so neither an empty nor a full buffer may move the choice.
  for (double buffer : {0.0, 100.0, 150.0, 216.0, 300.0}) {
    EXPECT_EQ(
        bba_0::next_representation_level(p, table_of({700000}), results_of({{700000, buffer}})), 1)
        << buffer;
    EXPECT_EQ(bba_0::next_representation_level(p, table_of({700000, 700000, 700000}),
                                               results_of({{700000, buffer}})),
              3)
        << buffer;
  }
}

// ---- bba-1 -----------------------------------------------------------------------------

// Level 1 at 1 Mbit/s with sd 2: rate_min_chunk_size 250000 bytes, rate_min / 8 = 125000.
TEST_F(Adapt, Bba1ReservoirClamps) {
  // Expands runs of (count, size) into one list: {{2, 300000}, {3, 200000}} gives five sizes.
  auto level_1 = [](std::initializer_list<std::pair<std::size_t, std::int64_t>> runs) {
    std::vector<std::int64_t> sizes;
    for (auto [count, size] : runs) sizes.insert(sizes.end(), count, size);
    return sizes;
  };
  // The reservoir is the bytes of the large segments less those of the small ones, divided by
  // 125000, then held between 2 sd and 35 sd. Ten segments of 375000 give 3750000 / 125000 = 30.
  // Twenty of 1250000 give 200, cut to 70. With sd 2 the window is 240 segments, so the 60 large
  // ones after it must not count; with sd 500 it is 480 / 500 = 0 segments and only the lower
  // clamp is left.
  struct {
    const char* name;
    std::vector<std::int64_t> sizes;
    std::int64_t n;
    std::int64_t sd;
    std::int64_t reservoir;
  } cases[] = {
      {"equal sums give 0, clamped to 2 sd", level_1({{2, 300000}, {3, 200000}}), 0, 2, 4},
      {"small segments give a negative value", level_1({{10, 100000}}), 0, 2, 4},
      {"a size equal to rate_min_chunk_size is small", level_1({{10, 250000}}), 0, 2, 4},
      {"within the clamps", level_1({{10, 375000}}), 0, 2, 30},
      {"large surplus, clamped to 35 sd", level_1({{20, 1250000}}), 0, 2, 70},
      {"only the last segment is left", level_1({{9, 100}, {1, 1000000}}), 9, 2, 8},
      {"the window is 480 / sd segments", level_1({{240, 250000}, {60, 2000000}}), 0, 2, 4},
      {"segments over 480 s: nothing summed", level_1({{3, 900000000}}), 0, 500, 1000},
  };
  for (const auto& c : cases) {
    const repr_table table = table_of({1000000, 2000000}, c.sd);
    const auto x = static_cast<std::int64_t>(c.sizes.size());
    // The averages can stay empty, as the reservoir needs only the sizes of level 1.
    const bba_params p = bba_params_of({{1, c.sizes}}, {});
    // The number of records is the index of the next segment, so n = 9 leaves just the tenth size
    // to look at.
    const results list = repeated(c.n, {1000000, 10.0, 1000, 1000});
    EXPECT_EQ(bba_1::calculate_reservoir(p, table, list, x), c.reservoir) << c.name;
  }

  // The first sum holds sizes above the limit, 300000 + 250001 = 550001, and the second the rest.
  const chunk_sizes_per_repr sizes{{1, {300000, 100000, 250001}}};
  EXPECT_EQ(bba_1::look_ahead_for_chunk_sizes(sizes, 0, 3, 250000),
            (bba_1::chunk_sums{550001, 100000}));
  // The end index is excluded: from 1 to 2 only the 100000 at index 1 is summed.
  EXPECT_EQ(bba_1::look_ahead_for_chunk_sizes(sizes, 1, 2, 250000), (bba_1::chunk_sums{0, 100000}));
  EXPECT_EQ(bba_1::get_chunk_sizes_per_segm_number(constant_sizes({5, 6, 7}, 4), 3, 3),
            (std::vector<std::int64_t>{5, 6, 7}));
}

TEST_F(Adapt, Bba1ChunkMapAndSteps) {
  // Level-1 segments are all "small", so the reservoir is 2 sd = 4 s and the chunk map is
  // (2000000 - 250000) / 212 x (buffer - 4).
  const repr_table table = table_of({1000000, 2000000, 4000000, 8000000});
  // The sizes of level 1 equal rate_min_chunk_size, 250000, and a size equal to it counts as
  // small. The surplus is therefore negative, and the lower clamp sets the reservoir.
  const bba_params p = bba_params_of(constant_sizes({250000, 500000, 1000000, 2000000}, 20),
                                     {250000, 500000, 1000000, 2000000});
  // 212 is 0.9 x 240 - 4. At 110 s the exact map value is 1750000 x 106 / 212 = 875000, and the
  // double result falls just short of it, hence 874999. Going up picks the largest next segment
  // below the map value and may skip a level, while going down drops straight to the smallest next
  // segment, from level 4 to 1 here.
  const buffer_case cases[] = {
      {"first segment", 0, 0.0, 1},
      {"110 s: 874999 rounds down to 500000, one up", 1, 110.0, 2},
      {"200 s: 1617924 rounds down to 1000000, two up", 1, 200.0, 3},
      {"110 s: between the neighbours", 2, 110.0, 2},
      {"110 s at the top: down to the smallest segment", 4, 110.0, 1},
      {"below the reservoir", 3, 3.0, 1},
      {"above 0.9 x max_buffer", 4, 250.0, 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        bba_1::next_representation_level(p, table, history(table, c.prev_level, c.buffer), 20),
        c.level)
        << c.name;
  }
}

TEST_F(Adapt, Bba1StepDownGoesToTheSmallestNextSegment) {
  const repr_table table = table_of({1000000, 2000000, 4000000, 8000000});
  struct {
    const char* name;
    // The size of the next segment at each level. The buffer of 3 s lies under the reservoir of 4
    // s, so a step down from level 4 is forced, and these sizes alone decide where it ends. The
    // smallest one need not be at level 1, and of equal ones the higher level wins.
    std::vector<std::int64_t> next_sizes;
    std::int64_t level;
  } cases[] = {
      {"level 2 has the smallest segment", {200000, 150000, 400000, 800000}, 2},
      {"levels 1 and 2 share it: the higher", {150000, 150000, 400000, 800000}, 2},
      {"sizes in level order", {200000, 300000, 400000, 800000}, 1},
  };
  for (const auto& c : cases) {
    const bba_params p = bba_params_of(constant_sizes(c.next_sizes, 10), c.next_sizes);
    EXPECT_EQ(bba_1::next_representation_level(p, table, repeated(3, {8000000, 3.0}), 10), c.level)
        << c.name;
  }
  // One level: rule 1 holds it.
  const bba_params one = bba_params_of(constant_sizes({250000}, 10), {250000});
  EXPECT_EQ(
      bba_1::next_representation_level(one, table_of({1000000}), repeated(3, {1000000, 100.0}), 10),
      1);
}

TEST_F(Adapt, Bba1ReservoirAtTheChunkMapsUpperEnd) {
  // sd 8: one level-1 segment of 27000000 bytes gives a reservoir of 216 s = 0.9 x
  // max_buffer; the chunk map divides by 0.0 and gives 0.
  const repr_table table = table_of({1000000, 2000000}, 8);
  const bba_params p = bba_params_of({{1, {27000000}}, {2, {30000000}}}, {27000000, 30000000});
  // 27000000 / 125000 = 216, which lies between the clamps of 2 x 8 = 16 and 35 x 8 = 280 and so
  // is kept. Other sizes would miss the zero divisor that this test is after.
  EXPECT_EQ(bba_1::calculate_reservoir(p, table, {}, 1), 216);
  EXPECT_EQ(bba_1::next_representation_level(p, table, {}, 1), 1);
}

TEST_F(Adapt, Bba1InvalidInputsFail) {
  const bba_params good =
      bba_params_of(constant_sizes({250000, 500000, 1000000}, 10), {250000, 500000, 1000000});
  const repr_table table = table_of({1000000, 2000000, 4000000});
  // The result lists are all empty. Level 1 would be the answer for a first segment, yet the
  // reservoir and the chunk map are worked out even then, so bad input shows at once and not in
  // the middle of a run. Some rows in numbers: sd -2 makes the window 480 / -2 = -240 segments, a
  // rate_min of 7 gives 7 / 8 = 0 as the divisor, and two sizes of i64_max overflow on the second
  // addition.
  struct {
    const char* name;
    repr_table table;
    bba_params p;
    results list;
    std::int64_t last;
    std::string text;
  } cases[] = {
      {"sd 0", table_of({1000000, 2000000, 4000000}, 0), good, {}, 10,
       "Division_by_zero while computing bba-1 reservoir window"},
      {"negative sd",
       table_of({1000000, 2000000, 4000000}, -2),
       good,
       {},
       10,
       "The look-ahead of the reservoir ends before segment 1"},
      {"rate_min below 8", table_of({7, 2000000, 4000000}), good, {}, 10,
       "Division_by_zero while computing bba-1 reservoir"},
      {"empty averages",
       table,
       bba_params_of(constant_sizes({250000, 500000, 1000000}, 10), {}),
       {},
       10,
       "Average segment sizes: index 0 out of range (length 0)"},
      {"a level missing from the sizes",
       table,
       bba_params_of(constant_sizes({250000, 500000}, 10), {1, 2}),
       {},
       10,
       "Segment-size table: no entry for key 3"},
      {"level 1's list too short",
       table,
       bba_params_of(constant_sizes({250000, 500000, 1000000}, 3), {1, 2, 3}),
       {},
       10,
       "Segment sizes of level 1: index 3 out of range (length 3)"},
      {"sizes near 2^63",
       table,
       bba_params_of(constant_sizes({i64_max, 1, 1}, 2), {1, 2, 3}),
       {},
       2,
       "Integer overflow while computing bba-1 reservoir look-ahead sizes"},
      {"no level 1", repr_table{}, good, {}, 10, "Level table: no entry for key 1"},
      {"no size table",
       table,
       bba_params{},
       {},
       10,
       "The adaptation algorithm has no segment-size table"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure_text([&] { bba_1::next_representation_level(c.p, c.table, c.list, c.last); }),
              c.text)
        << c.name;
    // bba-2 must fail with the same text, so its startup rule may not cover up an input that bba-1
    // refuses.
    EXPECT_EQ(failure_text([&] { bba_2::next_representation_level(c.p, c.table, c.list, c.last); }),
              c.text)
        << c.name;
  }
}

// ---- bba-2 -----------------------------------------------------------------------------

// Equal averages make bba-1's chunk map 0, so bba-1 always answers level 1 here and the
// startup rule decides.
class Bba2 : public Adapt {
 protected:
  const repr_table table = table_of({1000000, 2000000, 4000000, 8000000});
  // The sizes differ by level as usual; only the averages are equal, since the slope of the chunk
  // map comes from them.
  const bba_params p = bba_params_of(constant_sizes({250000, 500000, 1000000, 2000000}, 20),
                                     {500000, 500000, 500000, 500000});

  // A single past record is enough for the startup rule: prev_rate names the previous level, and
  // delta_b is the segment duration of 2 s less the delivery time.
  std::int64_t choose(std::int64_t prev_rate, double buffer, std::int64_t time_for_delivery) {
    return bba_2::next_representation_level(
        p, table, results_of({{prev_rate, buffer, 1000, time_for_delivery}}), 20);
  }
};

TEST_F(Bba2, StartupRuleAtTenPointSevenSeconds) {
  // 0.875 - 0.375 x 10.7 / 214 = 0.85625: a step up needs delta_b > 1.7125 s, that is a
  // delivery under 0.2875 s.
  struct {
    const char* name;
    std::int64_t prev_rate;
    std::int64_t time_for_delivery;
    std::int64_t level;
  } cases[] = {
      {"0.287 s steps up", 2000000, 287000, 3},
      {"0.2875 s exactly holds", 2000000, 287500, 2},
      {"0.288 s holds", 2000000, 288000, 2},
      {"delta_b 0.0 keeps the rule and holds", 2000000, 2000000, 2},
      {"the top level holds", 8000000, 100000, 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose(c.prev_rate, 10.7, c.time_for_delivery), c.level) << c.name;
    // The rows run without a reset between them, so this also guards the rows that follow: had one
    // ended the startup phase, the next would get the level 1 of bba-1.
    EXPECT_TRUE(bba_2::startup_phase()) << c.name;
  }
  EXPECT_EQ(bba_2::next_representation_level(p, table, {}, 20), 1);
  EXPECT_TRUE(bba_2::startup_phase());
}

TEST_F(Bba2, SlowSegmentEndsTheStartupForGood) {
  // One microsecond over the segment duration makes delta_b negative, which is enough to leave the
  // startup phase.
  EXPECT_EQ(choose(2000000, 10.7, 2000001), 1);  // bba-1's choice, below repr_prev
  EXPECT_FALSE(bba_2::startup_phase());
  // In the startup phase the same 0.1 s would have given level 3. Only a reset brings the phase
  // back.
  EXPECT_EQ(choose(2000000, 10.7, 100000), 1);  // a fast segment no longer steps up
  EXPECT_FALSE(bba_2::startup_phase());
}

TEST_F(Bba2, HigherBba1ChoiceEndsTheStartup) {
  // The averages of the bba-1 test: at 200 s bba-1 goes from level 1 to 3, above the
  // startup rule's level 2.
  const bba_params spread = bba_params_of(constant_sizes({250000, 500000, 1000000, 2000000}, 20),
                                          {250000, 500000, 1000000, 2000000});
  // At 200 s the startup limit is (0.875 - 0.375 x 200 / 214) x 2 s, about 1.05 s, and delta_b is
  // 1.9 s, so the startup rule alone would step to level 2. The higher answer of bba-1 is the one
  // returned.
  EXPECT_EQ(bba_2::next_representation_level(spread, table,
                                             results_of({{1000000, 200.0, 1000, 100000}}), 20),
            3);
  EXPECT_FALSE(bba_2::startup_phase());
}

// ---- arbiter ---------------------------------------------------------------------------

TEST(Arbiter, WeightsAreNotRenormalised) {
  // Each weight is 0.6 times the one before, scaled so that ten of them sum to 1. Fewer records
  // keep the same weights, so two sum to just 0.6439 and pull the estimate down while little has
  // been measured.
  const std::vector<double> two = arbiter::calculate_weights(2);
  ASSERT_EQ(two.size(), 2U);
  EXPECT_NEAR(two[0], 0.40243, 1e-5);
  EXPECT_NEAR(two[1], 0.24146, 1e-5);
  const std::vector<double> five = arbiter::calculate_weights(5);
  EXPECT_NEAR(std::accumulate(five.begin(), five.end(), 0.0), 0.9279, 1e-4);
  const std::vector<double> ten = arbiter::calculate_weights(10);
  EXPECT_NEAR(std::accumulate(ten.begin(), ten.end(), 0.0), 1.0, 1e-12);
}

TEST(Arbiter, MeanAndVarianceOfEqualThroughputs) {
  const double t = 1e7;  // 125000 bytes in 0.1 s
  const results two = repeated(2, {1000000, 30.0, 125000, 100000});
  const std::vector<double> w2 = arbiter::calculate_weights(2);
  const double mean = arbiter::calculate_weighted_throughput_mean(2, w2, two);
  // Both throughputs equal t, but the weights sum to 0.6439, so the mean is that part of t.
  EXPECT_NEAR(mean / t, 0.6439, 1e-4);
  const double variance = arbiter::calculate_throughput_variance(2, w2, mean, two);
  // Equal throughputs still show a spread here, because each is compared with the reduced mean and
  // lies 0.3561 t above it.
  const double q = std::sqrt(variance) / mean;
  EXPECT_NEAR(q, 0.468, 1e-3);
  // The scaling factor that this spread leads to: 0.3 + 0.7 x 0.532 x 0.532 = 0.498. The level
  // test with two segments below builds on it.
  EXPECT_NEAR(0.3 + 0.7 * std::pow(1.0 - q, 2.0), 0.498, 1e-3);

  const results ten = repeated(10, {1000000, 30.0, 125000, 100000});
  const std::vector<double> w10 = arbiter::calculate_weights(10);
  const double mean10 = arbiter::calculate_weighted_throughput_mean(10, w10, ten);
  EXPECT_NEAR(mean10, t, 1e-6 * t);
  // With ten records the weights sum to 1, the mean is t and the spread vanishes. The tolerance is
  // in units of t squared, as a variance is.
  EXPECT_NEAR(arbiter::calculate_throughput_variance(10, w10, mean10, ten), 0.0, 1e-6 * t * t);
}

TEST(Arbiter, ScalingFactorNearHalfDecidesTheLevel) {
  // Two segments of 10 Mbit/s with a buffer of 30 s: E = 0.4983 x 6438934 x 1.0 = 3208343.
  // A bandwidth equal to E is not taken.
  const repr_table table = table_of({1000000, 3200000, 3208343, 4000000});
  // Sizes of 100000 bytes make the actual rate 8 x 100000 / 2 = 400000 bit/s at each level, far
  // below E, and the upward limit would allow level 3. So the comparison of the bandwidths with E
  // alone decides between 2 and 3.
  const arbiter_params p = arbiter_params_of(constant_sizes({100000, 100000, 100000, 100000}, 10));
  EXPECT_EQ(arbiter::next_representation_level(p, table,
                                               repeated(2, {1000000, 30.0, 125000, 100000}), 10),
            2);
}

TEST(Arbiter, FirstTwoSegmentsAndTheEleventhRecord) {
  const repr_table table = table_of({1000000, 2000000});
  // An empty size table: the first two choices must be level 1 without looking up a size, as a
  // lookup would fail.
  const arbiter_params none = arbiter_params_of({});
  EXPECT_EQ(arbiter::next_representation_level(none, table, {}, 10), 1);
  EXPECT_EQ(arbiter::next_representation_level(none, table, repeated(1, {2000000, 50.0, 1, 1}), 10),
            1);

  // Only the ten newest records are weighed: a and b differ in their oldest record.
  const past usual{1000000, 30.0, 125000, 100000};
  results a, b;
  a.push_front(record_of(usual, 1));
  // About 1 GB in one microsecond, so large that the mean would plainly change if this record had
  // any weight.
  b.push_front(record_of({1000000, 30.0, 999999999, 1}, 1));
  // Ten equal records go on top of both lists and push the differing one to position 10, just past
  // the last weight.
  for (std::int64_t k = 2; k <= 11; ++k) {
    a.push_front(record_of(usual, k));
    b.push_front(record_of(usual, k));
  }
  const std::vector<double> w = arbiter::calculate_weights(10);
  const double mean = arbiter::calculate_weighted_throughput_mean(10, w, a);
  // Compared exactly and not with a tolerance: both sides must add the same terms in the same
  // order.
  EXPECT_EQ(mean, arbiter::calculate_weighted_throughput_mean(10, w, b));
  EXPECT_EQ(arbiter::calculate_throughput_variance(10, w, mean, a),
            arbiter::calculate_throughput_variance(10, w, mean, b));
}

TEST(Arbiter, UpwardLimitOfTwoLevels) {
  const repr_table table = table_of({1000000, 2000000, 3000000, 4000000, 5000000, 6000000});
  const arbiter_params p =
      arbiter_params_of(constant_sizes({1000, 1000, 1000, 1000, 1000, 1000}, 10));
  // Sizes of 1000 bytes give an actual rate of 4000 bit/s, too low to matter where E is large. A
  // delivery in 1 us puts E above all six bandwidths, and the limit stops the climb at 1 + 2 = 3.
  // Taking 1000 s gives 1000 bit/s, below each bandwidth, and the drop from 5 to 1 is made in one
  // go. An infinite throughput ends as an estimate of 0, hence level 1.
  struct {
    const char* name;
    std::int64_t prev_rate;
    std::int64_t time_for_delivery;  // of 125000 bytes
    std::int64_t level;
  } cases[] = {
      {"from 1 towards 6: 3", 1000000, 1, 3},
      {"from 5 down to 1: not limited", 5000000, 1000000000, 1},
      {"zero delivery time: E is 0", 3000000, 0, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(arbiter::next_representation_level(
                  p, table, repeated(4, {c.prev_rate, 30.0, 125000, c.time_for_delivery}), 10),
              c.level)
        << c.name;
  }
}

TEST(Arbiter, ActualRateLooksAheadAtMostToTheLastSegment) {
  // Level 2 has two small segments (indices 4 and 5), then huge ones past the run's end.
  chunk_sizes_per_repr sizes = constant_sizes({10, 10}, 10);
  sizes[2] = {0, 0, 0, 0, 1000, 3000, 999999999, 999999999, 999999999, 999999999};
  const arbiter_params p = arbiter_params_of(sizes);
  // The arguments after the level are the first index, the number of segments and the segment
  // duration.
  EXPECT_EQ(arbiter::calculate_actual_rate(p, 2, 4, 2, 2), 8000);   // 8 x 4000 / (2 x 2)
  EXPECT_EQ(arbiter::calculate_actual_rate(p, 2, 5, 1, 2), 12000);  // the last segment alone
  // Four huge sizes, 8 x 3999999996 / (4 x 2): the result is above 2^31, so it also needs more
  // than a signed 32-bit integer.
  EXPECT_EQ(arbiter::calculate_actual_rate(p, 2, 6, 4, 2), 3999999996);

  // Fast segments at level 2 (E far above 2 Mbit/s): with six segments in the run only
  // indices 4 and 5 count, and level 2 is kept.
  const repr_table table = table_of({1000000, 2000000});
  EXPECT_EQ(
      arbiter::next_representation_level(p, table, repeated(4, {2000000, 30.0, 125000, 1000}), 6),
      2);
  // With ten segments the huge sizes fall into the look-ahead. The actual rate then exceeds 1
  // Gbit/s, the throughput of 125000 bytes in 1000 us, and level 2 has to be given up.
  EXPECT_EQ(
      arbiter::next_representation_level(p, table, repeated(4, {2000000, 30.0, 125000, 1000}), 10),
      1);
}

TEST(Arbiter, HighestPossibleActualRate) {
  // One segment of 2 s: rates 1000, 2000, 4000 bit/s at levels 1 to 3.
  const arbiter_params p = arbiter_params_of(constant_sizes({250, 500, 1000}, 3));
  const arbiter_params zero = arbiter_params_of(constant_sizes({250, 500, 0}, 3));
  // The search starts at level 3 and goes down until an actual rate is not above the estimate. A
  // rate equal to the estimate is taken, unlike a declared bandwidth equal to E in the test above.
  // Level 1 is the answer even if its own rate, 1000, is above the estimate.
  struct {
    const char* name;
    const arbiter_params* params;
    std::int64_t estimate;
    std::int64_t level;
  } cases[] = {
      {"equal to E is accepted", &p, 4000, 3},
      {"one below", &p, 3999, 2},
      {"every rate above E", &p, 0, 1},
      {"zero sizes are accepted", &zero, 0, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(arbiter::highest_possible_actual_rate(*c.params, 3, c.estimate, 0, 1, 2), c.level)
        << c.name;
  }
}

TEST(Arbiter, InvalidInputsFail) {
  const repr_table table = table_of({1000000, 2000000});
  // Four records are needed to get as far as the sizes, since the first two choices read none.
  // They lead to level 2 as the candidate, so the look-ahead starts at index 4 of its list, and
  // the texts below name that level.
  const results fast = repeated(4, {2000000, 30.0, 125000, 1000});
  // With last = 4 no segment is left from index 4 on, so the number of segments in the divisor is
  // 0. In the row for 8 x sum, last = 5 leaves a single size of i64_max / 4: the sum itself fits,
  // and only the factor 8 overflows.
  struct {
    const char* name;
    repr_table table;
    arbiter_params p;
    std::int64_t last;
    std::string text;
  } cases[] = {
      {"candidate level missing", table, arbiter_params_of(constant_sizes({10}, 10)), 10,
       "Segment-size table: no entry for key 2"},
      {"list too short", table, arbiter_params_of(constant_sizes({10, 10}, 5)), 10,
       "Segment sizes of level 2: index 5 out of range (length 5)"},
      {"no segment left", table, arbiter_params_of(constant_sizes({10, 10}, 10)), 4,
       "Division_by_zero while computing arbiter actual rate"},
      {"segment duration 0", table_of({1000000, 2000000}, 0),
       arbiter_params_of(constant_sizes({10, 10}, 10)), 10,
       "Division_by_zero while computing arbiter actual rate"},
      {"sizes near 2^63", table, arbiter_params_of(constant_sizes({i64_max, i64_max}, 10)), 10,
       "Integer overflow while computing arbiter actual rate"},
      {"8 x sum overflows", table,
       arbiter_params_of(constant_sizes({i64_max / 4, i64_max / 4}, 10)), 5,
       "Integer overflow while computing arbiter actual rate"},
      {"no size table", table, arbiter_params{}, 10,
       "The adaptation algorithm has no segment-size table"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure_text([&] { arbiter::next_representation_level(c.p, c.table, fast, c.last); }),
              c.text)
        << c.name;
  }
}

// ---- adapt_method ----------------------------------------------------------------------

TEST(MaxBuffer, OfEachAlternative) {
  // conv sets no limit of its own, which is told apart from a limit of 0 by the empty optional.
  // The 240 s of the bba algorithms are the value behind the 216 s = 0.9 x 240 used in the tests
  // above.
  EXPECT_EQ(max_buffer(conv{}), std::nullopt);
  EXPECT_EQ(max_buffer(bba_0{}), 240.0);
  EXPECT_EQ(max_buffer(bba_1{}), 240.0);
  EXPECT_EQ(max_buffer(bba_2{}), 240.0);
  EXPECT_EQ(max_buffer(arbiter{}), 60.0);
}

}  // namespace
}  // namespace kelvo::adapt_algo
