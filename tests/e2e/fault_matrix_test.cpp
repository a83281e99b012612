// Faults of the server, the connection and the file system, each against the built program:
// what it prints, how it ends and what it leaves in the run directory. The scripted server
// plays the faults nginx cannot produce; nginx serves the rest.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/listeners.hpp"
#include "support/nginx.hpp"
#include "support/run_kelvo.hpp"
#include "support/sample.hpp"
#include "support/scripted_server.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Segments of 2 s at one level, named seg-N.m4s next to the MPD.
std::string mpd_of(int segments) {
  return "<?xml version=\"1.0\"?>\n<MPD mediaPresentationDuration=\"PT" + std::to_string(2 * segments) +
         "S\"><Period><AdaptationSet>"
         "<Representation bandwidth=\"100000\" width=\"320\" height=\"180\" codecs=\"avc1.42c00d\" frameRate=\"24\">"
         "<SegmentTemplate timescale=\"1\" duration=\"2\" startNumber=\"1\" media=\"seg-$Number$.m4s\"/>"
         "</Representation></AdaptationSet></Period></MPD>\n";
}
const std::string mpd = mpd_of(2);

std::string response(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A connection that answers one request and closes: the RTT probes.
script answer_once(const std::string& body) {
  return {step::await_request(), step::send(response(body)), step::close()};
}

// What a run must end with and leave behind.
struct expected_run {
  int status;
  std::size_t segment_lines;
  // The text after the last segment line (all of the output when there is no header), or,
  // with `summary`, the first line of the summary that follows the segment lines.
  std::string report;
  bool summary = false;                                    // summary.log holds the printed summary
  std::vector<std::pair<std::string, std::string>> files;  // run-directory files and their content
  std::vector<std::string> absent;                         // run-directory files that must not exist
};

void expect_run(const program_run& run, const fs::path& work, const expected_run& want, const std::string& what) {
  ASSERT_FALSE(run.timed_out) << what << "\n" << run.out;
  EXPECT_EQ(run.status, want.status) << what << "\n" << run.out << run.err;
  EXPECT_EQ(run.err, "") << what;
  const play_output out = split_play_output(run.out);
  EXPECT_EQ(out.lines.size(), want.segment_lines) << what << "\n" << run.out;
  const auto dirs = run_directories(work);
  ASSERT_EQ(dirs.size(), 1U) << what;
  const fs::path& dir = dirs.front();
  EXPECT_TRUE(fs::exists(dir / "temp.tmp")) << what;
  if (want.summary) {
    EXPECT_EQ(out.after.substr(0, out.after.find('\n', 1) + 1), want.report) << what << "\n" << run.out;
    EXPECT_EQ(read_file(dir / "summary.log"), out.after) << what;
  } else {
    EXPECT_EQ(out.after, want.report) << what << "\n" << run.out;
    EXPECT_FALSE(fs::exists(dir / "summary.log")) << what;
  }
  for (const auto& [name, content] : want.files) {
    EXPECT_TRUE(fs::exists(dir / name)) << what << ": " << name;
    EXPECT_EQ(read_file(dir / name), content) << what << ": " << name;
  }
  for (const std::string& name : want.absent) EXPECT_FALSE(fs::exists(dir / name)) << what << ": " << name;
}

// The report of a failure, laid out as the program renders it: on one line when it fits in
// 80 columns. `message` is written as it appears between the quotes.
std::string failure_text(const std::string& message) {
  const std::string line = "(Failure \"" + message + "\")";
  return line.size() <= 80 ? line + "\n" : "(Failure\n  \"" + message + "\")\n";
}

TEST(FaultMatrix, ScriptedServerFaults) {
  const std::string forty(40, 'x');
  const std::string head_of_100 = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
  const struct {
    const char* fault;
    std::vector<script> scripts;
    expected_run want;
  } cases[] = {
      {"the server closes in the middle of a segment's body",
       {{step::await_request(), step::send(response(mpd)), step::await_request(), step::send(head_of_100 + forty),
         step::close()}},
       {1, 0,
        failure_text("Segment 1 was cut short: the server closed the connection after 40 of the 100 bytes "
                     "its Content-Length announced"),
        false, {{"seg-1.m4s", forty}}, {"seg-2.m4s"}}},
      {"the server closes in the middle of a chunked body",
       {{step::await_request(), step::send(response(mpd)), step::await_request(),
         step::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"), step::close()}},
       {1, 0,
        failure_text("Segment 1 was cut short: the server closed the connection after 5 bytes, before the end "
                     "of its chunked body"),
        false, {{"seg-1.m4s", "hello"}}, {"seg-2.m4s"}}},
      {"the server resets the connection in the middle of a segment's body",
       {{step::await_request(), step::send(response(mpd)), step::await_request(), step::send(head_of_100 + forty),
         step::pause(200ms), step::reset()}},
       {1, 0, failure_text("Error while reading the response body: Connection reset by peer"), false,
        {{"seg-1.m4s", forty}}, {"seg-2.m4s"}}},
      {"the server resets the connection before a segment's head: one reconnect",
       {{step::await_request(), step::send(response(mpd)), step::await_request(), step::reset()},
        {step::await_request(), step::send(response("first")), step::await_request(), step::send(response("second"))},
        answer_once("first"),
        answer_once("second")},
       {0, 2, "\nDownloaded 2 segments (2-second h264) totalling    0.00 MB\n", true,
        {{"seg-1.m4s", "first"}, {"seg-2.m4s", "second"}}, {"seg-3.m4s"}}},
      {"the server resets the connection before the head of the retry too",
       {{step::await_request(), step::send(response(mpd)), step::await_request(), step::reset()},
        {step::await_request(), step::reset()}},
       {1, 0, failure_text("The second disconnect in a raw"), false, {}, {"seg-1.m4s"}}},
      {"the server resets the connection of the MPD request",
       {{step::await_request(), step::reset()}},
       {1, 0, failure_text("Connection closed by remote host"), false, {}, {"seg-1.m4s"}}},
      {"a garbage status line for the MPD",
       {{step::await_request(), step::send("SSH-2.0-OpenSSH_9.2p1\r\n")}},
       {1, 0, failure_text("Malformed response first line: SSH-2.0-OpenSSH_9.2p1"), false, {}, {"seg-1.m4s"}}},
      {"a garbage status line for a segment",
       {{step::await_request(), step::send(response(mpd)), step::await_request(), step::send("HTTP/2 200\r\n\r\n")}},
       {1, 0, failure_text("Malformed response version: HTTP/2"), false, {}, {"seg-1.m4s"}}},
      {"binary garbage and the end of the stream for a segment",
       {{step::await_request(), step::send(response(mpd)), step::await_request(), step::send("\x89PNG\x1a"),
         step::close()}},
       {1, 0, failure_text("Malformed response first line: \x89PNG\\026"), false, {}, {"seg-1.m4s"}}},
      {"a status line that never ends",
       {{step::await_request(), step::send(response(mpd)), step::await_request(), step::send(std::string(70000, 'A'))}},
       {1, 0, failure_text("Response head too long: more than 65536 bytes"), false, {}, {"seg-1.m4s"}}},
      {"a Content-Length beyond 64 bits",
       {{step::await_request(), step::send(response(mpd)), step::await_request(),
         step::send("HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n")}},
       {1, 0, failure_text("Malformed response head: bad Content-Length"), false, {}, {"seg-1.m4s"}}},
      {"the RTT probe's connection closed before its head",
       {{step::await_request(), step::send(response(mpd)), step::await_request(), step::send(response("first"))},
        {step::await_request(), step::close()}},
       {1, 0, failure_text("Connection closed by remote host"), false, {{"seg-1.m4s", "first"}}, {"seg-2.m4s"}}},
  };
  for (const auto& c : cases) {
    scripted_server server(c.scripts);
    temp_dir work;
    const program_run run = run_kelvo({"play", server.url("/a.mpd")}, work.path(), 30s);
    expect_run(run, work.path(), c.want, c.fault);
  }
}

// The size column and the rates of a segment of 0 bytes.
TEST(FaultMatrix, ASegmentOfZeroBytesFromNginxIsMeasuredAsZero) {
  temp_dir root;
  const sample s = make_sample(root.path() / "www", {{100000, 320, 180, "avc1.42c00d", 24}}, 3, 2);
  for (int n = 1; n <= 3; ++n) fs::resize_file(s.segment_file(100000, n), 0);
  nginx server(root.path() / "www");
  temp_dir work;
  const program_run run = run_kelvo({"play", server.url("/" + s.mpd_name)}, work.path(), 30s);
  expect_run(run, work.path(),
             {0, 3, "\nDownloaded 3 segments (2-second h264) totalling    0.00 MB\n", true,
              {{"seg-1.m4s", ""}, {"seg-2.m4s", ""}, {"seg-3.m4s", ""}}, {"seg-4.m4s"}},
             "empty segments");
  for (const std::string& line : split_play_output(run.out).lines) {
    const auto f = fields(line);
    ASSERT_EQ(f.size(), 10U) << line;
    EXPECT_EQ(f[5], "0") << line;  // delivery rate
    EXPECT_EQ(f[6], "0") << line;  // actual rate
    EXPECT_EQ(f[7], "0") << line;  // size
  }
}

// Status codes are not examined: every segment's 404 page is stored and measured as the segment.
TEST(FaultMatrix, EverySegmentAnsweredWithA404PageIsStoredAndMeasured) {
  temp_dir root;
  const sample s = make_sample(root.path() / "www", {{100000, 320, 180, "avc1.42c00d", 24}}, 3, 2);
  for (int n = 1; n <= 3; ++n) fs::remove(s.segment_file(100000, n));
  nginx server(root.path() / "www");
  temp_dir work;
  const program_run run = run_kelvo({"play", server.url("/" + s.mpd_name)}, work.path(), 30s);
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.status, 0) << run.out;
  const play_output out = split_play_output(run.out);
  ASSERT_EQ(out.lines.size(), 3U) << run.out;
  const fs::path dir = run_directories(work.path()).at(0);
  for (int n = 1; n <= 3; ++n) {
    const std::string page = read_file(dir / ("seg-" + std::to_string(n) + ".m4s"));
    EXPECT_NE(page.find("404 Not Found"), std::string::npos) << page;
    EXPECT_EQ(fields(out.lines[static_cast<std::size_t>(n - 1)])[7], std::to_string(page.size()));
  }
  EXPECT_EQ(read_file(dir / "summary.log"), out.after);
  for (const auto& entry : server.access_log()) {
    if (entry.request.find(".m4s") != std::string::npos) {
      EXPECT_EQ(entry.status, 404) << entry.request;
    }
  }
}

// Several megabytes that are no MPD: the first MPD check, and nothing is requested after it.
TEST(FaultMatrix, AnMpdOfSeveralMegabytesOfGarbage) {
  temp_dir root;
  fs::create_directories(root.path() / "www");
  std::mt19937_64 random(7);
  std::string garbage(6 << 20, '\0');
  for (char& c : garbage) c = static_cast<char>(random());
  std::string nested;
  for (int i = 0; i < 1000000; ++i) nested += "<a>";
  for (int i = 0; i < 1000000; ++i) nested += "</a>";
  const struct {
    const char* what;
    std::string text;
    std::string line;
  } cases[] = {
      {"random bytes", garbage,
       "Error: No MPD file was found at the location you specified. Check if it has been moved or is unavailable "
       "and check that it consists of valid XML.\n"},
      {"a million nested elements", nested, "Error: The codec you specified was not found in this mpd file\n"},
  };
  nginx server(root.path() / "www");
  for (const auto& c : cases) {
    std::ofstream(root.path() / "www" / "a.mpd", std::ios::binary | std::ios::trunc) << c.text;
    temp_dir work;
    const program_run run = run_kelvo({"play", server.url("/a.mpd")}, work.path(), 60s);
    expect_run(run, work.path(), {1, 0, c.line, false, {}, {"seg-1.m4s"}}, c.what);
  }
  for (const auto& entry : server.access_log()) EXPECT_EQ(entry.request, "GET /a.mpd HTTP/1.1");
}

// Segment sizes at and beyond the 64-bit limit, in the local file and in the served one: the
// run ends before its header, with the line and level at fault.
TEST(FaultMatrix, ASegmentListWithASizeOf2To63) {
  temp_dir root;
  const std::vector<sample_level> levels = {{100000, 320, 180, "avc1.42c00d", 24},
                                            {200000, 640, 360, "avc1.4d401e", 24}};
  const sample s = make_sample(root.path() / "www", levels, 2, 2, true);
  nginx server(root.path() / "www");
  const std::string beyond = "Segment list line 2: \\\"9223372036854775808\\\" is not a 64-bit whole number";
  const std::string sum = "Segment sizes of level 1: their sum does not fit in 64 bits";
  const struct {
    const char* source;
    std::string sizes;  // of both segments, at both levels
    std::string message;
  } cases[] = {
      {"local", "9223372036854775808\n100\n", beyond},
      {"remote", "9223372036854775808\n100\n", beyond},
      {"local", "9223372036854775807\n100\n", sum},
      {"remote", "4611686018427387904\n4611686018427387904\n", sum},
  };
  for (const auto& c : cases) {
    const std::string list = "1 2\n" + c.sizes + "2 2\n" + c.sizes;
    temp_dir work;
    const fs::path dir = std::string(c.source) == "local" ? work.path() : root.path() / "www";
    std::ofstream(dir / ("segmentlist_" + s.mpd_name + ".txt"), std::ios::trunc) << list;
    for (const char* adapt : {"bba-1", "arbiter"}) {
      const program_run run = run_kelvo(
          {"play", server.url("/" + s.mpd_name), "-adapt", adapt, "-segmentlist", c.source}, work.path(), 30s);
      expect_run(run, work.path(), {1, 0, failure_text(c.message), false, {}, {"seg-1.m4s"}},
                 std::string(c.source) + " " + adapt + ": " + c.sizes);
      for (const auto& d : run_directories(work.path())) fs::remove_all(d);
    }
  }
}

// A listener that never completes a connection: the set-up gives up after its 10 s limit.
TEST(FaultMatrix, TheConnectTimeOutEndsTheRunWithItsOwnLine) {
  full_listener listener;
  temp_dir work;
  const std::string url = "http://" + listener.address() + "/a.mpd";
  const auto start = std::chrono::steady_clock::now();
  const program_run run = run_kelvo({"play", url}, work.path(), 40s);
  const auto took = std::chrono::steady_clock::now() - start;
  expect_run(run, work.path(),
             {1, 0, "Connection attempt timeout (10 sec default) to " + url + "\n", false, {}, {"seg-1.m4s"}},
             "time-out");
  EXPECT_GE(took, 9s);
}

// The server goes away between two segments: the reconnect is refused and the run ends; the
// first segment stays.
TEST(FaultMatrix, AServerThatStopsBetweenSegments) {
  // -maxbuf 2 with 2-s segments: after segment 1 the buffer is full for two seconds of 100 ms
  // waits, in which the server goes.
  auto server = std::make_unique<scripted_server>(std::vector<script>{
      {step::await_request(), step::send(response(mpd)), step::await_request(), step::send(response("first")),
       step::close()},
      {step::await_request(), step::send(response("first"))},  // the probe, closed by the client
  });
  const std::string url = server->url("/a.mpd");
  const std::string address = "127.0.0.1:" + std::to_string(server->port());
  temp_dir work;
  auto run = std::async(std::launch::async,
                        [&] { return run_kelvo({"play", url, "-maxbuf", "2"}, work.path(), 30s); });
  ASSERT_TRUE(server->wait_closed_by_client(1, 10s));
  server.reset();
  expect_run(run.get(), work.path(), {1, 1, failure_text("Connection refused: " + address), false,
                                      {{"seg-1.m4s", "first"}}, {"seg-2.m4s"}},
             "server stopped");
}

// Waits until the file exists; false after the limit.
bool wait_for_file(const std::function<fs::path()>& path, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const fs::path p = path();
    if (!p.empty() && fs::exists(p)) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

fs::path only_run_dir(const fs::path& work) {
  const auto dirs = run_directories(work);
  return dirs.size() == 1 ? dirs.front() : fs::path();
}

// The run directory removed while a segment's body arrives: the segment is written to the
// file already open, and the run ends at the score file "temp.tmp", which cannot be opened.
TEST(FaultMatrix, TheRunDirectoryRemovedDuringASegment) {
  scripted_server server({
      {step::await_request(), step::send(response(mpd)), step::await_request(),
       step::send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nfirst"), step::pause(1500ms), step::send("-half")},
  });
  temp_dir work;
  auto run = std::async(std::launch::async,
                        [&] { return run_kelvo({"play", server.url("/a.mpd")}, work.path(), 30s); });
  ASSERT_TRUE(wait_for_file([&] { return only_run_dir(work.path()) / "seg-1.m4s"; }, 10s));
  const fs::path dir = only_run_dir(work.path());
  fs::remove_all(dir);
  const program_run result = run.get();
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.status, 1);
  const play_output out = split_play_output(result.out);
  EXPECT_TRUE(out.lines.empty()) << result.out;
  EXPECT_EQ(out.after, failure_text("./" + dir.filename().string() + "/temp.tmp: No such file or directory"));
  EXPECT_TRUE(run_directories(work.path()).empty());
}

// The run directory removed after the last segment's file: "summary.log" cannot be opened,
// so the run ends before any summary line.
TEST(FaultMatrix, TheRunDirectoryRemovedBeforeTheSummary) {
  scripted_server server({
      {step::await_request(), step::send(response(mpd_of(1))), step::await_request(), step::send(response("only"))},
      {step::await_request(), step::pause(1500ms), step::send(response("only")), step::close()},
  });
  temp_dir work;
  auto run = std::async(std::launch::async,
                        [&] { return run_kelvo({"play", server.url("/a.mpd")}, work.path(), 30s); });
  ASSERT_TRUE(server.wait_accepted(2, 10s));  // the probe of segment 1, after its file
  const fs::path dir = only_run_dir(work.path());
  ASSERT_FALSE(dir.empty());
  fs::remove_all(dir);
  const program_run result = run.get();
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.status, 1);
  const play_output out = split_play_output(result.out);
  EXPECT_EQ(out.lines.size(), 1U) << result.out;
  EXPECT_EQ(out.after, failure_text("./" + dir.filename().string() + "/summary.log: No such file or directory"));
}

// A file-size limit reached while a segment is written: the run ends with the system's reason,
// and the file holds the bytes up to the limit.
TEST(FaultMatrix, AFileSizeLimitWhileASegmentIsWritten) {
  temp_dir root;
  const sample s = make_sample(root.path() / "www", {{100000, 320, 180, "avc1.42c00d", 24}}, 3, 2, true);
  nginx server(root.path() / "www");
  temp_dir work;
  const program_run run = run_kelvo({"play", server.url("/" + s.mpd_name)}, work.path(), 30s, 4096);
  const fs::path dir = only_run_dir(work.path());
  ASSERT_FALSE(dir.empty());
  const std::string first = read_file(s.segment_file(100000, 1));
  ASSERT_GT(first.size(), 4096U);
  expect_run(run, work.path(),
             {1, 0, failure_text("Cannot write ./" + dir.filename().string() + "/seg-1.m4s: File too large"), false,
              {{"seg-1.m4s", first.substr(0, 4096)}}, {"seg-2.m4s"}},
             "file-size limit");
}

}  // namespace
}  // namespace kelvo::testing
