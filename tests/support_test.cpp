/*
 * Checks number conversion, checked arithmetic, failure rendering and process output, mostly by
 * running tables of inputs against exact expected results. The output tests at the end change
 * state the whole process shares: standard descriptors and the recorded write error. They
 * therefore gather results in locals, put the descriptors back, and only then assert, so that a
 * failure message still reaches the real output. The death tests need no such restoring, because
 * their statements run in a child process.
 */
#include "numeric.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "failure.hpp"
#include "output.hpp"

namespace kelvo {
namespace {

constexpr std::int64_t i64_max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t i64_min = std::numeric_limits<std::int64_t>::min();

// Infinity gives 0, while a finite value out of range saturates. The last three rows sit on the
// boundary: 9223372036854775808.0 is 2^63, one more than i64_max, so it saturates; -2^63 is
// exactly i64_min; 9223372036854774784 is 2^63 - 1024, the largest double below 2^63, and must
// come through unchanged.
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

// The whole string has to be a number: spaces, a fraction, an exponent or a trailing "/1" give
// nullopt rather than the leading digits. The magnitude 9223372036854775808 is accepted only with
// a minus sign, so a parser that builds the positive value first and then negates it would fail
// here.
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
  // The quotient would be 2^63, one past i64_max, so this division overflows although the divisor
  // is not zero.
  EXPECT_THROW(checked_div(i64_min, -1), failure);
  EXPECT_EQ(checked_add(i64_max - 1, 1), i64_max);
  EXPECT_THROW(checked_add(i64_max, 1), failure);
  EXPECT_THROW(checked_sub(i64_min, 1), failure);
  // i64_max / 2 + 1 is 2^62, and doubling it gives 2^63, the smallest product that no longer fits.
  EXPECT_THROW(checked_mul(i64_max / 2 + 1, 2), failure);
  std::map<std::int64_t, int> table{{1, 10}};
  EXPECT_EQ(checked_at(table, 1, "levels"), 10);
  EXPECT_THROW(checked_at(table, 2, "levels"), failure);
  std::vector<int> list{1, 2};
  EXPECT_EQ(checked_index(list, 1, "sizes"), 2);
  EXPECT_THROW(checked_index(list, 2, "sizes"), failure);
  // The index is signed, so -1 has to be refused as such and not only when it is past the end.
  EXPECT_THROW(checked_index(list, -1, "sizes"), failure);
}

TEST(CheckedArithmetic, FailuresNameWhatWasComputed) {
  EXPECT_EQ(checked_div(7, 2, "x"), 3);
  EXPECT_EQ(checked_sub(5, 7, "x"), -2);
  struct {
    // A function pointer carries no default arguments, so calls through it pass the description
    // explicitly.
    std::int64_t (*op)(std::int64_t, std::int64_t, std::string_view);
    std::int64_t a;
    std::int64_t b;
    const char* text;
  } cases[] = {
      {checked_div, 1, 0, "Division_by_zero while computing Act_Rate of segment 3"},
      {checked_div, i64_min, -1, "Integer overflow while computing Act_Rate of segment 3"},
      {checked_add, i64_max, 1, "Integer overflow while computing Act_Rate of segment 3"},
      {checked_sub, i64_min, 1, "Integer overflow while computing Act_Rate of segment 3"},
      {checked_mul, i64_max, 2, "Integer overflow while computing Act_Rate of segment 3"},
  };
  for (const auto& c : cases) {
    try {
      c.op(c.a, c.b, "Act_Rate of segment 3");
      // Reached only when the operation returned normally; without it a missing exception would
      // pass unnoticed.
      ADD_FAILURE() << c.text << ": no failure";
    } catch (const failure& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
}

TEST(RenderFailure, QuotesOnlyWhereNeededAndBreaksLongLists) {
  EXPECT_EQ(render_failure(failure("Division_by_zero")), "(Failure Division_by_zero)");
  EXPECT_EQ(render_failure(failure("The second disconnect in a raw")),
            "(Failure \"The second disconnect in a raw\")");
  EXPECT_EQ(render_failure(failure("a \"b\"\n")), "(Failure \"a \\\"b\\\"\\n\")");
  EXPECT_EQ(render_failure(std::runtime_error("")), "(Failure \"\")");
  // This list is too long for one line, so each field gets its own. The empty query value is
  // written as "" because a bare empty atom would be invisible.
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

// Control bytes are written as the quoted atoms of a failure write them; everything else,
// quotes, backslashes and bytes above 0x7F among them, stays as it is.
TEST(EscapeControls, WritesControlBytesAsQuotedAtomsDo) {
  using namespace std::string_literals;
  // The numeric escapes are three decimal digits, not octal: 0x1b is written \027, 0x1f \031 and
  // 0x7f \127. Inputs with a NUL need the s suffix, since a conversion from a plain literal would
  // stop at that byte.
  struct {
    std::string text;
    std::string escaped;
  } cases[] = {
      {"", ""},
      {"avc1.64001f", "avc1.64001f"},
      {"\x1b[31mred\x1b[0m", "\\027[31mred\\027[0m"},
      {"a\nb\tc\rd", "a\\nb\\tc\\rd"},
      {"\0"s, "\\000"},
      {"x\0y"s, "x\\000y"},
      {"\x01\x1f\x7f", "\\001\\031\\127"},
      {" ~\"\\()", " ~\"\\()"},
      {"caf\xc3\xa9 \x80\xff", "caf\xc3\xa9 \x80\xff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_controls(c.text), c.escaped) << c.escaped;
    // The same escapes as inside a failure's quoted text (where quotes and backslashes get
    // theirs too); the parenthesis makes it quoted.
    if (c.text.find_first_of("\"\\") == std::string::npos) {
      EXPECT_EQ(render_failure(failure("(" + c.text)), "(Failure \"(" + c.escaped + "\")") << c.escaped;
    }
  }
}

// what() ends at a NUL byte; the rendering quotes the whole message, with every kind of failure.
TEST(RenderFailure, QuotesAMessageWithANulByteWhole) {
  using namespace std::string_literals;
  const std::string message = "Segment list line 2: \"1\0x\" is not a 64-bit whole number"s;
  EXPECT_EQ(render_failure(failure(message)),
            "(Failure \"Segment list line 2: \\\"1\\000x\\\" is not a 64-bit whole number\")");
  EXPECT_EQ(render_failure(format_failure("a\0b"s)), "(Failure \"a\\000b\")");
  EXPECT_EQ(render_failure(std::make_exception_ptr(failure("\0"s))), "(Failure \"\\000\")");
  EXPECT_EQ(render_failure(failure("a\0b"s, sexp::list({sexp::field("host", "h")}))), "(\"a\\000b\" ((host h)))");
  EXPECT_EQ(failure("a\0b"s).message(), "a\0b"s);
  EXPECT_EQ(failure("ab").message(), "ab");
}

TEST(Output, CaptureCollectsEverythingInOrder) {
  output::capture cap;
  output::print("a");
  // 1.005 has no exact double; the nearest one lies slightly below it, so two decimals give 1.00
  // and not 1.01.
  output::printf("%5d|%.2f\n", 42, 1.005);
  EXPECT_EQ(cap.text(), "a   42|1.00\n");
  EXPECT_EQ(output::format("%s-%d", "x", 3), "x-3");
}

// Points a standard descriptor elsewhere until destroyed.
class redirected {
 public:
  // The duplicate is taken before dup2 closes the old descriptor, and is numbered 3 or higher so
  // that it never occupies a standard slot. The caller keeps ownership of target.
  redirected(int fd, int target) : fd_(fd), saved_(::fcntl(fd, F_DUPFD_CLOEXEC, 3)) { ::dup2(target, fd); }
  ~redirected() {
    ::dup2(saved_, fd_);
    ::close(saved_);
  }
  // A copy would restore and close the same saved descriptor a second time.
  redirected(const redirected&) = delete;
  redirected& operator=(const redirected&) = delete;

 private:
  int fd_;
  int saved_;
};

// Reads from the start whatever the current position is. The character stays an int until after
// the EOF test, so a 0xFF byte is not taken for the end.
std::string contents(std::FILE* file) {
  std::rewind(file);
  std::string text;
  for (int c = std::getc(file); c != EOF; c = std::getc(file)) text += static_cast<char>(c);
  return text;
}

// Every write to /dev/full fails with "No space left on device", which makes the error repeatable
// without filling a disk.
TEST(Output, AWriteErrorIsReportedOnceAndEveryLaterFlushFails) {
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (full < 0) GTEST_SKIP() << "no /dev/full";
  std::FILE* errors = std::tmpfile();
  ASSERT_NE(errors, nullptr);
  // Text still buffered from earlier would otherwise be written to the full device or into the
  // captured errors.
  std::fflush(stdout);
  std::fflush(stderr);
  std::vector<std::string> thrown;
  // Both flags start at the opposite of the expected value, so an assignment that never ran fails
  // the test.
  bool failed_before = true;
  bool failed_after = false;
  {
    // Nothing may go to the test's own output in here: standard output is the full device.
    const redirected out(STDOUT_FILENO, full);
    const redirected err(STDERR_FILENO, ::fileno(errors));
    failed_before = output::write_failed();
    output::print("Seg_#  Arr_time\n");
    // Each round has new text waiting to be flushed. All three flushes must throw, yet the error
    // file may hold just one line.
    for (int i = 0; i < 3; ++i) {
      try {
        output::flush();
      } catch (const failure& e) {
        thrown.emplace_back(e.what());
      }
      output::print("    1  2\n");
    }
    failed_after = output::write_failed();
  }
  ::close(full);
  // The recorded error outlives the redirection and would make later flushes in this process fail
  // too.
  output::detail::reset_write_error_for_tests();
  EXPECT_FALSE(failed_before);
  EXPECT_TRUE(failed_after);
  EXPECT_EQ(thrown, std::vector<std::string>(3, "cannot write to standard output: No space left on device"));
  EXPECT_EQ(contents(errors), "kelvo: cannot write to standard output: No space left on device\n");
  std::fclose(errors);
}

TEST(OutputDeathTest, ExitGivesStatusOneAfterAWriteError) {
  // In this style the child runs the test binary afresh instead of continuing from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const int full = ::open("/dev/full", O_WRONLY);
        ::dup2(full, STDOUT_FILENO);
        output::print("Error: Unrecognised codec x\n");
        output::exit(0);
      },
      ::testing::ExitedWithCode(1), "^kelvo: cannot write to standard output: No space left on device\n$");
  // The counterpart: when writing works, the requested status 3 is kept and nothing goes to
  // standard error.
  EXPECT_EXIT(
      {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        output::print("line\n");
        output::exit(3);
      },
      ::testing::ExitedWithCode(3), "^$");
}

// Compares device numbers, because a terminal is a character device as well. A closed descriptor
// makes fstat fail and so gives false.
bool is_dev_null(int fd) {
  struct stat null_stat{};
  struct stat fd_stat{};
  return ::stat("/dev/null", &null_stat) == 0 && ::fstat(fd, &fd_stat) == 0 && S_ISCHR(fd_stat.st_mode) &&
         fd_stat.st_rdev == null_stat.st_rdev;
}

TEST(Output, ClosedStandardDescriptorsGetDevNullAndOpenOnesStay) {
  // Covers all closed, one closed, two with an open one between them, and none closed, where
  // nothing may change.
  const std::vector<std::vector<int>> cases = {{0, 1, 2}, {1}, {2}, {0, 2}, {}};
  std::fflush(stdout);
  std::fflush(stderr);
  for (const std::vector<int>& closed : cases) {
    int saved[3];
    // All three are saved before any is closed, with copies at 3 or above so that the slots under
    // test stay free.
    for (int fd = 0; fd < 3; ++fd) saved[fd] = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    for (int fd : closed) ::close(fd);
    output::open_standard_descriptors();
    bool null_after[3];
    bool open_after[3];
    for (int fd = 0; fd < 3; ++fd) {
      null_after[fd] = is_dev_null(fd);
      open_after[fd] = ::fcntl(fd, F_GETFD) != -1;
    }
    // The next file opened takes none of the three.
    const int next = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(next);
    for (int fd = 0; fd < 3; ++fd) {
      ::dup2(saved[fd], fd);
      ::close(saved[fd]);
    }
    std::string shown;
    for (int fd : closed) shown += std::to_string(fd) + " ";
    // open takes the lowest free number. With {0, 2} closed, for example, a result of 2 would mean
    // that 2 had not been filled.
    EXPECT_GE(next, 3) << shown;
    for (int fd = 0; fd < 3; ++fd) {
      const bool was_closed = std::find(closed.begin(), closed.end(), fd) != closed.end();
      EXPECT_TRUE(open_after[fd]) << shown << fd;
      if (was_closed) {
        EXPECT_TRUE(null_after[fd]) << shown << fd;
      } else {
        // Compares with the restored descriptor instead of expecting false, since the test itself
        // may be run with, say, its input from /dev/null.
        EXPECT_EQ(null_after[fd], is_dev_null(fd)) << shown << fd;
      }
    }
  }
}

}  // namespace
}  // namespace kelvo
