/*
 * Runs the playback loop, and the single chunk request, against scripted HTTP servers and checks
 * what was requested, printed, stored and counted. A test builds a loop_state by hand, hands it to
 * playback under run_bounded, then compares the server's record, the captured screen and the run
 * directory. The statistics, the file counter and the working directory belong to the process and
 * outlive a test, so the fixture puts statistics and directory back, and counts are compared with
 * their value before the run.
 */
#include "playback/loop.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "failure.hpp"
#include "output.hpp"
#include "playback/runtime.hpp"
#include "playback/stats.hpp"
#include "support/scripted_server.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::playback {
namespace {

using testing::run_bounded;
using testing::scripted_server;
using testing::step;

// An empty exchange becomes the text "(closed)", so a test can compare it like a body; other
// failures leave as exceptions. The parameters are taken by value so that they live in the
// coroutine frame, where a reference to a caller's temporary could dangle after a suspension.
asio::awaitable<std::string> body_of(client::connection connection, std::string url) {
  auto exchange = co_await try_request_next_chunk(std::move(connection), std::move(url));
  if (!exchange) co_return "(closed)";
  co_return co_await client::read_all(exchange->body);
}

TEST(TryRequestNextChunk, TellsAClosedConnectionFromOtherFailures) {
  // The scripts are used in order: a complete answer, a close after the request with no byte sent,
  // and bytes that are no HTTP status line. The second alone may count as a closed connection,
  // although the third also ends in a close.
  scripted_server server({
      {step::await_request(), step::send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")},
      {step::await_request(), step::close()},
      {step::await_request(), step::send("NOT HTTP\r\n\r\n"), step::close()},
  });
  EXPECT_EQ(run_bounded(body_of(nullptr, server.url("/a"))), "ok");
  EXPECT_EQ(run_bounded(body_of(nullptr, server.url("/b"))), "(closed)");
  try {
    run_bounded(body_of(nullptr, server.url("/c")));
    ADD_FAILURE() << "no failure";
  } catch (const failure& e) {
    // rfind with position 0 can match at index 0 alone, so this tests the prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(std::string(e.what()).rfind("Malformed response", 0), 0U) << e.what();
  }
}

// The loop run for real on one segment, in a working directory with the run directory; the
// process's statistics are restored afterwards.
class OneSegment : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_stats_ = statistics();
    saved_dir_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    std::filesystem::create_directory(run_dir());
    // Opening the stream creates the empty file, so the run directory starts with exactly one
    // entry. It must come after the change of directory, or the file would land outside the
    // temporary one.
    std::ofstream(run_dir() + "/temp.tmp").flush();
  }
  // The working directory is left here, before dir_ is destroyed with the fixture. The assignment
  // covers the statistics object alone, so the accumulators of segm_result get a reset of their
  // own.
  void TearDown() override {
    std::filesystem::current_path(saved_dir_);
    statistics() = saved_stats_;
    segm_result::detail::reset_accumulators();
  }

  // One 2-second level whose template is `media`, played from the MPD folder `folder`.
  static loop_state one_segment(std::string folder, std::string media) {
    return segments_of(std::move(folder), std::move(media), 2, 1, 60.0);
  }

  // `count` segments of `duration` seconds at one level, with the maximum buffer given.
  static loop_state segments_of(std::string folder, std::string media, std::int64_t duration, std::int64_t count,
                                double max_buffer) {
    representation::representation level;
    level.width = 640;
    level.height = 360;
    level.bandwidth = 500000;
    level.media = representation::template_media{std::move(media)};
    level.codecs = "avc1.4d401e";
    level.segment_duration = duration;
    loop_state s;
    s.levels = std::make_shared<const representation::repr_table>(representation::repr_table{{1, level}});
    s.mpd_folder = std::move(folder);
    s.max_buffer = max_buffer;
    // Segments are numbered from 1, so the last index equals the count, and a count of 0 or below
    // leaves nothing to play.
    s.last_segment_index = count;
    s.segment_duration = duration;
    s.connection_url = s.mpd_folder + "a.mpd";
    s.persist = false;
    s.no_segs = 9999999999;
    return s;
  }

  static std::size_t files_in_run_dir() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(run_dir()), {}));
  }

 private:
  testing::temp_dir dir_;
  std::filesystem::path saved_dir_;
  run_statistics saved_stats_;
};

TEST_F(OneSegment, AnAbsoluteTemplateIsRequestedAsItStandsForTheSegmentAndTheProbe) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody";
  scripted_server mpd_host({});
  scripted_server cdn({{step::await_request(), step::send(ok)}, {step::await_request(), step::send(ok), step::close()}});
  // The template names another host than the MPD folder. With $Number$ replaced by 1 it must be
  // requested as /cdn/seg-1.m4s, and not be appended to /dir/.
  loop_state s = one_segment(mpd_host.url("/dir/"), cdn.url("/cdn/seg-$Number$.m4s"));
  {
    output::capture capture;
    run_bounded(playback(std::move(s)));
  }
  EXPECT_EQ(mpd_host.accepted(), 0U);
  EXPECT_EQ(cdn.received(0).rfind("GET /cdn/seg-1.m4s HTTP/1.1\r\n", 0), 0U) << cdn.received(0);
  EXPECT_EQ(cdn.received(1).rfind("GET /cdn/seg-1.m4s HTTP/1.1\r\n", 0), 0U) << cdn.received(1);
  // The stored name carries the file counter, not the segment number. Earlier tests in the same
  // process may have moved the counter, so it is read after the run instead of being written as a
  // fixed number.
  std::ifstream file(run_dir() + "/seg-" + std::to_string(segment_file_counter()) + ".m4s");
  std::string stored;
  std::getline(file, stored);
  EXPECT_EQ(stored, "body");
}

TEST_F(OneSegment, AnAnswerOutside2xxEndsTheRunBeforeASegmentFileIsMade) {
  struct {
    std::string head;
    std::string text;  // after "Segment 1: the server answered "
  } cases[] = {
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found", "404 Not Found"},
      {"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n", "503 Service Unavailable"},
      {"HTTP/1.1 301 Moved Permanently\r\nLocation: /b\r\nContent-Length: 0\r\n\r\n", "301 Moved Permanently"},
      {"HTTP/1.1 299 \r\nContent-Length: 0\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    scripted_server server({{step::await_request(), step::send(c.head), step::close()}}, true);
    // Both values are read again for each case, since a run that succeeds stores a file and moves
    // the counter.
    const std::size_t files_before = files_in_run_dir();
    const std::int64_t counter_before = segment_file_counter();
    std::string text = "(no failure)";
    try {
      output::capture capture;
      run_bounded(playback(one_segment(server.url("/dir/"), "seg-$Number$.m4s")));
    } catch (const failure& e) {
      text = e.what();
    }
    if (c.text.empty()) {
      // A 2xx is a segment like a 200.
      EXPECT_EQ(text, "(no failure)");
      continue;
    }
    EXPECT_EQ(text, "Segment 1: the server answered " + c.text + " for " + server.url("/dir/seg-1.m4s"));
    EXPECT_EQ(files_in_run_dir(), files_before) << c.text;
    EXPECT_EQ(segment_file_counter(), counter_before) << c.text;
    // A single connection also shows that the Location of the 301 is not followed.
    EXPECT_EQ(server.accepted(), 1U) << "no probe after a failed segment";
  }
}

TEST_F(OneSegment, ACountOf0OrBelowPlaysNoSegment) {
  // The lowest 64-bit value is included because subtracting from it would overflow.
  for (const std::int64_t count : {std::int64_t{0}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::min()}) {
    scripted_server server({});
    const std::int64_t done_before = statistics().segments_done;
    const std::int64_t counter_before = segment_file_counter();
    std::string screen;
    {
      output::capture capture;
      run_bounded(playback(segments_of(server.url("/dir/"), "seg-$Number$.m4s", 2, count, 60.0)));
      screen = capture.text();
    }
    EXPECT_EQ(screen, "") << count;
    EXPECT_EQ(server.accepted(), 0U) << count;
    EXPECT_EQ(statistics().segments_done, done_before) << count;
    EXPECT_EQ(segment_file_counter(), counter_before) << count;
    EXPECT_EQ(files_in_run_dir(), 1U) << count;  // temp.tmp alone
  }
}

// The Buff_Level column of each segment line printed.
std::vector<std::string> buffer_levels(const std::string& screen) {
  std::vector<std::string> levels;
  std::istringstream lines(screen);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::vector<std::string> fields{std::istream_iterator<std::string>(words), {}};
    // Fields are split at white space and Buff_Level is the ninth, index 8. Shorter lines have no
    // such field and are passed over.
    if (fields.size() > 8) levels.push_back(fields[8]);
  }
  return levels;
}

// A segment longer than the maximum buffer is requested at once with the empty buffer, and a
// later one after the buffer has run empty, never below: each Buff_Level is one segment.
TEST_F(OneSegment, TheBufferFullWaitNeverTakesTheBufferBelowZero) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody";
  struct {
    const char* name;
    std::int64_t duration;
    double max_buffer;
    std::int64_t segments;
    std::vector<std::string> levels;
  } cases[] = {
      {"a 70 s segment with the 60 s maximum", 70, 60.0, 1, {"70.000"}},
      {"5 s segments with -maxbuf 3", 5, 3.0, 1, {"5.000"}},
      {"1 s segments with -maxbuf 0: segment 2 after 1.1 s of waits", 1, 0.0, 2, {"1.000", "1.000"}},
  };
  // In the last case the buffer holds 1 s after segment 1, which is above 0 - 1, so the loop waits
  // in rounds of 0.1 s until the buffer is 0. Segment 2 then brings it back to 1.000; a buffer
  // that had gone below zero would show less.
  for (const auto& c : cases) {
    scripted_server server({{step::await_request(), step::send(ok), step::close()}}, true);
    std::string screen;
    {
      output::capture capture;
      run_bounded(playback(segments_of(server.url("/dir/"), "seg-$Number$.m4s", c.duration, c.segments, c.max_buffer)),
                  std::chrono::seconds(30));
      screen = capture.text();
    }
    EXPECT_EQ(buffer_levels(screen), c.levels) << c.name << "\n" << screen;
  }
}

}  // namespace
}  // namespace kelvo::playback
