/*
 * Checks how an MPD's presentation duration is read and how it is turned into the index of the
 * last segment. with_duration wraps a value in a minimal document, and duration_of returns either
 * seconds or the failure's message, so good and bad values are compared in the same way. Doubles
 * are compared exactly, which makes the order of the multiplications part of the tested result.
 */
#include "representation.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace kelvo::representation {
namespace {

const std::string incorrect = "Incorrect mediaPresentationDuration attribute";
const std::string not_found = "mediaPresentationDuration attribute was not found";

// The value goes in unescaped, so it must not hold a double quote, an ampersand or a less-than
// sign.
mpd_tree with_duration(const std::string& value) {
  return parse_mpd("<MPD mediaPresentationDuration=\"" + value + "\"><Period/></MPD>");
}

// The duration in seconds, or the failure's message.
std::variant<double, std::string> duration_of(const mpd_tree& tree) {
  try {
    return media_presentation_duration_from_mpd(tree.root);
  } catch (const failure& e) {
    return std::string(e.what());
  }
}

TEST(PresentationDuration, Values) {
  struct {
    // A year counts as 365 days and a month as 30. P1Y2M3DT4H5M6S is 31536000 + 5184000 + 259200 +
    // 14400 + 300 + 6 = 36993906. M means months before the T and minutes after it, so P1MT1M is
    // 2592060.
    const char* text;
    double seconds;
  } cases[] = {
      {"PT634.566S", 634.566},
      {"PT10M", 600},
      {"PT2H", 7200},
      {"PT1H2M", 3720},
      {"PT0H10M0.000S", 600},
      {"P1D", 86400},
      {"P1Y2M3DT4H5M6S", 36993906},
      {"P1M", 2592000},
      {"P1MT1M", 2592060},
      {"P0Y", 0},
      {"PT0S", 0},
      {"P0.5Y", 15768000},
      {"PT1.5M", 90},
      {"P007DT0010S", 604810},
      {"PT0.1S", 0.1},
      // Products left to right: 0.1 * 24 * 60 * 60 is 8640.000000000002, not 8640.
      {"P0.1D", 8640.000000000002},
      {"PT1.1H", 3960},
      {"PT5S", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = duration_of(with_duration(c.text));
    ASSERT_TRUE(std::holds_alternative<double>(got)) << std::get<std::string>(got);
    EXPECT_EQ(std::get<double>(got), c.seconds);
  }
}

TEST(PresentationDuration, NumbersBeyondDoubleRange) {
  // Out-of-range numbers go to infinity or zero without a failure. The parentheses keep the comma
  // in the variant's type from splitting the macro's arguments.
  EXPECT_EQ(duration_of(with_duration("PT" + std::string(400, '9') + "S")),
            (std::variant<double, std::string>{std::numeric_limits<double>::infinity()}));
  EXPECT_EQ(duration_of(with_duration("PT0." + std::string(400, '0') + "1S")),
            (std::variant<double, std::string>{0.0}));
}

TEST(PresentationDuration, MalformedValues) {
  // Units must come in the order Y, M, D, T, H, M, S, at most once each, with something after a T.
  // Numbers need digits on both sides of a point; signs, exponents, blanks and weeks are refused.
  const char* cases[] = {
      "P2W",    "PT",     "P",       "10S",      "PT1,5S",  "PT1S2M",   "",        "T1S",   "p1d",
      "pt1s",   "P1DT",   "PT1H1H",  "P1Y1Y",    "P1M1Y",   "P1D1M",    "PT1S1H",  "P1H",   "PT1D",
      "PTS",    "PT.5S",  "PT1.S",   "PT1.5.5S", "-PT1S",   "P-1D",     "PT+1S",   "+PT1S", " PT1S",
      "PT1S ",  "PT1 S",  "P1DT1HT1M", "PT1ST",  "P1Y2M3D4H", "PT1e3S", "PT0x10S", "PT1SZ", "P1W1D",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(duration_of(with_duration(text)), (std::variant<double, std::string>{incorrect}));
  }
}

// The root must be spelled MPD and carry the attribute itself; a child's attribute does not count.
// A wrong root gives the same message as a missing attribute.
TEST(PresentationDuration, RootMustBeMpdWithTheAttribute) {
  const char* cases[] = {
      R"(<mpd mediaPresentationDuration="PT10M"/>)",
      R"(<Period mediaPresentationDuration="PT10M"/>)",
      R"(<MPD duration="PT10M"/>)",
      R"(<MPD mediapresentationduration="PT10M"/>)",
      R"(<MPD><X mediaPresentationDuration="PT10M"/></MPD>)",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(duration_of(parse_mpd(text)), (std::variant<double, std::string>{not_found}));
  }
  // The first attribute of the name counts.
  EXPECT_EQ(duration_of(parse_mpd(R"(<MPD mediaPresentationDuration="PT5S" mediaPresentationDuration="x"/>)")),
            (std::variant<double, std::string>{5.0}));
}

TEST(LastSegmentIndex, DurationOverSegmentDurationRoundedUpAndCapped) {
  constexpr std::int64_t i64_max = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t i64_min = std::numeric_limits<std::int64_t>::min();
  // The count is the quotient rounded up: 634.566 / 4 = 158.6 gives 159, and 600 / -7 = -85.7
  // gives -85. A segment duration of 0 gives 0 with or without a cap. Finite quotients beyond 64
  // bits stop at the nearest limit, but an infinite duration gives 0.
  struct {
    std::string duration;
    std::int64_t segment_duration;
    // When present, the smaller of cap and count is taken, so a cap of -1 gives -1.
    std::optional<std::int64_t> cap;
    std::int64_t count;
  } cases[] = {
      {"PT634.566S", 4, std::nullopt, 159},
      {"PT600S", 4, std::nullopt, 150},
      {"PT601S", 4, std::nullopt, 151},
      {"PT600S", 7, std::nullopt, 86},
      {"PT600S", 4, 10, 10},
      {"PT600S", 4, 500, 150},
      {"PT600S", 4, 150, 150},
      {"PT600S", 0, std::nullopt, 0},
      {"PT600S", 0, 10, 0},
      {"PT0S", 0, std::nullopt, 0},
      {"PT0S", 4, std::nullopt, 0},
      {"PT600S", -7, std::nullopt, -85},
      {"PT600S", 4, -1, -1},
      {"PT600S", i64_min, std::nullopt, 0},
      {"P100000000000000000000Y", 1, std::nullopt, i64_max},
      {"P100000000000000000000Y", -1, std::nullopt, i64_min},
      {"PT" + std::string(400, '9') + "S", 1, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.duration + " / " + std::to_string(c.segment_duration));
    EXPECT_EQ(get_last_segment_index(with_duration(c.duration).root, c.segment_duration, c.cap), c.count);
  }
}

TEST(LastSegmentIndex, FailsWithTheDurationFailure) {
  try {
    // A cap does not stand in for an unreadable duration: the failure comes through even with 10
    // given.
    get_last_segment_index(with_duration("PT1,5S").root, 4, 10);
    ADD_FAILURE() << "no failure";
  } catch (const failure& e) {
    EXPECT_EQ(e.what(), incorrect);
  }
  try {
    get_last_segment_index(parse_mpd("<MPD/>").root, 4, std::nullopt);
    ADD_FAILURE() << "no failure";
  } catch (const failure& e) {
    EXPECT_EQ(e.what(), not_found);
  }
}

}  // namespace
}  // namespace kelvo::representation
