/*
 * Pins the exact text of segment log lines on the screen and in a log file, each in a normal and
 * an extended layout. Most tests take the record of first_segment(), change some fields and pass
 * it to print_result(), where a null file selects the screen; helpers capture that output or read
 * a temporary file back. The Start column depends on the lines printed before, through sums kept
 * between calls, so the order of prints matters and the fixture resets them. The rest covers the
 * score parser, the delivery rate, the headers and the newest-first list.
 */
#include "segm_result.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include "failure.hpp"
#include "output.hpp"

namespace kelvo::segm_result {
namespace {

// unique_ptr does not call its deleter for a null pointer, so fclose() never receives one.
struct file_closer {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

file_ptr temp_file() {
  file_ptr f(std::tmpfile());
  if (f == nullptr) throw std::runtime_error("tmpfile failed");
  return f;
}

// Reads back through the stream that wrote the file; C requires a flush or a repositioning between
// the two. The flush also brings in text still buffered, so a test about flushing must call
// fstat() before this.
std::string contents(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string text;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
  return text;
}

// Each call adds to the running sums: the same extended record printed twice shows a Start of
// 1.500 and then 7.000 for first_segment().
std::string screen_line(const segm_result& r, bool extended) {
  output::capture out;
  print_result(r, extended, nullptr);
  return out.text();
}

std::string file_line(const segm_result& r, bool extended) {
  file_ptr f = temp_file();
  print_result(r, extended, f.get());
  return contents(f.get());
}

// Segment 1 with a stall of 1.5 s and a score the file layout must not show.
segm_result first_segment() {
  segm_result r;
  r.segment_number = 1;
  // Both times are in microseconds and are printed as whole milliseconds, cut and not rounded:
  // 2345678 shows as 2345.
  r.arrival_time = 2345678;
  r.time_for_delivery = 1234567;
  // In milliseconds, unlike the two times above: 1500 prints as 1.500000 seconds.
  r.stall_duration = 1500;
  r.representation_rate = 2500000;
  r.actual_representation_rate = 2500000;
  // 5000000 bits delivered in 1.234567 s are about 4050003 bit/s, hence the 4050 in the delivery
  // rate column.
  r.segment_size = 625000;
  r.buffer_level = 4.0;
  r.representation_level = 3;
  r.codec = "h264";
  r.width = 1920;
  r.height = 1080;
  r.frame_rate = 30;
  r.segment_duration = 4.0;
  r.rtt = 0.012345;
  r.qoe = "3.75";
  return r;
}

// The sums behind the Start column outlive a test when several run in one process, so they are
// cleared on both sides of each one.
class SegmResult : public ::testing::Test {
 protected:
  void SetUp() override { detail::reset_accumulators(); }
  void TearDown() override { detail::reset_accumulators(); }
};

TEST(Results, PositionZeroIsTheNewestRecord) {
  results list;
  EXPECT_TRUE(list.empty());
  for (std::int64_t k = 1; k <= 5; ++k) {
    segm_result r;
    r.segment_number = k;
    list.push_front(r);
  }
  ASSERT_EQ(list.size(), 5U);
  EXPECT_EQ(list.newest().segment_number, 5);
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].segment_number, 5 - static_cast<std::int64_t>(i)) << i;
  }
  std::int64_t expected = 5;
  for (const segm_result& r : list) EXPECT_EQ(r.segment_number, expected--);

  segm_result a, b;
  a.segment_number = 2;
  b.segment_number = 1;
  // A braced list is taken in position order: a lands at 0, whereas pushing a and then b would put
  // b there.
  results listed{a, b};
  EXPECT_EQ(listed[0].segment_number, 2);
  EXPECT_EQ(listed[1].segment_number, 1);
}

TEST(Constants, UnitFactors) {
  EXPECT_EQ(us, 1000);
  EXPECT_EQ(us_float, 1000.0);
}

// The layouts differ in more than their gaps: the stall is 10 characters wide on the screen and 9
// in the file, the byte size 8 and 9.
TEST_F(SegmResult, GoldenLinesInTheFourLayouts) {
  const segm_result r = first_segment();
  struct {
    const char* name;
    bool file;
    bool extended;
    std::string line;
  } cases[] = {
      {"screen normal", false, false,
       "    1" "  " "    2345" "  " "    1234" "  " "  1.500000" "  " "     2500" "  "
       "    4050" "  " "    2500" "  " "  625000" "     4.000" "  0.012345" "\n"},
      {"screen extended", false, true,
       "    1" "  " "    2345" "  " "    1234" "  " "  1.500000" "  " "     2500" "  "
       "    4050" "  " "    2500" "  " "  625000" "     4.000" "  0.012345"
       "     " "h264" "    1920" "    1080" "    " "30" "     4.000" "     1.500"
       "   3.750000  " "\n"},
      {"file normal", true, false,
       "    1" "  " "    2345" "  " "    1234" "  " " 1.500000" "  " "     2500" "  "
       "    4050" "  " "    2500" "  " "   625000" "  " "     4.000" "  " "0.012345" "  "
       "\n"},
      {"file extended", true, true,
       "    1" "  " "    2345" "  " "    1234" "  " " 1.500000" "  " "     2500" "  "
       "    4050" "  " "    2500" "  " "   625000" "  " "     4.000" "  " "0.012345" "  "
       "h264" "    " "1920    " "1080     " "30" "     4.000" "     1.500" "   0.000000  "
       "\n"},
  };
  for (const auto& c : cases) {
    // Without this reset the extended case would also count the stall of the normal case before it
    // and show a Start of 3.000 instead of 1.500.
    detail::reset_accumulators();
    std::string got = c.file ? file_line(r, c.extended) : screen_line(r, c.extended);
    EXPECT_EQ(got, c.line) << c.name;
  }
}

// A codecs text of no known family is printed as the MPD gave it, but its control bytes are
// escaped as in a failure's quoted text: no escape sequence reaches the terminal or the log.
TEST_F(SegmResult, ControlBytesOfTheCodecAreEscapedInEveryLayout) {
  segm_result plain = first_segment();
  segm_result hostile = plain;
  hostile.codec = std::string("\x1b[31mred\x7f") + '\0' + "\x01\t\r\n\"\\x";
  // The three digits are decimal, not octal: 0x1b becomes \027 and 0x7f becomes \127. Tab,
  // carriage return and newline get their letters, while the quote and the backslash are left as
  // they are.
  const std::string escaped = "\\027[31mred\\127\\000\\001\\t\\r\\n\"\\x";
  for (const bool file : {false, true}) {
    for (const bool extended : {false, true}) {
      const std::string name = std::string(file ? "file" : "screen") + (extended ? " extended" : " normal");
      detail::reset_accumulators();
      std::string expected = file ? file_line(plain, extended) : screen_line(plain, extended);
      if (extended) expected.replace(expected.find("h264"), 4, escaped);
      // The second line must also be the first after a reset, or its Start value would differ and
      // not just the codec.
      detail::reset_accumulators();
      EXPECT_EQ(file ? file_line(hostile, extended) : screen_line(hostile, extended), expected) << name;
    }
  }
}

// In the file, segment 1 shows 0.000000 even when its score is 3.75, while the screen shows the
// score. An empty score prints as zero in both.
TEST_F(SegmResult, ScoreColumnOnScreenAndInFile) {
  struct {
    std::int64_t segment_number;
    const char* qoe;
    const char* screen_score;
    const char* file_score;
  } cases[] = {
      {1, "3.75", "   3.750000  ", "   0.000000  "},
      {2, "3.75", "   3.750000  ", "   3.750000  "},
      {2, "", "   0.000000  ", "   0.000000  "},
      {1, "", "   0.000000  ", "   0.000000  "},
      {7, "4.", "   4.000000  ", "   4.000000  "},
  };
  for (const auto& c : cases) {
    segm_result r = first_segment();
    r.segment_number = c.segment_number;
    r.qoe = c.qoe;
    std::string screen = screen_line(r, true);
    std::string file = file_line(r, true);
    // The score takes 13 characters and the newline one. Start grows from case to case, as nothing
    // resets the sums here, but it lies outside the compared tail.
    EXPECT_EQ(screen.substr(screen.size() - 14), std::string(c.screen_score) + "\n")
        << c.segment_number << " '" << c.qoe << "'";
    EXPECT_EQ(file.substr(file.size() - 14), std::string(c.file_score) + "\n")
        << c.segment_number << " '" << c.qoe << "'";
  }
}

// The whole text must be a number. Empty text counts as 0, a trailing dot is allowed, and 1e999,
// too large for a double, becomes infinity. A leading blank is refused, although strtod() would
// skip it.
TEST(ScoreOf, ReadsDecimalTextsAndRefusesOthers) {
  struct {
    const char* text;
    double value;
  } cases[] = {
      {"", 0.0},         {"0.000000", 0.0}, {"3.75", 3.75},  {"4.", 4.0},
      {"-1.5", -1.5},    {"1e+20", 1e20},   {"1e999", INFINITY},
  };
  for (const auto& c : cases) EXPECT_EQ(score_of(c.text), c.value) << c.text;
  // NaN compares unequal even to itself, so it cannot be a row of the table.
  EXPECT_TRUE(std::isnan(score_of("nan")));

  for (const char* bad : {"abc", "3.75x", " 3.75", "3,75"}) {
    try {
      score_of(bad);
      ADD_FAILURE() << "no failure for '" << bad << "'";
    } catch (const failure& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("The P.1203 score is not a decimal number: \"") + bad + "\"");
    }
  }
}

// The rate is bytes times 8 over microseconds, in kbit/s: 125 bytes in 1000 us are 1000 bits in a
// millisecond, so 1000. A zero time gives 0 with or without bytes, and a rate beyond int64_t gives
// its maximum.
TEST_F(SegmResult, DeliveryRateOfZeroDeliveryTimeIsZero) {
  struct {
    std::int64_t size;
    std::int64_t time_for_delivery;
    std::int64_t kbit;
  } cases[] = {
      {625000, 1234567, 4050},
      {625000, 0, 0},  // infinite
      {0, 0, 0},       // not a number
      {1000, 1000000, 8},
      {125, 1000, 1000},
      {std::int64_t{1} << 62, 1, std::numeric_limits<std::int64_t>::max()},  // saturates
  };
  for (const auto& c : cases) {
    segm_result r = first_segment();
    r.segment_size = c.size;
    r.time_for_delivery = c.time_for_delivery;
    EXPECT_EQ(delivery_rate_kbit(r), c.kbit) << c.size << " / " << c.time_for_delivery;
  }

  segm_result r = first_segment();
  r.time_for_delivery = 0;
  EXPECT_EQ(screen_line(r, false),
            "    1" "  " "    2345" "  " "       0" "  " "  1.500000" "  " "     2500" "  "
            "       0" "  " "    2500" "  " "  625000" "     4.000" "  0.012345" "\n");
  EXPECT_EQ(file_line(r, false),
            "    1" "  " "    2345" "  " "       0" "  " " 1.500000" "  " "     2500" "  "
            "       0" "  " "    2500" "  " "   625000" "  " "     4.000" "  " "0.012345" "  "
            "\n");
}

// Column widths are minimums: 123456 takes six places in the five-wide segment column, and what
// follows moves right instead of losing a digit.
TEST_F(SegmResult, WideNumbersPushTheRestRight) {
  segm_result r = first_segment();
  r.segment_number = 123456;
  r.arrival_time = 123456789012;  // 9 digits of ms
  EXPECT_EQ(screen_line(r, false),
            "123456" "  " "123456789" "  " "    1234" "  " "  1.500000" "  " "     2500" "  "
            "    4050" "  " "    2500" "  " "  625000" "     4.000" "  0.012345" "\n");

  // The file layout leaves no blank after a width or height of seven digits or more.
  r = first_segment();
  r.segment_number = 2;
  r.width = 12345678;
  r.height = 1234567;
  r.qoe = "";
  std::string line = file_line(r, true);
  EXPECT_NE(line.find("h264    12345678 1234567  30     4.000"), std::string::npos) << line;
}

TEST_F(SegmResult, StartColumnAddsDurationsAndStalls) {
  // Stalls of 1.5 s, none, 2.0 s and none with segments of 4.0 s.
  const std::int64_t stalls[] = {1500, 0, 2000, 0};
  // Start is the end of the previous segment plus the segment's own stall: 0 + 1.5, 1.5 + 4.0, 5.5
  // + 4.0 + 2.0, 11.5 + 4.0.
  const char* starts[] = {"     1.500", "     5.500", "    11.500", "    15.500"};

  std::string screen;
  for (std::size_t i = 0; i < 4; ++i) {
    segm_result r = first_segment();
    r.segment_number = static_cast<std::int64_t>(i) + 1;
    r.stall_duration = stalls[i];
    screen += screen_line(r, true);
  }
  // The four screen lines are already printed, so if both layouts shared one sum the first file
  // line would start at 15.5 + 4.0 + 1.5 = 21.0.
  file_ptr f = temp_file();
  for (std::size_t i = 0; i < 4; ++i) {
    segm_result r = first_segment();
    r.segment_number = static_cast<std::int64_t>(i) + 1;
    r.stall_duration = stalls[i];
    print_result(r, true, f.get());
  }
  std::string file = contents(f.get());

  // The screen and file pairs are independent: both see the same sequence.
  for (const std::string* text : {&screen, &file}) {
    std::size_t begin = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      std::size_t end = text->find('\n', begin);
      ASSERT_NE(end, std::string::npos);
      std::string line = text->substr(begin, end - begin);
      // Start is the column before the 13-character score.
      EXPECT_EQ(line.substr(line.size() - 23, 10), starts[i]) << i << ": " << line;
      begin = end + 1;
    }
  }
}

TEST_F(SegmResult, NormalLinesDoNotFoldTheStallIntoStart) {
  // Stalls of normal lines stay pending, so a later extended line on the same layout
  // shows them all in its Start value.
  segm_result r = first_segment();
  screen_line(r, false);
  screen_line(r, false);
  // Three stalls of 1.5 s make 4.5. Normal lines leave their 4.0 s durations out, or Start would
  // be 12.5.
  std::string line = screen_line(r, true);
  EXPECT_EQ(line.substr(line.size() - 24, 10), "     4.500") << line;
}

// The padding is blanks, not zeros, and the width is a minimum. The smallest int64_t has no
// positive counterpart, so code that negates n first would overflow on it.
TEST(PrintIntZeros, RightAlignsAndNeverCuts) {
  struct {
    std::int64_t n;
    int width;
    const char* text;
  } cases[] = {
      {42, 5, "   42"},
      {-42, 5, "  -42"},
      {12345, 5, "12345"},
      {123456, 5, "123456"},
      {0, 0, "0"},
      {std::numeric_limits<std::int64_t>::min(), 8, "-9223372036854775808"},
  };
  for (const auto& c : cases) {
    output::capture out;
    print_int_zeros(c.n, c.width);
    EXPECT_EQ(out.text(), c.text) << c.n << " " << c.width;
  }
}

TEST(Header, NamesJoinedByTwoBlanks) {
  const std::string normal =
      "Seg_#  Arr_time  Del_Time  Stall_Dur  Rep_Level  Del_Rate  Act_Rate  Byte_Size  "
      "Buff_Level  RTT   \n";
  const std::string extended =
      "Seg_#  Arr_time  Del_Time  Stall_Dur  Rep_Level  Del_Rate  Act_Rate  Byte_Size  "
      "Buff_Level  RTT       Codec   Width   Height   FPS   Seg_Dur   Start   P.1203 QoE\n";
  {
    output::capture out;
    print_log_header_on_screen(column_names);
    print_log_header_on_screen(column_names_extended);
    EXPECT_EQ(out.text(), normal + extended);
  }
  EXPECT_NE(extended.find("RTT       Codec"), std::string::npos);

  file_ptr f = temp_file();
  print_log_header_into_file(column_names_extended, f.get());
  // The header waits in the file's buffer for the first segment line's flush.
  struct stat st {};
  // fstat() sees only what has left the stream's buffer, so it must run before contents(), which
  // flushes.
  ASSERT_EQ(fstat(fileno(f.get()), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(contents(f.get()), extended);

  // Without a log file nothing is written anywhere.
  output::capture out;
  print_log_header_into_file(column_names, nullptr);
  EXPECT_EQ(out.text(), "");
}

TEST_F(SegmResult, EachFileLineIsFlushed) {
  file_ptr f = temp_file();
  print_log_header_into_file(column_names, f.get());
  print_result(first_segment(), false, f.get());
  struct stat st {};
  ASSERT_EQ(fstat(fileno(f.get()), &st), 0);
  EXPECT_GT(st.st_size, 0);
  // st was filled before contents() flushes, so equal sizes mean that print_result() had already
  // written out both the header and the line.
  EXPECT_EQ(static_cast<std::size_t>(st.st_size), contents(f.get()).size());
}

TEST_F(SegmResult, BadScoreWritesNothing) {
  segm_result bad = first_segment();
  bad.segment_number = 2;
  bad.qoe = "n/a";
  const std::string text = "The P.1203 score is not a decimal number: \"n/a\"";
  {
    output::capture out;
    try {
      print_result(bad, true, nullptr);
      ADD_FAILURE() << "no failure on screen";
    } catch (const failure& e) {
      EXPECT_EQ(std::string(e.what()), text);
    }
    // A score is refused before the first column goes out, so no half line is left behind.
    EXPECT_EQ(out.text(), "");
  }
  file_ptr f = temp_file();
  try {
    print_result(bad, true, f.get());
    ADD_FAILURE() << "no failure in the file";
  } catch (const failure& e) {
    EXPECT_EQ(std::string(e.what()), text);
  }
  EXPECT_EQ(contents(f.get()), "");
  // Neither layout counted the refused line's stall.
  std::string line = screen_line(first_segment(), true);
  EXPECT_EQ(line.substr(line.size() - 24, 10), "     1.500") << line;
}

TEST_F(SegmResult, FailedLogWriteIsAFailure) {
  // /dev/full can be opened but refuses writes with ENOSPC. The line first lands in the stream's
  // buffer, so the error appears when it is flushed.
  file_ptr f(std::fopen("/dev/full", "w"));
  if (f == nullptr) GTEST_SKIP() << "no /dev/full";
  try {
    print_result(first_segment(), true, f.get());
    FAIL() << "no failure";
  } catch (const failure& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to write the log file: No space left on device");
  }
}

}  // namespace
}  // namespace kelvo::segm_result
