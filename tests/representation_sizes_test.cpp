#include "representation.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "http/client.hpp"
#include "output.hpp"
#include "support/nginx.hpp"
#include "support/scripted_server.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::representation {
namespace {

using namespace std::chrono_literals;
using testing::run_bounded;
using testing::script;
using testing::scripted_server;
using testing::step;
namespace asio = boost::asio;

representation level_with(std::string template_text, std::int64_t bandwidth) {
  representation r;
  r.width = 640;
  r.height = 360;
  r.bandwidth = bandwidth;
  r.media = template_media{std::move(template_text)};
  r.codecs = "avc1.4d401e";
  r.segment_duration = 2;
  return r;
}

struct collected {
  chunk_sizes_per_repr sizes;
  std::string failure;
  std::string printed;
};

collected collect(std::string base_url, repr_table table, std::int64_t last) {
  collected out;
  output::capture capture;
  try {
    out.sizes = run_bounded(download_chunk_sizes_per_repr(nullptr, base_url, std::make_shared<const repr_table>(std::move(table)), last));
  } catch (const failure& f) {
    out.failure = f.what();
  }
  out.printed = capture.text();
  return out;
}

TEST(SegmentSizes, AgainstNginxInLevelAndSegmentOrderOnFreshConnections) {
  testing::temp_dir root;
  chunk_sizes_per_repr on_disk;
  for (std::int64_t level = 1; level <= 2; ++level) {
    std::filesystem::create_directory(root.path() / ("rep" + std::to_string(level)));
    for (std::int64_t n = 1; n <= 3; ++n) {
      const std::int64_t size = 1000 * level + 37 * n;
      std::ofstream(root.path() / ("rep" + std::to_string(level)) / ("seg-" + std::to_string(n) + ".m4s"),
                    std::ios::binary)
          << std::string(static_cast<std::size_t>(size), 'x');
      on_disk[level].push_back(size);
    }
  }
  testing::nginx server(root.path());
  const repr_table table{{1, level_with("rep1/seg-$Number$.m4s", 300000)},
                         {2, level_with("rep2/seg-$Number$.m4s", 600000)}};

  const collected got = collect(server.url("/"), table, 3);
  EXPECT_EQ(got.failure, "");
  EXPECT_EQ(got.sizes, on_disk);
  EXPECT_EQ(got.printed,
            "Starting of downloading headers for representation 1\n"
            "Starting of downloading headers for representation 2\n");

  ASSERT_TRUE(server.wait_for_log(6));
  const auto log = server.access_log();
  ASSERT_EQ(log.size(), 6U);
  const char* expected[] = {"HEAD /rep1/seg-1.m4s HTTP/1.1", "HEAD /rep1/seg-2.m4s HTTP/1.1",
                            "HEAD /rep1/seg-3.m4s HTTP/1.1", "HEAD /rep2/seg-1.m4s HTTP/1.1",
                            "HEAD /rep2/seg-2.m4s HTTP/1.1", "HEAD /rep2/seg-3.m4s HTTP/1.1"};
  for (std::size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i].request, expected[i]);
    EXPECT_EQ(log[i].connection_requests, 1U) << "each HEAD on a connection of its own";
    if (i > 0) {
      EXPECT_NE(log[i].connection, log[i - 1].connection);
    }
  }
}

// Replaces every "URL" in `text` with `url`.
std::string with_url(std::string text, const std::string& url) {
  for (std::size_t at = text.find("URL"); at != std::string::npos; at = text.find("URL", at + url.size())) {
    text.replace(at, 3, url);
  }
  return text;
}

TEST(SegmentSizes, WhatTheResponsesCarry) {
  const repr_table one_level{{1, level_with("s$Number$.m4s", 1)}};
  struct {
    const char* name;
    std::string response;
    std::string failure;  // "URL" stands for the first segment's URL
    std::vector<std::int64_t> sizes;
  } cases[] = {
      {"a 404 fails, whatever Content-Length it carries", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found",
       "Size of segment 1 of level 1: the server answered 404 Not Found for URL", {}},
      {"a 5xx fails", "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n",
       "Size of segment 1 of level 1: the server answered 503 Service Unavailable for URL", {}},
      {"a redirect is not followed", "HTTP/1.1 301 Moved Permanently\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n",
       "Size of segment 1 of level 1: the server answered 301 Moved Permanently for URL", {}},
      {"the status comes before the Content-Length", "HTTP/1.1 500 Oops\r\nContent-Length: -5\r\n\r\n",
       "Size of segment 1 of level 1: the server answered 500 Oops for URL", {}},
      {"any 2xx counts", "HTTP/1.1 206 Partial Content\r\nContent-Length: 7\r\n\r\n", "", {7, 7}},
      {"no Content-Length (chunked)",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "Server does not include content-length field",
       {}},
      {"a Content-Length that is not an integer", "HTTP/1.1 200 OK\r\nContent-Length: 12kB\r\n\r\n",
       "int_of_string", {}},
      {"a signed Content-Length reads as an integer", "HTTP/1.1 200 OK\r\nContent-Length: +12\r\n\r\n", "",
       {12, 12}},
      {"a negative Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n",
       "Size of segment 1 of level 1: negative Content-Length -5", {}},
      {"minus zero is zero", "HTTP/1.1 200 OK\r\nContent-Length: -0\r\n\r\n", "", {0, 0}},
      {"the most negative Content-Length",
       "HTTP/1.1 200 OK\r\nContent-Length: -9223372036854775808\r\n\r\n",
       "Size of segment 1 of level 1: negative Content-Length -9223372036854775808", {}},
      {"a Content-Length beyond 64 bits", "HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\n\r\n",
       "int_of_string", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scripted_server server({script{step::await_request(), step::send(c.response), step::close()}}, true);
    const collected got = collect(server.url("/"), one_level, 2);
    EXPECT_EQ(got.failure, with_url(c.failure, server.url("/s1.m4s")));
    if (c.failure.empty()) {
      EXPECT_EQ(got.sizes, (chunk_sizes_per_repr{{1, c.sizes}}));
    }
    // The first failure ends the collection.
    EXPECT_EQ(server.accepted(), c.failure.empty() ? 2U : 1U);
  }
}

// The failures name the segment and level where they happen, and the URL's password is masked.
TEST(SegmentSizes, FailuresNameTheSegmentAndTheLevel) {
  const repr_table two_levels{{1, level_with("a$Number$.m4s", 1)}, {2, level_with("b$Number$.m4s", 2)}};
  // Four good answers (level 1 segments 1 to 3, level 2 segment 1), then `last`.
  const auto four_then = [](std::string last) {
    const script ok{step::await_request(), step::send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n"), step::close()};
    return std::vector<script>{ok, ok, ok, ok, script{step::await_request(), step::send(std::move(last)), step::close()}};
  };
  scripted_server status(four_then("HTTP/1.1 403 Forbidden\r\n\r\n"));
  const std::string base = "http://user:secret@127.0.0.1:" + std::to_string(status.port()) + "/v/";
  EXPECT_EQ(collect(base, two_levels, 3).failure,
            "Size of segment 2 of level 2: the server answered 403 Forbidden for http://user:<password>@127.0.0.1:" +
                std::to_string(status.port()) + "/v/b2.m4s");

  scripted_server negative(four_then("HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n"));
  EXPECT_EQ(collect(negative.url("/"), two_levels, 3).failure,
            "Size of segment 2 of level 2: negative Content-Length -5");
}

// A template or list entry that is an absolute URL is requested as it stands; a relative
// one follows the base.
TEST(SegmentSizes, AbsoluteSegmentUrlsAreRequestedAsTheyStand) {
  const script answer{step::await_request(), step::send("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n"), step::close()};
  scripted_server origin({answer}, true);
  scripted_server cdn({answer}, true);
  representation listed = level_with("", 2);
  listed.media = segment_urls{cdn.url("/list/one.m4s"), "two.m4s"};
  const std::string cdn_host = "HTTP://127.0.0.1:" + std::to_string(cdn.port());
  const repr_table table{{1, level_with(cdn_host + "/t/s$Number$.m4s", 1)}, {2, listed}};

  const collected got = collect(origin.url("/dir/"), table, 2);
  EXPECT_EQ(got.failure, "");
  EXPECT_EQ(got.sizes, (chunk_sizes_per_repr{{1, {3, 3}}, {2, {3, 3}}}));
  ASSERT_EQ(cdn.accepted(), 3U);
  EXPECT_TRUE(cdn.received(0).starts_with("HEAD /t/s1.m4s HTTP/1.1\r\n"));
  EXPECT_TRUE(cdn.received(1).starts_with("HEAD /t/s2.m4s HTTP/1.1\r\n"));
  EXPECT_TRUE(cdn.received(2).starts_with("HEAD /list/one.m4s HTTP/1.1\r\n"));
  ASSERT_EQ(origin.accepted(), 1U);
  EXPECT_TRUE(origin.received(0).starts_with("HEAD /dir/two.m4s HTTP/1.1\r\n"));
}

TEST(SegmentSizes, NoSegmentsSendNothingAndABadTemplateFails) {
  const repr_table table{{1, level_with("a$Number$.m4s", 1)}, {2, level_with("b$Number$.m4s", 2)}};
  const collected none = collect("http://127.0.0.1:9/", table, 0);
  EXPECT_EQ(none.failure, "");
  EXPECT_EQ(none.sizes, (chunk_sizes_per_repr{{1, {}}, {2, {}}}));
  EXPECT_EQ(none.printed,
            "Starting of downloading headers for representation 1\n"
            "Starting of downloading headers for representation 2\n");

  const repr_table bad{{1, level_with("a$Time$.m4s", 1)}};
  EXPECT_EQ(collect("http://127.0.0.1:9/", bad, 1).failure,
            "Segment template \"a$Time$.m4s\" does not end with \"$Number$.m4s\"");
}

TEST(AverageSegmentSizes, TruncatedPerLevelAndFailuresForGapsAndEmptyLevels) {
  EXPECT_EQ(calculate_average_chunk_size_per_repr({{1, {100, 200, 301}}, {2, {-7, 0}}}),
            (average_chunk_size_per_repr{200, -3}));
  EXPECT_EQ(calculate_average_chunk_size_per_repr({}), average_chunk_size_per_repr{});
  struct {
    chunk_sizes_per_repr sizes;
    const char* failure;
  } cases[] = {
      {{{1, {1}}, {3, {2}}}, "Segment-size table: no entry for key 2"},
      {{{1, {}}}, "Segment sizes of level 1: no segments to average (division by zero)"},
      {{{1, {INT64_MAX, 1}}}, "Segment sizes of level 1: their sum does not fit in 64 bits"},
      {{{1, {1}}, {2, {INT64_MIN, -1}}}, "Segment sizes of level 2: their sum does not fit in 64 bits"},
  };
  for (const auto& c : cases) {
    try {
      calculate_average_chunk_size_per_repr(c.sizes);
      ADD_FAILURE() << "no failure for " << c.failure;
    } catch (const failure& f) {
      EXPECT_STREQ(f.what(), c.failure);
    }
  }
}

TEST(OpenConnection, NoneWithoutPersistenceAndAKeptOneWith) {
  // Not even resolved without persistence.
  EXPECT_EQ(run_bounded(open_connection("http://no-such-host.invalid/a.mpd", false)), nullptr);
  scripted_server server({script{step::await_request()}});
  // The connection's socket belongs to this context, so the context must outlive it.
  asio::io_context context{1};
  const client::connection conn = run_bounded(context, open_connection(server.url("/a.mpd"), true));
  ASSERT_NE(conn, nullptr);
  EXPECT_TRUE(conn->socket.is_open());
  EXPECT_TRUE(server.wait_accepted(1, 2s));
}

TEST(PrintReprs, OneValuePerLineAndAnEmptyLineAfterEachLevel) {
  representation list = level_with("", 2);
  list.media = segment_urls{"a", "b"};
  output::capture capture;
  // The template text comes from the MPD: its control bytes are written escaped.
  print_reprs({{1, level_with("x/$Number$.m4s", 1)}, {2, list}, {3, level_with("\x1b[2Jy\n/$Number$.m4s", 3)}});
  EXPECT_EQ(capture.text(),
            "1\n640\n360\n1\nx/$Number$.m4s\n1\n2\n\n2\n640\n360\n2\nlist_based_mpd\n1\n2\n\n"
            "3\n640\n360\n3\n\\027[2Jy\\n/$Number$.m4s\n1\n2\n\n");
}

}  // namespace
}  // namespace kelvo::representation
