// Hostile bodies and URLs against the built program: chunked framing without end on every
// body the program reads, and URLs it must refuse before it connects anywhere.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/run_kelvo.hpp"
#include "support/sample.hpp"
#include "support/scripted_server.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Segments of 2 s at one level, named seg-N.m4s next to the MPD.
const std::string mpd =
    "<?xml version=\"1.0\"?>\n<MPD mediaPresentationDuration=\"PT4S\"><Period><AdaptationSet>"
    "<Representation bandwidth=\"100000\" width=\"320\" height=\"180\" codecs=\"avc1.42c00d\" frameRate=\"24\">"
    "<SegmentTemplate timescale=\"1\" duration=\"2\" startNumber=\"1\" media=\"seg-$Number$.m4s\"/>"
    "</Representation></AdaptationSet></Period></MPD>\n";

std::string response(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

const std::string chunked_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
// Far beyond the bound; the server sends it in pieces and never closes.
const std::string endless(400000, 'a');

std::vector<step> in_pieces(const std::string& bytes) {
  std::vector<step> steps;
  for (std::size_t at = 0; at < bytes.size(); at += 8191) {
    steps.push_back(step::send(bytes.substr(at, 8191)));
    steps.push_back(step::pause(1ms));
  }
  return steps;
}

script then(script first, const std::vector<step>& rest) {
  first.insert(first.end(), rest.begin(), rest.end());
  return first;
}

// A chunk-size line or a trailer section without end ends the run with the text that names
// the body's URL (its password masked), status 1 and no summary, wherever it comes: the MPD,
// a segment, the remote segment list, the generator's MPD.
TEST(HostileBody, ChunkedFramingWithoutEndEndsTheRun) {
  const std::string line = "has a chunk-size line longer than 65536 bytes";
  const std::string trailer = "has a trailer section longer than 65536 bytes";
  const script mpd_then = {step::await_request(), step::send(response(mpd)), step::await_request()};
  const struct {
    const char* place;
    std::vector<std::string> flags;
    std::vector<script> scripts;
    std::string path;     // of the URL whose body fails
    std::string failure;  // what it has
    bool header;          // the column header comes before the failure
    std::string segment;  // what seg-1.m4s holds, when the run gets that far
    bool generator = false;
  } cases[] = {
      {"an endless chunk extension on the MPD", {},
       {then({step::await_request(), step::send(chunked_head + "10;x=")}, in_pieces(endless))}, "/a.mpd", line,
       false, ""},
      {"an endless chunk extension on a segment", {},
       {then(then(mpd_then, {step::send(chunked_head + "5\r\nhello\r\n10;x=")}), in_pieces(endless))}, "/seg-1.m4s",
       line, true, "hello"},
      {"an endless trailer on a segment on a fresh connection", {"-persist", "false"},
       {{step::await_request(), step::send(response(mpd)), step::close()},
        then({step::await_request(), step::send(chunked_head + "5\r\nhello\r\n0\r\nX-T: ")}, in_pieces(endless))},
       "/seg-1.m4s", trailer, true, "hello"},
      {"an endless trailer on the remote segment list", {"-adapt", "bba-1", "-segmentlist", "remote"},
       {then(then(mpd_then, {step::send(chunked_head + "8\r\n1 2\n5\n7\n\r\n0\r\nX-T: ")}), in_pieces(endless))},
       "/segmentlist_a.mpd.txt", trailer, false, ""},
      {"an endless chunk extension on the generator's MPD", {"-gensegmfile", "true"},
       {then({step::await_request(), step::send(chunked_head + "10;x=")}, in_pieces(endless))}, "/a.mpd", line,
       false, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.place);
    scripted_server server(c.scripts);
    temp_dir work;
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    std::vector<std::string> args = {"play", "http://user:secret@" + host + "/a.mpd"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const program_run run = run_kelvo(args, work.path(), 20s);
    if (run.timed_out) {
      ADD_FAILURE() << "timed out\n" << run.out;
      continue;
    }
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    const play_output out = split_play_output(run.out);
    EXPECT_EQ(out.header.empty(), !c.header) << run.out;
    EXPECT_TRUE(out.lines.empty()) << run.out;
    EXPECT_EQ(out.after, failure_text("The response body of http://user:<password>@" + host + c.path + " " + c.failure))
        << run.out;
    const auto dirs = run_directories(work.path());
    if (c.generator) {
      EXPECT_TRUE(fs::is_empty(work.path()));  // no run directory, no segment-list file, no temporary one
      continue;
    }
    ASSERT_EQ(dirs.size(), 1U);
    EXPECT_FALSE(fs::exists(dirs.front() / "summary.log"));
    EXPECT_EQ(fs::exists(dirs.front() / "seg-1.m4s"), !c.segment.empty());
    EXPECT_EQ(read_file(dirs.front() / "seg-1.m4s"), c.segment);
  }
}

// A URL without a host, or of a scheme other than http and https, ends the run (and the
// generator) with its text and status 1 before anything connects: a listener on the port an
// ftp URL names sees no connection.
TEST(HostileUrl, AUrlWithoutAHostOrOfAnotherSchemeIsRefusedBeforeConnecting) {
  scripted_server listener({});
  const std::string ftp = "ftp://127.0.0.1:" + std::to_string(listener.port()) + "/x.mpd";
  const std::string not_http = ", which is not http or https";
  const struct {
    std::string url;
    std::string failure;
    bool generator;  // also for the generator
  } cases[] = {
      {"http://", "The URL http:// names no host", true},
      {"http:///x.mpd", "The URL http:///x.mpd names no host", true},
      {"", "The empty URL names no host", false},  // the generator refuses it earlier: no slash
      {ftp, "The URL " + ftp + " has the scheme ftp" + not_http, true},
      {"gopher://user:secret@127.0.0.1:" + std::to_string(listener.port()) + "/1x.mpd",
       "The URL gopher://user:<password>@127.0.0.1:" + std::to_string(listener.port()) + "/1x.mpd has the scheme gopher" +
           not_http,
       true},
  };
  for (const auto& c : cases) {
    for (const bool generator : {false, true}) {
      if (generator && !c.generator) continue;
      SCOPED_TRACE(c.url + (generator ? ", generator" : ", play"));
      temp_dir work;
      std::vector<std::string> args = {"play", c.url};
      if (generator) args.insert(args.end(), {"-gensegmfile", "true"});
      const program_run run = run_kelvo(args, work.path(), 20s);
      EXPECT_FALSE(run.timed_out);
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.out, failure_text(c.failure));
      EXPECT_EQ(run.err, "");
      // The run directory is made before the MPD is asked for; the generator leaves nothing.
      EXPECT_EQ(run_directories(work.path()).size(), generator ? 0U : 1U);
      if (generator) {
        EXPECT_TRUE(fs::is_empty(work.path()));
      }
    }
  }
  EXPECT_EQ(listener.accepted(), 0U);
}

// The MPD with `text` put in after the first `after`.
std::string mpd_with(const std::string& after, const std::string& text) {
  std::string changed = mpd;
  changed.insert(changed.find(after) + after.size(), text);
  return changed;
}

// An absolute segment URL without a host, or of a scheme other than http and https (from a
// template, a BaseURL or a list entry), is refused the same way when it is asked for: by the
// segment's request (on a kept connection or a fresh one) or by the HEAD requests of the size
// collection and of the generator. The MPD's server sees the MPD request alone (nothing glued
// onto the MPD's folder), the port the ftp URLs name sees no connection, and nothing is stored
// for the segment.
TEST(HostileUrl, AnAbsoluteSegmentUrlWithoutAHostOrOfAnotherSchemeIsRefusedBeforeConnecting) {
  scripted_server listener({});
  const std::string ftp = "ftp://127.0.0.1:" + std::to_string(listener.port()) + "/media/";
  const std::string not_http = ", which is not http or https";
  std::string list = mpd;
  const std::size_t from = list.find("<SegmentTemplate");
  list.replace(from, list.find("/>", from) + 2 - from,
               "<SegmentList duration=\"2\"><SegmentURL media=\"file:///media/seg-1.m4s\"/>"
               "<SegmentURL media=\"file:///media/seg-2.m4s\"/></SegmentList>");
  const struct {
    const char* form;
    std::string mpd;
    std::string failure;
  } forms[] = {
      {"a template without a host", mpd_with("media=\"", "http:///media/"),
       "The URL http:///media/seg-1.m4s names no host"},
      {"an ftp template", mpd_with("media=\"", ftp), "The URL " + ftp + "seg-1.m4s has the scheme ftp" + not_http},
      {"a file template", mpd_with("media=\"", "file:///media/"),
       "The URL file:///media/seg-1.m4s has the scheme file" + not_http},
      {"an ftp BaseURL", mpd_with("<AdaptationSet>", "<BaseURL>" + ftp + "</BaseURL>"),
       "The URL " + ftp + "seg-1.m4s has the scheme ftp" + not_http},
      {"a file list entry", list, "The URL file:///media/seg-1.m4s has the scheme file" + not_http},
  };
  const std::string heads = "Starting of downloading headers for representation 1\n";
  const struct {
    std::vector<std::string> flags;
    bool header;         // the column header comes before the failure
    std::string before;  // what the output holds before the failure
    bool generator;
  } modes[] = {
      {{"-persist", "true"}, true, "", false},
      {{"-persist", "false"}, true, "", false},
      {{"-adapt", "bba-1"}, false, heads, false},
      {{"-gensegmfile", "true"}, false, heads, true},
  };
  for (const auto& f : forms) {
    for (const auto& m : modes) {
      SCOPED_TRACE(std::string(f.form) + ", " + m.flags[0] + " " + m.flags[1]);
      scripted_server server({{step::await_request(), step::send(response(f.mpd)), step::close()}});
      temp_dir work;
      std::vector<std::string> args = {"play", server.url("/a.mpd")};
      args.insert(args.end(), m.flags.begin(), m.flags.end());
      const program_run run = run_kelvo(args, work.path(), 20s);
      EXPECT_FALSE(run.timed_out);
      EXPECT_EQ(run.status, 1) << run.out;
      EXPECT_EQ(run.err, "");
      const std::string report = failure_text(f.failure);
      if (m.header) {
        const play_output out = split_play_output(run.out);
        EXPECT_FALSE(out.header.empty()) << run.out;
        EXPECT_TRUE(out.lines.empty()) << run.out;
        EXPECT_EQ(out.after, report);
      } else {
        EXPECT_EQ(run.out, m.before + report);
      }
      EXPECT_EQ(server.request_lines(), std::vector<std::string>{"GET /a.mpd HTTP/1.1"});
      EXPECT_EQ(server.accepted(), 1U);  // the MPD's connection alone
      const auto dirs = run_directories(work.path());
      if (m.generator) {
        EXPECT_TRUE(fs::is_empty(work.path()));
        continue;
      }
      ASSERT_EQ(dirs.size(), 1U);
      EXPECT_FALSE(fs::exists(dirs.front() / "seg-1.m4s"));
      EXPECT_FALSE(fs::exists(dirs.front() / "summary.log"));
    }
  }
  EXPECT_EQ(listener.accepted(), 0U);
}

}  // namespace
}  // namespace kelvo::testing
