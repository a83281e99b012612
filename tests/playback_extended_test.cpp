#include "playback/extended.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "output.hpp"

namespace kelvo::playback {
namespace {

TEST(FloatText, AppendsAPointToPlainIntegers) {
  struct {
    double value;
    const char* text;
  } cases[] = {
      {2.0, "2."},
      {0.0, "0."},
      {-3.0, "-3."},
      {4.25, "4.25"},
      {4.3127, "4.3127"},
      {0.1 + 0.2, "0.3"},
      {1e15, "1e+15"},
      {123456789012.0, "123456789012."},
      {1.0 / 3.0, "0.333333333333"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(float_text(c.value), c.text) << c.text;
  EXPECT_EQ(float_text(std::nan("")).find('.'), std::string::npos);
}

TEST(P1203, TimeLimitWarnsOnceWhenMoreThan300SecondsAreDone) {
  struct {
    std::int64_t done;
    std::int64_t duration;
    bool warns;
  } cases[] = {{150, 2, false}, {151, 2, true}, {60, 5, false}, {61, 5, true}};
  for (const auto& c : cases) {
    run_statistics stats;
    stats.segments_done = c.done;
    output::capture capture;
    check_time_limit(stats, c.duration);
    EXPECT_EQ(stats.time_limit_exceeded, c.warns) << c.done << " x " << c.duration;
    EXPECT_EQ(stats.qoe_dropped, c.warns) << c.done << " x " << c.duration;
    EXPECT_EQ(capture.text(), c.warns ? "Warning: the stream has exceeded the ITU P.1203 time limit (5 mins) QoE "
                                        "values will be dropped\n"
                                      : "")
        << c.done << " x " << c.duration;
    check_time_limit(stats, c.duration);
    EXPECT_EQ(capture.text().size(), c.warns ? 95U : 0U) << "printed twice";
  }
}

TEST(P1203, EachWarningDependsOnItsOwnConditions) {
  run_statistics stats;
  output::capture capture;
  check_codec(stats, true);
  check_resolution(stats, 1920);
  EXPECT_EQ(capture.text(), "");
  EXPECT_EQ(qoe_text(stats), "0.");

  check_codec(stats, false);
  check_codec(stats, false);
  EXPECT_EQ(capture.text(), "WARNING: codec not compatible with P.1203. QoE values will be dropped.\n");
  EXPECT_EQ(qoe_text(stats), "0.000000");

  // Once a score has been dropped, the time limit no longer warns; the resolution still does.
  stats.segments_done = 200;
  check_time_limit(stats, 2);
  EXPECT_FALSE(stats.time_limit_exceeded);
  check_resolution(stats, 2560);
  EXPECT_FALSE(stats.resolution_ok);
  EXPECT_EQ(capture.text(),
            "WARNING: codec not compatible with P.1203. QoE values will be dropped.\n"
            "WARNING: resolution has surpassed the maximum supported by P.1203. QoE values will be dropped\n");
}

TEST(P1203, AnExceededTimeLimitSilencesTheResolutionWarning) {
  run_statistics stats;
  stats.time_limit_exceeded = true;
  output::capture capture;
  check_resolution(stats, 3840);
  EXPECT_TRUE(stats.resolution_ok);
  EXPECT_EQ(capture.text(), "");
}

TEST(P1203, QoeTextIsTheScoreUntilDropped) {
  run_statistics stats;
  stats.p1203_qoe = 4.3127;
  EXPECT_EQ(qoe_text(stats), "4.3127");
  stats.qoe_dropped = true;
  EXPECT_EQ(qoe_text(stats), "0.000000");
}

}  // namespace
}  // namespace kelvo::playback
