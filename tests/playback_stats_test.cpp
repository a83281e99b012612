/*
 * Checks how statistics gather over a run and how they become the summary. Segments are fed
 * through the note_ functions and count_segment into a run_statistics, summary_lines turns that
 * into text, and print_summary sends the same text to the screen and to summary.log in the run
 * directory. The most frequent height depends on the order in which heights are visited, so the
 * callers pass that order in.
 */
#include "playback/stats.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <string>

#include "failure.hpp"
#include "output.hpp"
#include "playback/runtime.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::playback {
namespace {

// No separator is added, because each line brings its own newline.
std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line;
  return text;
}

// Heights 144 and 360 counted `a` and `b` times.
run_statistics with_heights(std::initializer_list<std::pair<std::int64_t, int>> counts) {
  run_statistics stats;
  for (const auto& [height, times] : counts) {
    // The size is 0 so that just the height counters matter. The width follows from 16:9 in whole
    // numbers, for example 360 * 16 / 9 = 640.
    for (int i = 0; i < times; ++i) note_size_and_resolution(stats, 0, height * 16 / 9, height);
  }
  return stats;
}

// A later height has to be counted more often, not equally often, to win. With 144 and 360 tied,
// the post-playback order meets 360 first and the in-loop order 144. The height 800 has no
// counter, so the result stays 0x0.
TEST(ModeOfHeights, TiesGoToTheHeightVisitedFirst) {
  struct {
    const char* name;
    run_statistics stats;
    resolution post_playback;
    resolution in_loop;
  } cases[] = {
      {"144 and 360 tie", with_heights({{144, 2}, {360, 2}}), {640, 360}, {256, 144}},
      {"360 and 240 tie", with_heights({{240, 3}, {360, 3}}), {640, 360}, {640, 360}},
      {"a clear mode", with_heights({{720, 1}, {1080, 4}, {2160, 2}}), {1920, 1080}, {1920, 1080}},
      {"no counted height", with_heights({{800, 3}}), {0, 0}, {0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mode_of_heights(c.stats, post_playback_order), c.post_playback) << c.name;
    EXPECT_EQ(mode_of_heights(c.stats, in_loop_order), c.in_loop) << c.name;
  }
}

TEST(Statistics, KeepTheFirstOfEqualValuesAndRttWithinTolerance) {
  run_statistics stats;
  note_size_and_resolution(stats, 2048, 640, 360);
  note_size_and_resolution(stats, 1024, 700, 360);  // same height: the first width stays
  EXPECT_EQ(stats.width_at_height_min, 640);
  EXPECT_EQ(stats.width_at_height_max, 640);
  EXPECT_EQ(stats.heights[5].count, 2);
  EXPECT_EQ(stats.heights[5].width, 700);  // the counter keeps the last width
  EXPECT_DOUBLE_EQ(stats.downloaded_kib, 3.0);

  note_rtt(stats, 0.5);
  note_rtt(stats, 0.5 - 5e-8);  // not below the minimum by more than 1e-7
  note_rtt(stats, 0.5 + 5e-8);
  EXPECT_EQ(stats.rtt_min, 0.5);
  EXPECT_EQ(stats.rtt_max, 0.5);
  note_rtt(stats, 0.25);
  EXPECT_EQ(stats.rtt_min, 0.25);

  note_stall(stats, 1250);
  EXPECT_DOUBLE_EQ(stats.current_stall, 1.25);
  // The position moves by the segment plus its stall, 2 + 1.25 = 3.25. The stall is then cleared,
  // or the next segment would add it a second time.
  advance_timeline(stats, 2);
  EXPECT_DOUBLE_EQ(stats.timeline_position, 3.25);
  EXPECT_EQ(stats.current_stall, 0.0);
}

// Arguments are bytes and microseconds: 125 bytes are 1000 bits, and 1000 bits in 1000 us are 1000
// kilobits per second. The division is done in floating point, so a time of 0 gives infinity or
// NaN, which a caller has to expect.
TEST(DeliveryRate, IsKilobitsPerSecondAndNotFiniteForZeroTime) {
  EXPECT_DOUBLE_EQ(delivery_rate(1000000, 1000000), 8000.0);
  EXPECT_DOUBLE_EQ(delivery_rate(125, 1000), 1000.0);
  EXPECT_TRUE(std::isinf(delivery_rate(10, 0)));
  EXPECT_TRUE(std::isnan(delivery_rate(0, 0)));
}

// Five segments, two of them stalled (250 ms and 1250 ms).
run_statistics five_segments() {
  run_statistics stats;
  // Chosen so that the summary can be worked out by hand. The rates are 4000, 4000, 5000, 1000 and
  // 4000, on average 3600. The 1,625,000 bytes are 1586.9 KiB, shown as 1.59 after a division by
  // 1000. Heights 360 and 720 occur twice each, so the visiting order settles the mode.
  const struct {
    std::int64_t size, width, height, bandwidth, stall_ms, delivery_us;
    double rtt;
  } segments[] = {
      {250000, 640, 360, 1000000, 0, 500000, 0.002},   {500000, 1280, 720, 2000000, 250, 1000000, 0.001},
      {500000, 1280, 720, 2000000, 0, 800000, 0.003},  {250000, 640, 360, 1000000, 1250, 2000000, 0.002},
      {125000, 320, 180, 500000, 0, 250000, 0.002},
  };
  for (const auto& s : segments) {
    note_size_and_resolution(stats, s.size, s.width, s.height);
    note_rtt(stats, s.rtt);
    note_delivery(stats, s.stall_ms, delivery_rate(s.size, s.delivery_us), s.bandwidth);
    count_segment(stats);
  }
  return stats;
}

TEST(Summary, PrintsEveryLineWithItsExactSpacing) {
  const std::string expected =
      "\nDownloaded 5 segments (2-second h265) totalling    1.59 MB\n"
      "Round Trip Time (RTT) min/avg/max:\t\t   0.001/0.002/0.003\n"
      "Delivery rate min/avg/max:\t\t           1000.000/3600.000/5000.000 KB/s\n"
      "Number of stalls/Total stall time:\t\t   2/1.500\n"
      "Representation level min/avg/max:\t\t   500.000/1300.000/2000.000 KB/s\n"
      "Resolution min/mode/max:\t\t\t   320x180/640x360/1280x720 \n";
  const auto lines = summary_lines(five_segments(), post_playback_order, "hev1.1.6.L93.B0", 2, false);
  // The blank line at the top is part of the first line and not an entry of its own.
  EXPECT_EQ(lines.size(), 6U);
  EXPECT_EQ(joined(lines), expected);
}

// The score line needs the extended flag and an accepted codec and resolution. The time-limit row
// keeps it although qoe_dropped is set, and adds just the warning.
TEST(Summary, WarningsAndTheScoreLineFollowTheP1203Flags) {
  struct {
    const char* name;
    bool codec_ok, resolution_ok, time_limit_exceeded, qoe_dropped, extended;
    std::string head;  // the lines before "Downloaded"
    bool score_line;
  } cases[] = {
      {"clean, extended", true, true, false, false, true, "", true},
      {"clean, not extended", true, true, false, false, false, "", false},
      {"codec dropped the scores", false, true, false, true, true, "\nWARNING: codec not compatible with P.1203\n", false},
      {"resolution", true, false, false, true, true,
       "\nWARNING: resolution has surpassed the maximum supported by P.1203\n", false},
      {"time limit keeps the score line", true, true, true, true, true,
       "Warning: the stream has exceeded the ITU P.1203 time limit (5 mins) QoE values will be dropped\n", true},
  };
  for (const auto& c : cases) {
    run_statistics stats = five_segments();
    stats.codec_ok = c.codec_ok;
    stats.resolution_ok = c.resolution_ok;
    stats.time_limit_exceeded = c.time_limit_exceeded;
    stats.qoe_dropped = c.qoe_dropped;
    stats.p1203_qoe = 4.25;
    const std::string text = joined(summary_lines(stats, post_playback_order, "avc1", 4, c.extended));
    // The newline before "Downloaded" belongs to that line, so without a warning it is found at
    // position 0 and the head is empty.
    EXPECT_EQ(text.substr(0, text.find("\nDownloaded")), c.head) << c.name;
    EXPECT_EQ(text.find("P.1203 Quality of Experience:\t\t\t   4.2500\n") != std::string::npos, c.score_line)
        << c.name;
  }
}

// With no segment there is nothing to divide by and no minimum was ever noted, so each figure has
// to be printed as 0.
TEST(Summary, OfZeroSegmentsPrintsZerosAndNoStartingValueOrNotANumber) {
  const std::string downloaded = "\nDownloaded 0 segments (4-second vp9) totalling    0.00 MB\n";
  const std::string figures =
      "Round Trip Time (RTT) min/avg/max:\t\t   0.000/0.000/0.000\n"
      "Delivery rate min/avg/max:\t\t           0.000/0.000/0.000 KB/s\n"
      "Number of stalls/Total stall time:\t\t   0/0.000\n"
      "Representation level min/avg/max:\t\t   0.000/0.000/0.000 KB/s\n"
      "Resolution min/mode/max:\t\t\t   0x0/0x0/0x0 \n";
  struct {
    const char* name;
    bool extended;
    std::string text;
  } cases[] = {
      {"normal", false, downloaded + figures},
      {"extended", true, downloaded + "P.1203 Quality of Experience:\t\t\t   0.0000\n" + figures},
  };
  for (const auto& c : cases) {
    // Wrapping both orders in spans gives them one type, which the loop's list needs.
    for (const auto order : {std::span<const std::int64_t>(in_loop_order), std::span<const std::int64_t>(post_playback_order)}) {
      EXPECT_EQ(joined(summary_lines(run_statistics{}, order, "vp09.00.10.08", 4, c.extended)), c.text) << c.name;
    }
  }
}

// The first letters decide, so avc3 is h264 and vp8 is shown as vp9. A codec that matches nothing
// falls to av1, which here includes hvc1, unlike in record_codec.
TEST(Summary, CodecNames) {
  struct {
    const char* codecs;
    const char* name;
  } cases[] = {{"avc3.4d401f", "h264"}, {"hev1", "h265"}, {"hvc1", "av1"}, {"vp8", "vp9"}, {"av01", "av1"}, {"", "av1"}};
  for (const auto& c : cases) EXPECT_EQ(summary_codec_name(c.codecs), c.name) << c.codecs;
}

// Runs in a temporary working directory that holds the run directory.
class SummaryFile : public ::testing::Test {
 protected:
  // The run directory is not made here, because one of the tests needs it to be absent.
  void SetUp() override {
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
  }
  void TearDown() override { std::filesystem::current_path(previous_); }

  // A file that cannot be opened reads as an empty string.
  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  testing::temp_dir dir_;
  std::filesystem::path previous_;
};

TEST_F(SummaryFile, ScreenAndFileGetTheSameTextAndTheFileIsAppended) {
  std::filesystem::create_directory(run_dir());
  const run_statistics stats = five_segments();
  std::string screen;
  {
    output::capture capture;
    print_summary(stats, post_playback_order, "avc1", 2, false);
    print_summary(stats, post_playback_order, "avc1", 2, false);
    screen = capture.text();
  }
  const std::string once = joined(summary_lines(stats, post_playback_order, "avc1", 2, false));
  EXPECT_EQ(screen, once + once);
  EXPECT_EQ(read(run_dir() + "/summary.log"), once + once);
  const auto perms = std::filesystem::status(run_dir() + "/summary.log").permissions();
  // umask can be read only by setting it, so it is set to 0 and put back at once. With a mask of
  // 022 the file must have mode 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(static_cast<unsigned>(perms), 0666U & ~mask);
}

// The log has to be opened before anything is printed, so a missing directory leaves the screen
// empty and the failure names the path.
TEST_F(SummaryFile, WithoutTheRunDirectoryFailsBeforePrinting) {
  output::capture capture;
  try {
    print_summary(run_statistics{}, post_playback_order, "avc1", 2, false);
    FAIL() << "no failure";
  } catch (const failure& e) {
    EXPECT_EQ(std::string(e.what()), run_dir() + "/summary.log: No such file or directory");
  }
  EXPECT_EQ(capture.text(), "");
}

}  // namespace
}  // namespace kelvo::playback
