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

// A number, a product or a sum beyond the double range fails with the value, a long one
// shortened to its first 30 and last 10 characters; a number too small for a double is 0.
TEST(PresentationDuration, SecondsBeyondDoubleRange) {
  const std::string nines(400, '9');
  const std::string zeros_306(306, '0');
  const std::string zeros_308(308, '0');
  auto out_of_range = [](const std::string& shown) { return "mediaPresentationDuration " + shown + " is out of range"; };
  struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"P" + nines + "Y", out_of_range("P" + std::string(29, '9') + "..." + std::string(9, '9') + "Y")},
      {"PT1" + std::string(400, '0') + "S", out_of_range("PT1" + std::string(27, '0') + "..." + std::string(9, '0') + "S")},
      {"PT" + nines + "S", out_of_range("PT" + std::string(28, '9') + "..." + std::string(9, '9') + "S")},
      {"P" + nines + ".5D", out_of_range("P" + std::string(29, '9') + "..." + std::string(7, '9') + ".5D")},
      // Finite numbers whose product overflows: 1e301 years, 1e305 hours.
      {"P1" + std::string(301, '0') + "Y", out_of_range("P1" + std::string(28, '0') + "..." + std::string(9, '0') + "Y")},
      {"PT1" + std::string(305, '0') + "H", out_of_range("PT1" + std::string(27, '0') + "..." + std::string(9, '0') + "H")},
      // Finite components whose sum overflows: 1.2e308 s of minutes and 1e308 s.
      {"PT2" + zeros_306 + "M1" + zeros_308 + "S",
       out_of_range("PT2" + std::string(27, '0') + "..." + std::string(9, '0') + "S")},
      // An overflow after a finite component: 1e310 days.
      {"P1Y" + nines.substr(0, 310) + "D", out_of_range("P1Y" + std::string(27, '9') + "..." + std::string(9, '9') + "D")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    EXPECT_EQ(duration_of(with_duration(c.text)), (std::variant<double, std::string>{c.message}));
  }
  // The largest finite sums are durations: 1e308 s, and 1e306 min + 1e308 s (1.6e308).
  EXPECT_EQ(duration_of(with_duration("PT1" + zeros_308 + "S")), (std::variant<double, std::string>{1e308}));
  EXPECT_EQ(duration_of(with_duration("PT1" + zeros_306 + "M1" + zeros_308 + "S")),
            (std::variant<double, std::string>{1e306 * 60 + 1e308}));
  EXPECT_EQ(duration_of(with_duration("PT0." + std::string(400, '0') + "1S")), (std::variant<double, std::string>{0.0}));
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
  struct {
    std::string duration;
    std::int64_t segment_duration;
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.duration + " / " + std::to_string(c.segment_duration));
    EXPECT_EQ(get_last_segment_index(with_duration(c.duration).root, c.segment_duration, c.cap), c.count);
  }
}

// Every failure of the duration fails the count, whatever the segment duration and the cap:
// an infinite duration never becomes a count of 0.
TEST(LastSegmentIndex, FailsWithTheDurationFailure) {
  const std::string huge = "PT1" + std::string(400, '0') + "S";
  const std::string out_of_range =
      "mediaPresentationDuration PT1" + std::string(27, '0') + "..." + std::string(9, '0') + "S is out of range";
  struct {
    std::string mpd;
    std::int64_t segment_duration;
    std::optional<std::int64_t> cap;
    std::string message;
  } cases[] = {
      {R"(<MPD mediaPresentationDuration="PT1,5S"/>)", 4, 10, incorrect},
      {"<MPD/>", 4, std::nullopt, not_found},
      {"<MPD mediaPresentationDuration=\"" + huge + "\"/>", 1, std::nullopt, out_of_range},
      {"<MPD mediaPresentationDuration=\"" + huge + "\"/>", 4, 10, out_of_range},
      {"<MPD mediaPresentationDuration=\"" + huge + "\"/>", 0, std::nullopt, out_of_range},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mpd.substr(0, 60) + " / " + std::to_string(c.segment_duration));
    try {
      const std::int64_t count = get_last_segment_index(parse_mpd(c.mpd).root, c.segment_duration, c.cap);
      ADD_FAILURE() << "no failure, the count " << count;
    } catch (const failure& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

}  // namespace
}  // namespace kelvo::representation
