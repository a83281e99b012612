// Runs that fail: the report, the exit status and what is left behind; reconnects driven by
// a scripted server that closes connections where nginx would not.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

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

// Two segments of 2 s at one level, named seg-N.m4s next to the MPD.
const std::string mpd =
    "<?xml version=\"1.0\"?>\n"
    "<MPD mediaPresentationDuration=\"PT4S\"><Period><AdaptationSet>"
    "<Representation bandwidth=\"100000\" width=\"320\" height=\"180\" codecs=\"avc1.42c00d\" frameRate=\"24\">"
    "<SegmentTemplate timescale=\"1\" duration=\"2\" startNumber=\"1\" media=\"seg-$Number$.m4s\"/>"
    "</Representation></AdaptationSet></Period></MPD>\n";

std::string response(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A connection that answers one request and closes: the probes.
script answer_once(const std::string& body) {
  return {step::await_request(), step::send(response(body)), step::close()};
}

std::uint16_t closed_port() {
  boost::asio::io_context context;
  boost::asio::ip::tcp::acceptor acceptor(context, {boost::asio::ip::address_v4::loopback(), 0});
  return acceptor.local_endpoint().port();  // closed again when the acceptor goes
}

TEST(PlayFailure, TheSecondDisconnectOfOneSegmentEndsTheRun) {
  scripted_server server({
      {step::await_request(), step::send(response(mpd)), step::await_request(), step::close()},
      {step::await_request(), step::close()},
  });
  temp_dir work;
  const program_run run = run_kelvo({"play", server.url("/a.mpd")}, work.path(), std::chrono::seconds(30));
  EXPECT_EQ(run.status, 1);
  const play_output out = split_play_output(run.out);
  EXPECT_TRUE(out.lines.empty()) << run.out;
  EXPECT_EQ(out.after, "(Failure \"The second disconnect in a raw\")\n") << run.out;
  const auto dirs = run_directories(work.path());
  ASSERT_EQ(dirs.size(), 1U);
  EXPECT_FALSE(fs::exists(dirs.front() / "summary.log"));
  EXPECT_FALSE(fs::exists(dirs.front() / "seg-1.m4s"));
}

TEST(PlayFailure, EachSegmentMayReconnectOnce) {
  // Connections in accept order: the kept one (MPD, then segment 1 closed), the reconnect
  // (segment 1, then segment 2 closed), probe 1, the next reconnect (segment 2), probe 2.
  scripted_server server({
      {step::await_request(), step::send(response(mpd)), step::await_request(), step::close()},
      {step::await_request(), step::send(response("first")), step::await_request(), step::close()},
      answer_once("first"),
      {step::await_request(), step::send(response("second!"))},
      answer_once("second!"),
  });
  temp_dir work;
  const program_run run = run_kelvo({"play", server.url("/a.mpd")}, work.path(), std::chrono::seconds(30));
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  const play_output out = split_play_output(run.out);
  ASSERT_EQ(out.lines.size(), 2U) << run.out;
  EXPECT_EQ(fields(out.lines[1])[7], "7");
  const auto dirs = run_directories(work.path());
  ASSERT_EQ(dirs.size(), 1U);
  EXPECT_EQ(read_file(dirs.front() / "seg-1.m4s"), "first");
  EXPECT_EQ(read_file(dirs.front() / "seg-2.m4s"), "second!");
  EXPECT_EQ(server.received(3).rfind("GET /seg-2.m4s HTTP/1.1\r\n", 0), 0U) << server.received(3);
}

TEST(PlayFailure, SizeFromContentRangeAndAnErrorStatusEndsTheRunAtItsSegment) {
  scripted_server server({
      {step::await_request(), step::send(response(mpd)), step::await_request(),
       step::send("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-9/100\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "a\r\n0123456789\r\n0\r\n\r\n"),
       step::await_request(), step::send("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found")},
      answer_once("x"),
      answer_once("x"),
  });
  temp_dir work;
  const program_run run = run_kelvo({"play", server.url("/a.mpd")}, work.path(), std::chrono::seconds(30));
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  const play_output out = split_play_output(run.out);
  ASSERT_EQ(out.lines.size(), 1U) << run.out;
  EXPECT_EQ(fields(out.lines[0])[7], "10");
  EXPECT_EQ(out.after, failure_text("Segment 2: the server answered 404 Not Found for " + server.url("/seg-2.m4s")));
  const fs::path dir = run_directories(work.path()).at(0);
  EXPECT_EQ(read_file(dir / "seg-1.m4s"), "0123456789");
  EXPECT_FALSE(fs::exists(dir / "seg-2.m4s"));
  EXPECT_FALSE(fs::exists(dir / "summary.log"));
  EXPECT_EQ(server.accepted(), 2U);  // no probe for segment 2
}

TEST(PlayFailure, ReportsEndTheRunWithStatus1) {
  temp_dir work;
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(closed_port()) + "/a.mpd";

  // An unknown algorithm is refused before anything is made.
  program_run run = run_kelvo({"play", nowhere, "-adapt", "BBA-1"}, work.path());
  EXPECT_EQ(run.out, "(Failure \"The chosen adaptation algorithm is not supported, please check help\")\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(fs::is_empty(work.path()));

  // A server that is not there: the run directory, temp.tmp and the log file stay.
  run = run_kelvo({"play", nowhere, "-turnlogon", "true", "-logname", "x.log"}, work.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("Connection refused"), std::string::npos) << run.out;
  const auto dirs = run_directories(work.path());
  ASSERT_EQ(dirs.size(), 1U);
  EXPECT_TRUE(fs::exists(dirs.front() / "temp.tmp"));
  EXPECT_EQ(fs::file_size(dirs.front() / "x.log"), 0U);

  // A log file that cannot be created.
  run = run_kelvo({"play", nowhere, "-turnlogon", "true", "-logname", "no/such/dir/x"}, work.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("/no/such/dir/x: No such file or directory"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace kelvo::testing
