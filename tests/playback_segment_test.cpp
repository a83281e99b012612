/*
 * Checks the arithmetic and the header rules applied to one segment, without any network. The
 * buffer model takes the buffer before a download and yields what remains after it, any stall, and
 * the initial buffer to hand to the next call; the wait functions then lower a buffer that is too
 * full in rounds of 0.1 s. The remaining tests cover the size a response announces, the message
 * when the body received does not agree with it, and the codec name written to the record.
 */
#include "playback/segment.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvo::playback {
namespace {

// Playing starts once the buffer is above the initial buffer. Row 2 has 2.0, which is not above 2,
// so a 9 s download drains nothing and 2 + 2 = 4 is passed on. Row 3 has 4.0, so playing starts
// and 4 - 1.5 = 2.5 remains. Row 4 needs 5.75 s with 4.5 in the buffer: it runs empty and stalls
// for 1250 ms.
TEST(BufferModel, FollowsTheWorkedExample) {
  // T = 2, -initb 2; each row: buffer before, download time, expected step, buffer passed on.
  struct {
    double buffer;
    double download_time;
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
    // The returned value must be carried on. It drops to 0 when playing starts, so a later buffer
    // of 2.0 counts as playing and is not held back by the initial buffer again.
    initial = step.next_initial_buffer;
  }
}

// Both limits are strict: a buffer of 0 with an initial buffer of 0 is not yet playing, and a
// download that takes exactly as long as the buffer lasts empties it without a stall.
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

TEST(IsBufferFull, IsAStrictComparisonWithMaxMinusOneSegment) {
  EXPECT_FALSE(is_buffer_full(56.0, 60.0, 4));
  EXPECT_TRUE(is_buffer_full(56.000001, 60.0, 4));
  // The limit here is 2 - 4 = -2, so even an empty buffer counts as full. Waiting on this answer
  // alone would never end, which is why buffer_after_wait_round also stops at an empty buffer.
  EXPECT_TRUE(is_buffer_full(0.0, 2.0, 4));
  // Twenty waits of 0.1 from 58.0 end just below 56.0.
  double buffer = 58.0;
  int waits = 0;
  while (is_buffer_full(buffer, 60.0, 4)) {
    buffer -= 0.1;
    ++waits;
  }
  EXPECT_EQ(waits, 20);
  // The comparison is exact on purpose. 0.1 has no exact binary form, so repeated subtraction ends
  // slightly below 56; a different way of computing it could change the result and the number of
  // rounds.
  EXPECT_EQ(buffer, 55.99999999999997);
}

// Each call gives the buffer after one more round, or nothing when no wait is due. A round that
// would pass zero stops at 0, so 0.05 takes one round. From 5.0, fifty subtractions of 0.1 leave a
// tiny positive rest, and round 51 removes it; from 1.0 the same happens in round 11.
TEST(BufferFullWait, EndsWhenTheBufferIsNoLongerFullOrIsEmpty) {
  struct {
    const char* name;
    double buffer;
    double max_buffer;
    std::int64_t segment_duration;
    int rounds;
    double after;
  } cases[] = {
      {"segments that fit: twenty rounds as before", 58.0, 60.0, 4, 20, 55.99999999999997},
      {"not full", 56.0, 60.0, 4, 0, 56.0},
      {"a 70 s segment, 60 s at most: no round before segment 1", 0.0, 60.0, 70, 0, 0.0},
      {"a 70 s segment, 60 s at most: down to empty", 70.0, 60.0, 70, 700, 0.0},
      {"5 s segments, 3 s at most: no round before segment 1", 0.0, 3.0, 5, 0, 0.0},
      {"5 s segments, 3 s at most: down to empty", 5.0, 3.0, 5, 51, 0.0},
      {"a maximum of one segment: the last round stops at 0", 2.0, 2.0, 2, 20, 0.0},
      {"less than a round left", 0.05, 2.0, 2, 1, 0.0},
      {"a maximum of 0", 1.0, 0.0, 1, 11, 0.0},
      {"a segment of 2^62 s: no round before segment 1", 0.0, 60.0, std::int64_t{1} << 62, 0, 0.0},
  };
  for (const auto& c : cases) {
    double buffer = c.buffer;
    int rounds = 0;
    while (const auto next = buffer_after_wait_round(buffer, c.max_buffer, c.segment_duration)) {
      ASSERT_GE(*next, 0.0) << c.name << " after round " << rounds;
      buffer = *next;
      // Ends the test if the wait never finishes, instead of letting it hang.
      ASSERT_LE(++rounds, 10000) << c.name;
    }
    EXPECT_EQ(rounds, c.rounds) << c.name;
    EXPECT_EQ(buffer, c.after) << c.name;
  }
}

// Content-Length decides whenever it is present, even if it cannot be read. A range counts both
// its ends, so 100-199 is 199 - 100 + 1 = 100 bytes. It is used only if it starts no later than it
// ends, ends below the total and has a numeric total.
TEST(AnnouncedSize, ComesFromContentLengthOrContentRange) {
  const announced_size length{0, "Content-Length"};
  const announced_size range{0, "Content-Range"};
  // Takes just the header name from length or range above; their size of 0 is replaced by the
  // bytes given.
  const auto of = [](announced_size by, std::int64_t bytes) { return std::optional(announced_size{bytes, by.header}); };
  struct {
    std::optional<std::string> length;
    std::optional<std::string> range;
    std::optional<announced_size> announced;
  } cases[] = {
      {"1000", std::nullopt, of(length, 1000)},
      {"0", "bytes 0-999/5000", of(length, 0)},
      {"12abc", "bytes 0-999/5000", std::nullopt},  // an unreadable length does not fall back to the range
      {"-5", std::nullopt, std::nullopt},           // never a negative size
      {"+5", std::nullopt, of(length, 5)},
      {std::nullopt, "bytes 0-999/5000", of(range, 1000)},
      {std::nullopt, "bytes 100-199/200", of(range, 100)},
      {std::nullopt, "bytes 0-5000/5000", std::nullopt},  // end not below total
      {std::nullopt, "bytes 0-0/1", of(range, 1)},
      {std::nullopt, "bytes  5-9/10 trailing", of(range, 5)},
      {std::nullopt, "bytes -1-9/10", std::nullopt},
      {std::nullopt, "bytes 9-5/10", std::nullopt},  // ends before it starts: never a negative size
      {std::nullopt, "bytes 0--5/10", std::nullopt},
      {std::nullopt, "bytes 5-5/10", of(range, 1)},
      {std::nullopt, "bytes 0-9/*", std::nullopt},
      {std::nullopt, "items 0-9/10", std::nullopt},
      {std::nullopt, "bytes 0-9", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    http::response_header<> head;
    if (c.length) head.set(http::field::content_length, *c.length);
    // Header names are compared without regard to case, so this odd spelling must still be found.
    if (c.range) head.set("content-RANGE", *c.range);
    EXPECT_EQ(announced_size_of(head), c.announced)
        << "length " << c.length.value_or("-") << ", range " << c.range.value_or("-");
  }
}

// A chunked body closed early is reported as such even when a range is present. Otherwise the
// bytes received are compared with the announced size: fewer is a cut, more has a message of its
// own, and equal or nothing announced gives no text. A 204 is named separately, since it has no
// body whatever its headers say.
TEST(CutShortText, NamesWhatEndedTheBodyAndWhatAnnouncedItsSize) {
  const std::string cut = "Segment 3 was cut short: ";
  struct {
    const char* name;
    unsigned status;
    std::vector<std::pair<std::string, std::string>> fields;
    body_end end;
    std::int64_t received;
    std::optional<std::string> text;
  } cases[] = {
      {"a Content-Length body, complete", 200, {{"Content-Length", "100"}}, {false, 100}, 100, std::nullopt},
      {"a Content-Length body the server closed early", 200, {{"Content-Length", "100"}}, {true, 100}, 40,
       cut + "the server closed the connection after 40 of the 100 bytes its Content-Length announced"},
      {"a chunked body the server closed early", 200, {{"Transfer-Encoding", "chunked"}}, {true, {}, true}, 5,
       cut + "the server closed the connection after 5 bytes, before the end of its chunked body"},
      {"a chunked body with a range, closed early", 206,
       {{"Content-Range", "bytes 0-99/1000"}, {"Transfer-Encoding", "chunked"}}, {true, {}, true}, 5,
       cut + "the server closed the connection after 5 bytes, before the end of its chunked body"},
      {"an unreadable length on a chunked body closed early", 200,
       {{"Content-Length", "abc"}, {"Transfer-Encoding", "chunked"}}, {true, {}, true}, 5,
       cut + "the server closed the connection after 5 bytes, before the end of its chunked body"},
      {"a chunked body, nothing announced", 200, {{"Transfer-Encoding", "chunked"}}, {false, {}, true}, 1234, std::nullopt},
      {"a body until close, nothing announced", 200, {}, {false, {}}, 0, std::nullopt},
      {"a body until close, shorter than its range", 206, {{"Content-Range", "bytes 0-99/100"}}, {false, {}}, 10,
       cut + "the server closed the connection after 10 of the 100 bytes its Content-Range announced"},
      {"a body until close, all its range", 206, {{"Content-Range", "bytes 0-99/100"}}, {false, {}}, 100,
       std::nullopt},
      {"a body until close, longer than its range", 206, {{"Content-Range", "bytes 0-99/100"}}, {false, {}}, 101,
       "Segment 3 sent more than the 100 bytes its Content-Range announced"},
      {"a complete chunked body, longer than its range", 206,
       {{"Content-Range", "bytes 0-99/100"}, {"Transfer-Encoding", "chunked"}}, {false, {}, true}, 150,
       "Segment 3 sent more than the 100 bytes its Content-Range announced"},
      {"a body until close, shorter than a length the parser left", 200, {{"Content-Length", "+5"}},
       {false, {}}, 3, cut + "the server closed the connection after 3 of the 5 bytes its Content-Length announced"},
      {"an unreadable length does not fall back to the range", 206,
       {{"Content-Length", "abc"}, {"Content-Range", "bytes 0-99/100"}}, {false, {}}, 10, std::nullopt},
      {"a complete chunked body, shorter than its range", 206,
       {{"Content-Range", "bytes 0-99/100"}, {"Transfer-Encoding", "gzip, chunked"}}, {false, {}, true}, 10,
       cut + "its chunked body ended after 10 of the 100 bytes its Content-Range announced"},
      {"chunked not last: a body until close", 206,
       {{"Content-Range", "bytes 0-99/100"}, {"Transfer-Encoding", "chunked, gzip"}}, {false, {}}, 10,
       cut + "the server closed the connection after 10 of the 100 bytes its Content-Range announced"},
      {"a 204 with a length", 204, {{"Content-Length", "100"}}, {false, 0}, 0,
       cut + "a 204 response has no body, but its Content-Length announced 100 bytes"},
      {"a 204 with a range", 204, {{"Content-Range", "bytes 0-99/100"}}, {false, 0}, 0,
       cut + "a 204 response has no body, but its Content-Range announced 100 bytes"},
      {"a 204 with a length of 0", 204, {{"Content-Length", "0"}}, {false, 0}, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    http::response_header<> head;
    head.result(c.status);
    for (const auto& [name, value] : c.fields) head.insert(name, value);
    // The 3 is the segment number that appears in the expected texts.
    EXPECT_EQ(body_mismatch_text(3, head, c.end, c.received), c.text) << c.name;
  }
}

// Known families get a short name, and any other string is recorded whole, so hvc1 keeps its full
// text while hev1 becomes h265. Strings shorter than a family's prefix, such as "av", must be
// handled without reading past their end.
TEST(RecordCodec, TheFamilyOfTheFirstCharacters) {
  struct {
    const char* codecs;
    const char* record;
    bool avc;
  } cases[] = {
      {"avc1.64001f", "h264", true},
      {"hev1.1.6.L93.B0", "h265", false},
      {"hvc1.1.6.L93.B0", "hvc1.1.6.L93.B0", false},
      {"vp09.00.10.08", "vp9", false},
      {"av01.0.05M.08", "av01.0.05M.08", false},
      {"av1", "av1", false},
      {"av", "av", false},
      {"AVC1", "AVC1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(record_codec(c.codecs), c.record) << c.codecs;
    const representation::codec_family* family = representation::codec_family_of(c.codecs);
    EXPECT_EQ(family != nullptr && family->avc, c.avc) << c.codecs;
  }
}

}  // namespace
}  // namespace kelvo::playback
