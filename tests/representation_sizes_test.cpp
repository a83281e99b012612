#include "representation.hpp"

#include <gtest/gtest.h>

#include "output.hpp"
#include "support/scripted_server.hpp"

namespace kelvo::representation {
namespace {

using testing::run_bounded;
using testing::scripted_server;
using testing::step;

testing::script head_answer(const std::string& headers) {
  return {step::await_request(), step::send("HTTP/1.1 200 OK\r\n" + headers + "\r\n"), step::close()};
}

repr_table two_levels() {
  repr_table levels;
  levels[1] = representation{320, 180, 100000, template_media{"a/s$Number$.m4s"}, "avc1", 1, 2, 24};
  levels[2] = representation{640, 360, 200000, template_media{"b/s$Number$.m4s"}, "avc1", 1, 2, 24};
  return levels;
}

TEST(DownloadChunkSizes, OneHeadPerSegmentLevelByLevelOnFreshConnections) {
  scripted_server server({head_answer("Content-Length: 11\r\n"), head_answer("content-length: 12\r\n"),
                          head_answer("Content-Length: 13\r\n"), head_answer("Content-Length: 21\r\n"),
                          head_answer("Content-Length: 22\r\n"),
                          {step::await_request(), step::send("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\n"),
                           step::close()}});
  output::capture capture;
  const chunk_sizes_per_repr sizes =
      run_bounded(download_chunk_sizes_per_repr(nullptr, server.url("/"), two_levels(), 3));
  EXPECT_EQ(sizes, (chunk_sizes_per_repr{{1, {11, 12, 13}}, {2, {21, 22, 9}}}));
  EXPECT_EQ(capture.text(),
            "Starting of downloading headers for representation 1\n"
            "Starting of downloading headers for representation 2\n");
  const char* targets[] = {"/a/s1.m4s", "/a/s2.m4s", "/a/s3.m4s", "/b/s1.m4s", "/b/s2.m4s", "/b/s3.m4s"};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(server.received(i).rfind("HEAD " + std::string(targets[i]) + " HTTP/1.1\r\n", 0), 0U)
        << server.received(i);
  }
  EXPECT_EQ(calculate_average_chunk_size_per_repr(sizes), (average_chunk_size_per_repr{12, 17}));
}

TEST(DownloadChunkSizes, FailsWithoutAUsableContentLength) {
  struct {
    std::string headers;
    std::string message;
  } cases[] = {
      {"Transfer-Encoding: chunked\r\n", "Server does not include content-length field"},
      {"Content-Range: bytes 0-9/10\r\n", "Server does not include content-length field"},
  };
  for (const auto& c : cases) {
    scripted_server server({head_answer(c.headers)});
    output::capture capture;
    try {
      run_bounded(download_chunk_sizes_per_repr(nullptr, server.url("/"), two_levels(), 1));
      ADD_FAILURE() << "no failure for " << c.headers;
    } catch (const failure& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(DownloadChunkSizes, NoSegmentsMakeNoRequestAndEmptyLists) {
  output::capture capture;
  const chunk_sizes_per_repr sizes =
      run_bounded(download_chunk_sizes_per_repr(nullptr, "http://127.0.0.1:1/", two_levels(), 0));
  EXPECT_EQ(sizes, (chunk_sizes_per_repr{{1, {}}, {2, {}}}));
  EXPECT_THROW(calculate_average_chunk_size_per_repr(sizes), failure);
}

TEST(AverageChunkSizes, TruncateAndFailOnAMissingLevel) {
  EXPECT_EQ(calculate_average_chunk_size_per_repr({{1, {100, 200, 301}}}), average_chunk_size_per_repr{200});
  EXPECT_EQ(calculate_average_chunk_size_per_repr({}), average_chunk_size_per_repr{});
  try {
    calculate_average_chunk_size_per_repr({{1, {5}}, {3, {7}}});
    ADD_FAILURE() << "no failure";
  } catch (const failure& e) {
    EXPECT_EQ(std::string(e.what()), "chunk_sizes_per_repr: no entry for key 2");
  }
}

TEST(OpenConnection, WithoutPersistenceResolvesNothing) {
  EXPECT_EQ(run_bounded(open_connection("http://no-such-host.invalid/a.mpd", false)), nullptr);
  scripted_server server({{step::await_request()}});
  boost::asio::io_context context{1};  // outlives the connection made on it
  const client::connection kept = run_bounded(context, open_connection(server.url("/a.mpd"), true));
  ASSERT_NE(kept, nullptr);
  EXPECT_TRUE(server.wait_accepted(1, std::chrono::seconds(5)));
}

}  // namespace
}  // namespace kelvo::representation
