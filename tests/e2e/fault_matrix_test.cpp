// Faults of the server, the connection and the file system, each against the built program:
// what it prints, how it ends and what it leaves in the run directory. The scripted server
// plays the faults nginx cannot produce; nginx serves the rest.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <set>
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
  std::vector<std::string> sizes{};                        // the Byte_Size column, when given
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
  if (!want.sizes.empty()) {
    std::vector<std::string> sizes;
    for (const std::string& line : out.lines) sizes.push_back(fields(line).at(7));
    EXPECT_EQ(sizes, want.sizes) << what << "\n" << run.out;
  }
}

TEST(FaultMatrix, ScriptedServerFaults) {
  const std::string forty(40, 'x');
  const std::string head_of_100 = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
  const struct {
    const char* fault;
    std::vector<script> scripts;
    expected_run want;
    // The report, given the MPD URL's folder, where it names a URL.
    std::function<std::string(const std::string&)> report_at = nullptr;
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
       {1, 0, "", false, {{"seg-1.m4s", forty}}, {"seg-2.m4s"}},
       [](const std::string& base) {
         return failure_text("Error while reading the response body of " + base + "seg-1.m4s: Connection reset by peer");
       }},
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
      {"a list of identical Content-Length values on the kept connection",
       {{step::await_request(), step::send(response(mpd)), step::await_request(),
         step::send("HTTP/1.1 200 OK\r\nContent-Length: 5, 5\r\n\r\nfirst"), step::await_request(),
         step::send(response("second!"))},
        answer_once("first"),
        answer_once("second!")},
       {0, 2, "\nDownloaded 2 segments (2-second h264) totalling    0.00 MB\n", true,
        {{"seg-1.m4s", "first"}, {"seg-2.m4s", "second!"}}, {"seg-3.m4s"}, {"5", "7"}}},
      {"differing Content-Length values",
       {{step::await_request(), step::send(response(mpd)), step::await_request(),
         step::send("HTTP/1.1 200 OK\r\nContent-Length: 5, 6\r\n\r\nfirst"), step::close()}},
       {1, 0, failure_text("Malformed response head: differing Content-Length values"), false, {}, {"seg-1.m4s"}}},
      {"the RTT probe's connection closed before its head",
       {{step::await_request(), step::send(response(mpd)), step::await_request(), step::send(response("first"))},
        {step::await_request(), step::close()}},
       {1, 0, failure_text("Connection closed by remote host"), false, {{"seg-1.m4s", "first"}}, {"seg-2.m4s"}}},
  };
  for (const auto& c : cases) {
    scripted_server server(c.scripts);
    temp_dir work;
    const program_run run = run_kelvo({"play", server.url("/a.mpd")}, work.path(), 20s);
    expected_run want = c.want;
    if (c.report_at) want.report = c.report_at(server.url("/"));
    expect_run(run, work.path(), want, c.fault);
  }
}

std::string get_line(const std::string& path) { return "GET " + path + " HTTP/1.1"; }

// A run of `mpd` whose kept connection is replaced once on the way, as a table row.
struct four_connection_run {
  const char* fault;
  std::vector<std::string> flags;
  std::vector<script> scripts;
  std::vector<std::string> requests;  // the request lines, connection by connection in accept order
};

// The run completes with segments "first" and "second!", each with its own bytes and size,
// over four connections that received the requests listed.
void expect_complete_on_four_connections(const four_connection_run& c) {
  scripted_server server(c.scripts);
  temp_dir work;
  std::vector<std::string> args = {"play", server.url("/a.mpd")};
  args.insert(args.end(), c.flags.begin(), c.flags.end());
  const program_run run = run_kelvo(args, work.path(), 20s);
  expect_run(run, work.path(),
             {0, 2, "\nDownloaded 2 segments (2-second h264) totalling    0.00 MB\n", true,
              {{"seg-1.m4s", "first"}, {"seg-2.m4s", "second!"}}, {"seg-3.m4s"}, {"5", "7"}},
             c.fault);
  EXPECT_EQ(server.request_lines(), c.requests) << c.fault;
  EXPECT_EQ(server.accepted(), 4U) << c.fault;
}

// Bytes that answer no request on the kept connection are never taken for a response: the
// next request goes on a fresh connection in its place, with no failure and no reconnect of
// the segment's own, and every segment gets its own bytes and size.
TEST(FaultMatrix, BytesOutOfStepOnTheKeptConnectionAreNeverASegment) {
  const std::string stray = response("xyz");
  const std::vector<std::string> remote = {"-adapt", "bba-1", "-segmentlist", "remote"};
  const four_connection_run cases[] = {
      {"a stray response after segment 1's body",
       {},
       {{step::await_request(), step::send(response(mpd)), step::await_request(),
         step::send(response("first") + stray), step::await_request()},
        answer_once("first"),
        {step::await_request(), step::send(response("second!"))},
        answer_once("second!")},
       {get_line("/a.mpd"), get_line("/seg-1.m4s"), get_line("/seg-1.m4s"), get_line("/seg-2.m4s"),
        get_line("/seg-2.m4s")}},
      {"bytes that are no response after segment 1's body",
       {},
       {{step::await_request(), step::send(response(mpd)), step::await_request(),
         step::send(response("first") + "\r\n"), step::await_request()},
        answer_once("first"),
        {step::await_request(), step::send(response("second!"))},
        answer_once("second!")},
       {get_line("/a.mpd"), get_line("/seg-1.m4s"), get_line("/seg-1.m4s"), get_line("/seg-2.m4s"),
        get_line("/seg-2.m4s")}},
      {"a stray response after the MPD",
       {},
       {{step::await_request(), step::send(response(mpd) + stray), step::await_request()},
        {step::await_request(), step::send(response("first")), step::await_request(), step::send(response("second!"))},
        answer_once("first"),
        answer_once("second!")},
       {get_line("/a.mpd"), get_line("/seg-1.m4s"), get_line("/seg-2.m4s"), get_line("/seg-1.m4s"),
        get_line("/seg-2.m4s")}},
      {"a stray response after the remote segment list",
       remote,
       {{step::await_request(), step::send(response(mpd)), step::await_request(),
         step::send(response("1 2\n5\n7\n") + stray), step::await_request()},
        {step::await_request(), step::send(response("first")), step::await_request(), step::send(response("second!"))},
        answer_once("first"),
        answer_once("second!")},
       {get_line("/a.mpd"), get_line("/segmentlist_a.mpd.txt"), get_line("/seg-1.m4s"), get_line("/seg-2.m4s"),
        get_line("/seg-1.m4s"), get_line("/seg-2.m4s")}},
  };
  for (const auto& c : cases) expect_complete_on_four_connections(c);
}

// A response that ends the kept connection ("Connection: close", HTTP/1.0 without
// keep-alive) is the last on it, whether the server then closes or keeps its end open: the
// next request (a segment, the remote segment list) goes on a fresh connection in its place.
TEST(FaultMatrix, AResponseThatEndsTheKeptConnectionIsTheLastOnIt) {
  const auto closing = [](const std::string& body) {
    return "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
  };
  const std::vector<std::string> remote = {"-adapt", "bba-1", "-segmentlist", "remote"};
  const std::vector<std::string> segment_1_closes = {get_line("/a.mpd"), get_line("/seg-1.m4s"),
                                                     get_line("/seg-1.m4s"), get_line("/seg-2.m4s"),
                                                     get_line("/seg-2.m4s")};
  const four_connection_run cases[] = {
      {"Connection: close on segment 1, then the server closes",
       {},
       {{step::await_request(), step::send(response(mpd)), step::await_request(), step::send(closing("first")),
         step::close()},
        answer_once("first"),
        {step::await_request(), step::send(response("second!"))},
        answer_once("second!")},
       segment_1_closes},
      {"Connection: close on segment 1, the server's end left open",
       {},
       {{step::await_request(), step::send(response(mpd)), step::await_request(), step::send(closing("first"))},
        answer_once("first"),
        {step::await_request(), step::send(response("second!"))},
        answer_once("second!")},
       segment_1_closes},
      {"Connection: close on the MPD, then the server closes, before the remote segment list",
       remote,
       {{step::await_request(), step::send(closing(mpd)), step::close()},
        {step::await_request(), step::send(response("1 2\n5\n7\n")), step::await_request(),
         step::send(response("first")), step::await_request(), step::send(response("second!"))},
        answer_once("first"),
        answer_once("second!")},
       {get_line("/a.mpd"), get_line("/segmentlist_a.mpd.txt"), get_line("/seg-1.m4s"), get_line("/seg-2.m4s"),
        get_line("/seg-1.m4s"), get_line("/seg-2.m4s")}},
      {"an HTTP/1.0 MPD without keep-alive, the server's end left open",
       {},
       {{step::await_request(),
         step::send("HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(mpd.size()) + "\r\n\r\n" + mpd)},
        {step::await_request(), step::send(response("first")), step::await_request(), step::send(response("second!"))},
        answer_once("first"),
        answer_once("second!")},
       {get_line("/a.mpd"), get_line("/seg-1.m4s"), get_line("/seg-2.m4s"), get_line("/seg-1.m4s"),
        get_line("/seg-2.m4s")}},
  };
  for (const auto& c : cases) expect_complete_on_four_connections(c);
}

// nginx answering one request per connection ("Connection: close" on each): the MPD, the
// remote segment list and every segment each go on a connection of their own.
TEST(FaultMatrix, NginxEndingEachConnectionAfterOneRequest) {
  temp_dir root;
  const sample s = make_sample(root.path() / "www", {{100000, 320, 180, "avc1.42c00d", 24}}, 3, 2, true);
  std::string list = "1 3\n";
  std::vector<std::pair<std::string, std::string>> files;
  std::vector<std::string> sizes;
  for (int n = 1; n <= 3; ++n) {
    const std::string body = read_file(s.segment_file(100000, n));
    list += std::to_string(body.size()) + "\n";
    files.emplace_back("seg-" + std::to_string(n) + ".m4s", body);
    sizes.push_back(std::to_string(body.size()));
  }
  std::ofstream(root.path() / "www" / ("segmentlist_" + s.mpd_name + ".txt")) << list;
  nginx server(root.path() / "www", {"keepalive_requests 1;"});
  temp_dir work;
  const program_run run = run_kelvo(
      {"play", server.url("/" + s.mpd_name), "-adapt", "bba-1", "-segmentlist", "remote"}, work.path(), 30s);
  expect_run(run, work.path(),
             {0, 3, "\nDownloaded 3 segments (2-second h264) totalling    0.07 MB\n", true, files, {"seg-4.m4s"},
              sizes},
             "keepalive_requests 1");
  ASSERT_TRUE(server.wait_for_log(8));  // the MPD, the list, and each segment with its probe
  std::set<std::uint64_t> connections;
  for (const auto& entry : server.access_log()) {
    EXPECT_EQ(entry.connection_requests, 1U) << entry.request;
    EXPECT_EQ(entry.status, 200) << entry.request;
    connections.insert(entry.connection);
  }
  EXPECT_EQ(connections.size(), 8U);
}

// Several Content-Length fields on a HEAD answer all count: a number beyond 64 bits in any of
// them ends the size collection as a number it cannot read, in either order.
TEST(FaultMatrix, HeadAnswersWithSeveralContentLengthFields) {
  const std::string starting = "Starting of downloading headers for representation 1\n";
  const struct {
    const char* fields;
    std::string report;
  } cases[] = {
      {"Content-Length: 1000\r\nContent-Length: 99999999999999999999999", starting + "(Failure int_of_string)\n"},
      {"Content-Length: 99999999999999999999999\r\nContent-Length: 1000", starting + "(Failure int_of_string)\n"},
      {"Content-Length: 1000\r\nContent-Length: 2000",
       starting + failure_text("Malformed response head: differing Content-Length values")},
  };
  for (const auto& c : cases) {
    scripted_server server({{step::await_request(), step::send(response(mpd)), step::await_request()},
                            {step::await_request(),
                             step::send(std::string("HTTP/1.1 200 OK\r\n") + c.fields + "\r\n\r\n"), step::close()}});
    temp_dir work;
    const program_run run = run_kelvo({"play", server.url("/a.mpd"), "-adapt", "bba-1"}, work.path(), 20s);
    expect_run(run, work.path(), {1, 0, c.report, false, {}, {"seg-1.m4s"}}, c.fields);
  }
}

const std::string continue_100 = "HTTP/1.1 100 Continue\r\n\r\n";
const std::string early_hints_103 = "HTTP/1.1 103 Early Hints\r\nLink: </a>; rel=preload\r\n\r\n";

// The responses that get an interim response in front of them.
struct interim_at {
  bool mpd = false;
  bool list = false;      // the remote segment list
  bool heads = false;     // the HEAD answers of the size collection
  bool segments = false;
  bool probes = false;
};

// The server side of a run of `mpd` with segments "first" and "second!" (5 and 7 bytes): the
// MPD, the remote segment list (with `remote_list`) and the segments on connection 0 or,
// with `fresh`, each on a connection of its own; then the HEAD answers (with `heads`) and the
// probes on theirs. `interim` goes before the final responses that `at` names; a probe waits
// 300 ms between the two, so that its RTT shows which head it timed.
std::vector<script> interim_run(const std::string& interim, const interim_at& at, bool fresh, bool heads,
                                bool remote_list) {
  const auto with = [&](bool here, const std::string& final_response) {
    return (here ? interim : std::string()) + final_response;
  };
  const auto probe = [&](const std::string& body) {
    if (!at.probes) return answer_once(body);
    return script{step::await_request(), step::send(interim), step::pause(300ms), step::send(response(body)),
                  step::close()};
  };
  const std::string first = with(at.segments, response("first"));
  const std::string second = with(at.segments, response("second!"));
  if (fresh) {
    return {{step::await_request(), step::send(with(at.mpd, response(mpd))), step::close()},
            {step::await_request(), step::send(first), step::close()},
            probe("first"),
            {step::await_request(), step::send(second), step::close()},
            probe("second!")};
  }
  script kept = {step::await_request(), step::send(with(at.mpd, response(mpd)))};
  if (remote_list) {
    kept.insert(kept.end(), {step::await_request(), step::send(with(at.list, response("1 2\n5\n7\n")))});
  }
  kept.insert(kept.end(), {step::await_request(), step::send(first), step::await_request(), step::send(second)});
  std::vector<script> scripts{kept};
  if (heads) {
    for (const char* size : {"5", "7"}) {
      scripts.push_back({step::await_request(),
                         step::send(with(at.heads, "HTTP/1.1 200 OK\r\nContent-Length: " + std::string(size) + "\r\n\r\n")),
                         step::close()});
    }
  }
  scripts.push_back(probe("first"));
  scripts.push_back(probe("second!"));
  return scripts;
}

// Interim responses are read past to the final one wherever they come: every segment file
// holds its own segment's body and every size is its own.
TEST(FaultMatrix, InterimResponsesBeforeTheFinalResponse) {
  const struct {
    const char* place;
    std::vector<std::string> flags;
    interim_at at;
  } cases[] = {
      {"the MPD, every segment and every probe on the kept connection", {}, {true, false, false, true, true}},
      {"the MPD, every segment and every probe on fresh connections", {"-persist", "false"},
       {true, false, false, true, true}},
      {"every segment on the kept connection", {}, {false, false, false, true, false}},
      {"the RTT probes", {}, {false, false, false, false, true}},
      {"the HEAD answers of the size collection", {"-adapt", "bba-1"}, {false, false, true, false, false}},
      {"the remote segment list", {"-adapt", "bba-1", "-segmentlist", "remote"}, {false, true, false, false, false}},
  };
  const std::pair<const char*, std::string> interims[] = {
      {"100", continue_100}, {"103", early_hints_103}, {"100 and 103", continue_100 + early_hints_103}};
  for (const auto& [name, interim] : interims) {
    for (const auto& c : cases) {
      const auto has = [&](const char* flag) { return std::find(c.flags.begin(), c.flags.end(), flag) != c.flags.end(); };
      const bool fresh = has("-persist");
      const bool remote_list = has("remote");
      const bool heads = has("bba-1") && !remote_list;
      scripted_server server(interim_run(interim, c.at, fresh, heads, remote_list));
      temp_dir work;
      std::vector<std::string> args = {"play", server.url("/a.mpd")};
      args.insert(args.end(), c.flags.begin(), c.flags.end());
      const program_run run = run_kelvo(args, work.path(), 20s);
      const std::string what = std::string(name) + " before " + c.place;
      expect_run(run, work.path(),
                 {0, 2, "\nDownloaded 2 segments (2-second h264) totalling    0.00 MB\n", true,
                  {{"seg-1.m4s", "first"}, {"seg-2.m4s", "second!"}}, {"seg-3.m4s"}, {"5", "7"}},
                 what);
      if (c.at.probes) {
        // The probe timed the final head, 300 ms after the interim one.
        for (const std::string& line : split_play_output(run.out).lines) {
          EXPECT_GE(std::stod(fields(line).at(9)), 0.25) << what << ": " << line;
        }
      }
    }
  }
}

// A final status outside 2xx ends the run with the status, its reason and the URL, before
// anything is stored for it and before any further request.
TEST(FaultMatrix, AFinalStatusOutside2xxEndsTheRun) {
  const std::string starting = "Starting of downloading headers for representation 1\n";
  const auto segment_answered = [](const std::string& head) {
    return std::vector<script>{
        {step::await_request(), step::send(response(mpd)), step::await_request(), step::send(head), step::close()}};
  };
  const struct {
    const char* fault;
    std::vector<std::string> flags;
    std::vector<script> scripts;
    // The output, given the MPD URL's folder as the run prints it.
    std::function<std::string(const std::string&)> report;
    std::vector<std::string> requests;
    bool password = false;  // the MPD URL carries a user name and password
  } cases[] = {
      {"a segment answered 404", {}, segment_answered("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found"),
       [](const std::string& base) {
         return failure_text("Segment 1: the server answered 404 Not Found for " + base + "seg-1.m4s");
       },
       {"GET /a.mpd HTTP/1.1", "GET /seg-1.m4s HTTP/1.1"}},
      {"a segment answered 500", {},
       segment_answered("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 5\r\n\r\noops!"),
       [](const std::string& base) {
         return failure_text("Segment 1: the server answered 500 Internal Server Error for " + base + "seg-1.m4s");
       },
       {"GET /a.mpd HTTP/1.1", "GET /seg-1.m4s HTTP/1.1"}},
      {"a segment answered 301, which is not followed", {},
       segment_answered("HTTP/1.1 301 Moved Permanently\r\nLocation: http://127.0.0.1:9/seg-1.m4s\r\n"
                        "Content-Length: 0\r\n\r\n"),
       [](const std::string& base) {
         return failure_text("Segment 1: the server answered 301 Moved Permanently for " + base + "seg-1.m4s");
       },
       {"GET /a.mpd HTTP/1.1", "GET /seg-1.m4s HTTP/1.1"}},
      {"a segment answered 404 without a reason", {},
       segment_answered("HTTP/1.1 404 \r\nContent-Length: 0\r\n\r\n"),
       [](const std::string& base) { return failure_text("Segment 1: the server answered 404 for " + base + "seg-1.m4s"); },
       {"GET /a.mpd HTTP/1.1", "GET /seg-1.m4s HTTP/1.1"}},
      {"a segment answered 404 under a URL with a password", {},
       segment_answered("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"),
       [](const std::string& base) {
         return failure_text("Segment 1: the server answered 404 Not Found for " + base + "seg-1.m4s");
       },
       {"GET /a.mpd HTTP/1.1", "GET /seg-1.m4s HTTP/1.1"}, true},
      {"a segment answered 101", {},
       segment_answered("HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n\r\n"),
       [](const std::string&) { return failure_text("Unsupported status 101: the server switched protocols"); },
       {"GET /a.mpd HTTP/1.1", "GET /seg-1.m4s HTTP/1.1"}},
      {"a HEAD of the size collection answered 404",
       {"-adapt", "bba-1"},
       {{step::await_request(), step::send(response(mpd))},
        {step::await_request(), step::send("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\n"), step::close()}},
       [&](const std::string& base) {
         return starting + failure_text("Size of segment 1 of level 1: the server answered 404 Not Found for " + base +
                                        "seg-1.m4s");
       },
       {"GET /a.mpd HTTP/1.1", "HEAD /seg-1.m4s HTTP/1.1"}},
      {"the remote segment list answered 404 with a valid list as its page",
       {"-adapt", "bba-1", "-segmentlist", "remote"},
       {{step::await_request(), step::send(response(mpd)), step::await_request(),
         step::send("HTTP/1.1 404 Not Found\r\nContent-Length: 8\r\n\r\n1 2\n5\n7\n"), step::close()}},
       [](const std::string& base) {
         return failure_text("Segment list: the server answered 404 Not Found for " + base + "segmentlist_a.mpd.txt");
       },
       {"GET /a.mpd HTTP/1.1", "GET /segmentlist_a.mpd.txt HTTP/1.1"}},
      {"the MPD answered 404 with a valid MPD as its page", {},
       {{step::await_request(), step::send("HTTP/1.1 404 Not Found\r\nContent-Length: " + std::to_string(mpd.size()) +
                                           "\r\n\r\n" + mpd),
         step::close()}},
       [](const std::string&) {
         return std::string("Error: No MPD file was found at the location you specified. Check if it has been moved "
                            "or is unavailable and check that it consists of valid XML.\n");
       },
       {"GET /a.mpd HTTP/1.1"}},
  };
  for (const auto& c : cases) {
    scripted_server server(c.scripts);
    temp_dir work;
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    const std::string folder = c.password ? "http://user:secret@" + host + "/" : "http://" + host + "/";
    std::vector<std::string> args = {"play", folder + "a.mpd"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const program_run run = run_kelvo(args, work.path(), 20s);
    const std::string shown = c.password ? "http://user:<password>@" + host + "/" : folder;
    expect_run(run, work.path(), {1, 0, c.report(shown), false, {}, {"seg-1.m4s"}}, c.fault);
    EXPECT_EQ(server.request_lines(), c.requests) << c.fault;
  }
}

// No negative size reaches the algorithm: from a HEAD answer or from the local segment list,
// it ends the run before the header.
TEST(FaultMatrix, NegativeSizesEndTheRunBeforeTheHeader) {
  const auto head_answer = [](const std::string& length) {
    return script{step::await_request(), step::send("HTTP/1.1 200 OK\r\nContent-Length: " + length + "\r\n\r\n"),
                  step::close()};
  };
  const struct {
    const char* source;
    std::vector<std::string> flags;
    std::vector<script> scripts;
    std::string local_list;  // the segment-list file in the working directory, when not empty
    std::string report;
  } cases[] = {
      {"a HEAD answer",
       {"-adapt", "bba-1"},
       {{step::await_request(), step::send(response(mpd)), step::await_request(), step::close()},
        head_answer("10"),
        head_answer("-5")},
       "",
       "Starting of downloading headers for representation 1\n" +
           failure_text("Size of segment 2 of level 1: negative Content-Length -5")},
      {"the local segment list",
       {"-adapt", "bba-1", "-segmentlist", "local"},
       {{step::await_request(), step::send(response(mpd)), step::await_request(), step::close()}},
       "1 2\n10\n-5\n",
       failure_text("Segment list line 3: negative size -5 for segment 2 of level 1")},
  };
  for (const auto& c : cases) {
    scripted_server server(c.scripts);
    temp_dir work;
    if (!c.local_list.empty()) std::ofstream(work.path() / "segmentlist_a.mpd.txt") << c.local_list;
    std::vector<std::string> args = {"play", server.url("/a.mpd")};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const program_run run = run_kelvo(args, work.path(), 20s);
    expect_run(run, work.path(), {1, 0, c.report, false, {}, {"seg-1.m4s"}}, c.source);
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

// A segment missing on nginx: its 404 ends the run after the segments before it, and nothing
// is stored or requested for it.
TEST(FaultMatrix, ASegmentMissingOnNginxEndsTheRun) {
  temp_dir root;
  const sample s = make_sample(root.path() / "www", {{100000, 320, 180, "avc1.42c00d", 24}}, 3, 2);
  fs::remove(s.segment_file(100000, 2));
  nginx server(root.path() / "www");
  temp_dir work;
  const program_run run = run_kelvo({"play", server.url("/" + s.mpd_name)}, work.path(), 30s);
  expect_run(run, work.path(),
             {1, 1, failure_text("Segment 2: the server answered 404 Not Found for " + server.url("/rep1/seg-2.m4s")),
              false, {{"seg-1.m4s", read_file(s.segment_file(100000, 1))}}, {"seg-2.m4s"}},
             "missing segment");
  ASSERT_TRUE(server.wait_for_log(4));
  const auto log = server.access_log();
  ASSERT_EQ(log.size(), 4U);  // the MPD, segment 1 and its probe, segment 2
  EXPECT_EQ(log.back().request, "GET /rep1/seg-2.m4s HTTP/1.1");
  EXPECT_EQ(log.back().status, 404);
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

// A segment's size is the body bytes that came, whatever frames them; a head that announces
// more than came ends the run before any figure is printed for the segment.
TEST(FaultMatrix, SegmentSizesAreTheBytesThatCame) {
  const std::string first(20000, 'f');
  const std::string second(30000, 's');
  const std::string chunked_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const auto chunk = [](const std::string& data) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + data + "\r\n";
  };
  const std::string ten = "0123456789";
  const std::string range_of_100 = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-99/100\r\n";
  const std::string cut = "Segment 1 was cut short: ";
  // The short segments are the only ones, with a probe to answer: taken as complete, they
  // would be measured and summed up.
  const std::string one = response(mpd_of(1));
  const struct {
    const char* fault;
    std::vector<script> scripts;
    expected_run want;
  } cases[] = {
      {"a chunked segment, then one until the server closes",
       {{step::await_request(), step::send(response(mpd)), step::await_request(),
         step::send(chunked_head + chunk(first.substr(0, 12345))), step::pause(50ms),
         step::send(chunk(first.substr(12345)) + "0\r\n\r\n"), step::await_request(),
         step::send("HTTP/1.1 200 OK\r\n\r\n" + second.substr(0, 7000)), step::pause(50ms),
         step::send(second.substr(7000)), step::close()},
        answer_once("probe"),
        answer_once("probe")},
       {0, 2, "\nDownloaded 2 segments (2-second h264) totalling    0.05 MB\n", true,
        {{"seg-1.m4s", first}, {"seg-2.m4s", second}}, {"seg-3.m4s"}, {"20000", "30000"}}},
      {"a 206 until the server closes, 10 of the 100 bytes its Content-Range announced",
       {{step::await_request(), step::send(one), step::await_request(), step::send(range_of_100 + "\r\n" + ten),
         step::close()},
        answer_once(ten)},
       {1, 0,
        failure_text(cut + "the server closed the connection after 10 of the 100 bytes its Content-Range announced"),
        false, {{"seg-1.m4s", ten}}, {"seg-2.m4s"}}},
      {"a complete chunked 206, 10 of the 100 bytes its Content-Range announced",
       {{step::await_request(), step::send(one), step::await_request(),
         step::send(range_of_100 + "Transfer-Encoding: chunked\r\n\r\n" + chunk(ten) + "0\r\n\r\n")},
        answer_once(ten)},
       {1, 0, failure_text(cut + "its chunked body ended after 10 of the 100 bytes its Content-Range announced"),
        false, {{"seg-1.m4s", ten}}, {"seg-2.m4s"}}},
      {"a 206 until the server closes, 150 bytes of its 100-byte range",
       {{step::await_request(), step::send(one), step::await_request(),
         step::send(range_of_100 + "\r\n" + std::string(150, 'r')), step::close()},
        answer_once(ten)},
       {1, 0, failure_text("Segment 1 sent more than the 100 bytes its Content-Range announced"), false,
        {{"seg-1.m4s", std::string(100, 'r')}}, {"seg-2.m4s"}}},
      {"a chunked 206 past its range, the connection left open and the body unended",
       {{step::await_request(), step::send(one), step::await_request(),
         step::send(range_of_100 + "Transfer-Encoding: chunked\r\n\r\n" + chunk(std::string(150, 'r')))},
        answer_once(ten)},
       {1, 0, failure_text("Segment 1 sent more than the 100 bytes its Content-Range announced"), false,
        {{"seg-1.m4s", std::string(100, 'r')}}, {"seg-2.m4s"}}},
      {"a 204 whose Content-Length announces 100 bytes",
       {{step::await_request(), step::send(one), step::await_request(),
         step::send("HTTP/1.1 204 No Content\r\nContent-Length: 100\r\n\r\n")},
        answer_once("")},
       {1, 0, failure_text(cut + "a 204 response has no body, but its Content-Length announced 100 bytes"), false,
        {{"seg-1.m4s", ""}}, {"seg-2.m4s"}}},
  };
  for (const auto& c : cases) {
    scripted_server server(c.scripts);
    temp_dir work;
    const program_run run = run_kelvo({"play", server.url("/a.mpd")}, work.path(), 20s);
    expect_run(run, work.path(), c.want, c.fault);
    // Only the MPD and the segments on the kept connection, and a probe for each segment shown.
    EXPECT_EQ(server.accepted(), 1 + c.want.segment_lines) << c.fault;
  }
}

// A body framed in a way the client cannot read (a transfer coding other than one chunked, a
// Content-Length that is no length) ends the run before a byte of it is stored, although the
// server keeps the connection open and would never end the body; chunked in any case and a
// Content-Length folded onto a second line frame their bodies and play.
TEST(FaultMatrix, ABodyThatCannotBeFramedEndsTheRunBeforeAByteIsStored) {
  const std::string gzip("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  const std::string chunked_gzip = "a\r\n" + gzip + "\r\n0\r\n\r\n";
  const std::string chunked_first = "5\r\nfirst\r\n0\r\n\r\n";
  const std::string twice_chunked = "13\r\n5\r\nfirst\r\n0\r\n\r\n\r\n0\r\n\r\n";
  const std::string coding = "Malformed response head: the Transfer-Encoding of {seg} is ";
  const std::string single = "; only a single chunked coding can be decoded";
  const std::string length = "Malformed response head: the Content-Length of {seg} is ";
  const std::string no_length = ", which is neither a decimal number nor a list of equal ones";
  const struct {
    const char* fault;
    std::string fields;  // of segment 1's response head
    std::string body;
    std::string message;  // "{seg}" stands for segment 1's URL; empty: the run plays
  } cases[] = {
      {"gzip, then chunked", "Transfer-Encoding: gzip, chunked\r\n", chunked_gzip, coding + "gzip, chunked" + single},
      {"chunked twice in one field", "Transfer-Encoding: chunked, chunked\r\n", twice_chunked,
       coding + "chunked, chunked" + single},
      {"chunked in two fields", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", twice_chunked,
       coding + "chunked, chunked" + single},
      {"gzip and chunked in two fields", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
       chunked_gzip, coding + "gzip, chunked" + single},
      {"gzip on a body until close", "Transfer-Encoding: gzip\r\n", gzip, coding + "gzip" + single},
      {"identity", "Transfer-Encoding: identity\r\n", "first", coding + "identity" + single},
      {"an unknown coding", "Transfer-Encoding: x-unknown\r\n", "first", coding + "x-unknown" + single},
      {"a Content-Length with a sign", "Content-Length: +5\r\n", "first", length + "+5" + no_length},
      {"a Content-Length in hexadecimal", "Content-Length: 0x5\r\n", "first", length + "0x5" + no_length},
      {"a negative Content-Length", "Content-Length: -5\r\n", "first", length + "-5" + no_length},
      {"two lengths without a comma", "Content-Length: 5 5\r\n", "first", length + "5 5" + no_length},
      {"an empty Content-Length", "Content-Length: \r\n", "first", length + "empty" + no_length},
      {"chunked in capitals", "Transfer-Encoding: CHUNKED\r\n", chunked_first, ""},
      {"chunked with blanks around it", "Transfer-Encoding: \t Chunked \r\n", chunked_first, ""},
      {"a Content-Length folded onto a second line", "Content-Length:\r\n 5\r\n", "first", ""},
  };
  for (const auto& c : cases) {
    const bool plays = c.message.empty();
    std::vector<script> scripts = {{step::await_request(), step::send(response(mpd)), step::await_request(),
                                    step::send("HTTP/1.1 200 OK\r\n" + c.fields + "\r\n" + c.body)}};
    if (plays) {
      scripts.front().insert(scripts.front().end(), {step::await_request(), step::send(response("second!"))});
      scripts.insert(scripts.end(), {answer_once("probe"), answer_once("probe")});
    }
    scripted_server server(scripts);
    temp_dir work;
    const program_run run = run_kelvo({"play", server.url("/a.mpd")}, work.path(), 20s);
    std::string message = c.message;
    if (const auto at = message.find("{seg}"); at != std::string::npos) message.replace(at, 5, server.url("/seg-1.m4s"));
    const expected_run want =
        plays ? expected_run{0, 2, "\nDownloaded 2 segments (2-second h264) totalling    0.00 MB\n", true,
                             {{"seg-1.m4s", "first"}, {"seg-2.m4s", "second!"}}, {"seg-3.m4s"}, {"5", "7"}}
              : expected_run{1, 0, failure_text(message), false, {}, {"seg-1.m4s"}};
    expect_run(run, work.path(), want, c.fault);
    EXPECT_EQ(server.accepted(), plays ? 3U : 1U) << c.fault;
  }
}

}  // namespace
}  // namespace kelvo::testing
