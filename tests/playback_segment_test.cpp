/*
 * Checks the calculations behind one segment: buffer level and stall after a download, the test
 * for a full buffer, the size read from response headers, and the codec flags. No test here needs
 * a server or a file. The worked example runs its rows as a chain, where the initial-buffer value
 * from one step feeds the next; the other tables have independent rows.
 */
#include "playback/segment.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace kelvo::playback {
namespace {

TEST(BufferModel, FollowsTheWorkedExample) {
  // T = 2, -initb 2; each row: buffer before, download time, expected step, buffer passed on.
  struct {
    double buffer;
    double download_time;
    // The fields in order: next initial buffer, playing flag, seconds remaining, stall in
    // milliseconds. Row four: 4.5 - 5.75 is -1.25, so nothing remains, the stall is 1250 and the
    // buffer passed on is the new segment's 2.0.
    buffer_step expected;
    double passed_on;
  } cases[] = {
      {0.0, 0.3, {2.0, false, 0.0, 0}, 2.0},
      {2.0, 9.0, {2.0, false, 2.0, 0}, 4.0},
      {4.0, 1.5, {0.0, true, 2.5, 0}, 4.5},
      {4.5, 5.75, {0.0, true, 0.0, 1250}, 2.0},
  };
  double initial = 2.0;
  for (const auto& c : cases) {
    const buffer_step step = buffer_model(c.buffer, 2, initial, c.download_time);
    EXPECT_EQ(step, c.expected) << "buffer " << c.buffer << " download " << c.download_time;
    EXPECT_DOUBLE_EQ(2.0 + step.remaining_buffer, c.passed_on) << "buffer " << c.buffer;
    // From the third row on this is 0, so the initial-buffer wait is not applied again; the rows
    // must run in order.
    initial = step.next_initial_buffer;
  }
}

// A buffer equal to the initial value does not start playback: 0.0 against 0.0 here, 2.0 against
// 2.0 in the example above. While nothing plays, the download time takes nothing from the buffer.
TEST(BufferModel, EdgesOfPlayingAndStalling) {
  struct {
    const char* name;
    double buffer;
    double initial;
    double download_time;
    buffer_step expected;
  } cases[] = {
      {"initb 0, first segment: not playing", 0.0, 0.0, 3.0, {0.0, false, 0.0, 0}},
      {"initb 1, first segment: not playing", 0.0, 1.0, 3.0, {1.0, false, 0.0, 0}},
      {"initb 0, second segment drains", 2.0, 0.0, 0.5, {0.0, true, 1.5, 0}},
      {"download time equal to the buffer", 4.0, 0.0, 4.0, {0.0, true, 0.0, 0}},
      {"stall of 1.2506 s truncates to 1250 ms", 1.0, 0.0, 2.2506, {0.0, true, 0.0, 1250}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(buffer_model(c.buffer, 2, c.initial, c.download_time), c.expected) << c.name;
  }
}

// The limit is 60 - 4 = 56. With a maximum of 2 it is -2, so even an empty buffer counts as full.
TEST(IsBufferFull, IsAStrictComparisonWithMaxMinusOneSegment) {
  EXPECT_FALSE(is_buffer_full(56.0, 60.0, 4));
  EXPECT_TRUE(is_buffer_full(56.000001, 60.0, 4));
  EXPECT_TRUE(is_buffer_full(0.0, 2.0, 4));
  // Twenty waits of 0.1 from 58.0 end just below 56.0.
  double buffer = 58.0;
  int waits = 0;
  while (is_buffer_full(buffer, 60.0, 4)) {
    buffer -= 0.1;
    ++waits;
  }
  EXPECT_EQ(waits, 20);
  // The comparison is exact: the rounding error of repeated subtraction is part of the result, and
  // 58.0 - 20 * 0.1 would give 56.0.
  EXPECT_EQ(buffer, 55.99999999999997);
}

TEST(SegmentSize, ComesFromContentLengthOrContentRange) {
  struct {
    std::optional<std::string> length;
    // The size of a range is end - start + 1, so 100-199 gives 100; a range that does not parse,
    // or whose end is not below the total, gives 0.
    std::optional<std::string> range;
    std::int64_t size;
  } cases[] = {
      {"1000", std::nullopt, 1000},
      {"0", "bytes 0-999/5000", 0},
      {"12abc", "bytes 0-999/5000", 0},  // an unreadable length does not fall back to the range
      {"-5", std::nullopt, 0},           // never a negative size
      {"+5", std::nullopt, 5},
      {std::nullopt, "bytes 0-999/5000", 1000},
      {std::nullopt, "bytes 100-199/200", 100},
      {std::nullopt, "bytes 0-5000/5000", 0},  // end not below total
      {std::nullopt, "bytes 0-0/1", 1},
      {std::nullopt, "bytes  5-9/10 trailing", 5},
      {std::nullopt, "bytes -1-9/10", 0},
      {std::nullopt, "bytes 9-5/10", 0},   // ends before it starts: never a negative size
      {std::nullopt, "bytes 0--5/10", 0},
      {std::nullopt, "bytes 5-5/10", 1},
      {std::nullopt, "bytes 0-9/*", 0},
      {std::nullopt, "items 0-9/10", 0},
      {std::nullopt, "bytes 0-9", 0},
      {std::nullopt, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    http::response_header<> head;
    if (c.length) head.set(http::field::content_length, *c.length);
    // Header names compare without case, so this spelling must be found as well.
    if (c.range) head.set("content-RANGE", *c.range);
    EXPECT_EQ(segment_size_of(head), c.size)
        << "length " << c.length.value_or("-") << ", range " << c.range.value_or("-");
  }
}

// hvc1 and av01 set no flag, so record_codec gives their own string back; with a flag set it gives
// the short name.
TEST(CodecFlags, TestTheFirstCharacters) {
  struct {
    const char* codecs;
    codec_flags flags;
    const char* record;
  } cases[] = {
      {"avc1.64001f", {true, false, false, false}, "h264"},
      {"hev1.1.6.L93.B0", {false, true, false, false}, "h265"},
      {"hvc1.1.6.L93.B0", {false, false, false, false}, "hvc1.1.6.L93.B0"},
      {"vp09.00.10.08", {false, false, true, false}, "vp9"},
      {"av01.0.05M.08", {false, false, false, false}, "av01.0.05M.08"},
      {"av1", {false, false, false, true}, "av1"},
      {"av", {false, false, false, false}, "av"},
      {"AVC1", {false, false, false, false}, "AVC1"},
  };
  for (const auto& c : cases) {
    const codec_flags flags = codec_flags_of(c.codecs);
    EXPECT_EQ(flags.is_avc, c.flags.is_avc) << c.codecs;
    EXPECT_EQ(flags.is_hev, c.flags.is_hev) << c.codecs;
    EXPECT_EQ(flags.is_vp, c.flags.is_vp) << c.codecs;
    EXPECT_EQ(flags.is_av1, c.flags.is_av1) << c.codecs;
    EXPECT_EQ(record_codec(flags, c.codecs), c.record) << c.codecs;
  }
}

}  // namespace
}  // namespace kelvo::playback
