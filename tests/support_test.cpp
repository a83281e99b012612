#include "numeric.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "failure.hpp"
#include "output.hpp"

namespace kelvo {
namespace {

constexpr std::int64_t i64_max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t i64_min = std::numeric_limits<std::int64_t>::min();

TEST(ToInt, TruncatesSaturatesAndMapsNonFiniteToZero) {
  struct {
    double in;
    std::int64_t out;
  } cases[] = {
      {2.9, 2},
      {-2.9, -2},
      {0.0, 0},
      {-0.0, 0},
      {std::nan(""), 0},
      {INFINITY, 0},
      {-INFINITY, 0},
      {1e300, i64_max},
      {-1e300, i64_min},
      {9223372036854775808.0, i64_max},
      {-9223372036854775808.0, i64_min},
      {9223372036854774784.0, 9223372036854774784},
  };
  for (const auto& c : cases) EXPECT_EQ(to_int(c.in), c.out) << c.in;
}

TEST(ParseInt64, AcceptsSignAndDigitsOnly) {
  struct {
    const char* in;
    std::optional<std::int64_t> out;
  } cases[] = {
      {"0", 0},
      {"+12", 12},
      {"-12", -12},
      {"007", 7},
      {"9223372036854775807", i64_max},
      {"-9223372036854775808", i64_min},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.0", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"24/1", std::nullopt},
      {"1_000", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_int64(c.in), c.out) << '"' << c.in << '"';
}

TEST(CheckedArithmetic, ThrowsInsteadOfUndefinedBehaviour) {
  EXPECT_EQ(checked_div(7, 2), 3);
  EXPECT_EQ(checked_div(-7, 2), -3);
  EXPECT_THROW(checked_div(1, 0), failure);
  EXPECT_THROW(checked_div(i64_min, -1), failure);
  EXPECT_EQ(checked_add(i64_max - 1, 1), i64_max);
  EXPECT_THROW(checked_add(i64_max, 1), failure);
  EXPECT_THROW(checked_sub(i64_min, 1), failure);
  EXPECT_THROW(checked_mul(i64_max / 2 + 1, 2), failure);
  std::map<std::int64_t, int> table{{1, 10}};
  EXPECT_EQ(checked_at(table, 1, "levels"), 10);
  EXPECT_THROW(checked_at(table, 2, "levels"), failure);
  std::vector<int> list{1, 2};
  EXPECT_EQ(checked_index(list, 1, "sizes"), 2);
  EXPECT_THROW(checked_index(list, 2, "sizes"), failure);
  EXPECT_THROW(checked_index(list, -1, "sizes"), failure);
}

TEST(RenderFailure, QuotesOnlyWhereNeededAndBreaksLongLists) {
  EXPECT_EQ(render_failure(failure("Division_by_zero")), "(Failure Division_by_zero)");
  EXPECT_EQ(render_failure(failure("The second disconnect in a raw")),
            "(Failure \"The second disconnect in a raw\")");
  EXPECT_EQ(render_failure(failure("a \"b\"\n")), "(Failure \"a \\\"b\\\"\\n\")");
  EXPECT_EQ(render_failure(std::runtime_error("")), "(Failure \"\")");
  failure with_parts("Failed to resolve Uri",
                     sexp::list({sexp::field("scheme", "http"), sexp::field("host", "nowhere.invalid"),
                                 sexp::field("port", "8080"), sexp::field("path", "/a/very/long/path/x.mpd"),
                                 sexp::field("query", "")}));
  EXPECT_EQ(render_failure(with_parts),
            "(\"Failed to resolve Uri\"\n"
            "  ((scheme http)\n"
            "    (host nowhere.invalid)\n"
            "    (port 8080)\n"
            "    (path /a/very/long/path/x.mpd)\n"
            "    (query \"\")))");
}

TEST(Output, CaptureCollectsEverythingInOrder) {
  output::capture cap;
  output::print("a");
  output::printf("%5d|%.2f\n", 42, 1.005);
  EXPECT_EQ(cap.text(), "a   42|1.00\n");
  EXPECT_EQ(output::format("%s-%d", "x", 3), "x-3");
}

}  // namespace
}  // namespace kelvo
