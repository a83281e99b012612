/*
 * Runs the client against a real nginx serving a temporary directory, to check when a connection
 * is reused, replaced or left ready for the next request. The client's view comes from the bodies
 * and the connection object, nginx's view from its access log. Each test waits for the expected
 * number of log entries before reading the log, since an entry may be written after the client has
 * its response.
 */
#include "http/client.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/nginx.hpp"
#include "support/scripted_server.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::client {
namespace {

using namespace std::chrono_literals;
using testing::run_bounded;

class KeptConnectionNginx : public ::testing::Test {
 protected:
  KeptConnectionNginx() {
    write("a.txt", "first file");
    write("b.txt", "second file");
    // 1 MiB, far larger than the text files, for the tests that leave a body unread.
    write("big.bin", std::string(1 << 20, 'z'));
  }
  void write(const std::string& name, const std::string& text) {
    std::ofstream(root_.path() / name, std::ios::binary) << text;
  }
  testing::temp_dir root_;
};

// The body is read to its end before returning, so the connection is free for the next request.
// Both parameters are taken by value and live in the coroutine's frame across suspensions.
asio::awaitable<std::string> fetch_text(connection conn, std::string url) {
  auto result = co_await get(conn, parse_url(url));
  co_return co_await read_all(result.body);
}

TEST_F(KeptConnectionNginx, TwoGetsInARowUseOneConnection) {
  testing::nginx server(root_.path());
  auto [a, b, open] = run_bounded([&]() -> asio::awaitable<std::tuple<std::string, std::string, bool>> {
    auto conn = co_await net::connect_uri(parse_url(server.url()));
    auto first = co_await fetch_text(conn, server.url("/a.txt"));
    auto second = co_await fetch_text(conn, server.url("/b.txt"));
    co_return std::make_tuple(first, second, conn->usable && conn->socket.is_open());
  }());
  EXPECT_EQ(a, "first file");
  EXPECT_EQ(b, "second file");
  EXPECT_TRUE(open);
  ASSERT_TRUE(server.wait_for_log(2));
  const auto log = server.access_log();
  EXPECT_EQ(log[0].request, "GET /a.txt HTTP/1.1");
  EXPECT_EQ(log[1].request, "GET /b.txt HTTP/1.1");
  // The same connection number with request counts 1 and 2 proves the reuse. The bodies alone
  // would look the same over two sockets.
  EXPECT_EQ(log[0].connection, log[1].connection);
  EXPECT_EQ(log[0].connection_requests, 1u);
  EXPECT_EQ(log[1].connection_requests, 2u);
}

// nginx says "Connection: close" on the last response it allows on a connection: the next
// request goes on a fresh socket, with no failure, and the caller's connection serves on.
TEST_F(KeptConnectionNginx, TheLastResponseNginxAllowsOnAConnectionMakesTheNextUseAFreshOne) {
  // With one request allowed on each connection, the first response is already the last one.
  testing::nginx server(root_.path(), {"keepalive_requests 1;"});
  auto [first, second, usable] = run_bounded([&]() -> asio::awaitable<std::tuple<std::string, std::string, bool>> {
    auto conn = co_await net::connect_uri(parse_url(server.url()));
    auto a = co_await fetch_text(conn, server.url("/a.txt"));
    auto b = co_await fetch_text(conn, server.url("/b.txt"));
    co_return std::make_tuple(a, b, conn->usable);
  }());
  EXPECT_EQ(first, "first file");
  EXPECT_EQ(second, "second file");
  EXPECT_TRUE(usable);
  ASSERT_TRUE(server.wait_for_log(2));
  const auto log = server.access_log();
  EXPECT_NE(log[0].connection, log[1].connection);
  EXPECT_EQ(log[1].connection_requests, 1u);
}

TEST_F(KeptConnectionNginx, ABodyClosedEarlyLeavesTheConnectionReadyForTheNext) {
  testing::nginx server(root_.path(), {"limit_rate 4m;"});
  auto text = run_bounded([&]() -> asio::awaitable<std::string> {
    auto conn = co_await net::connect_uri(parse_url(server.url()));
    {
      auto big = co_await get(conn, parse_url(server.url("/big.bin")));
      co_await big.body.next();
      // Closes the body after one piece, without reading to its end.
      big.body.close();
    }
    co_return co_await fetch_text(conn, server.url("/a.txt"));
  }());
  EXPECT_EQ(text, "first file");
  ASSERT_TRUE(server.wait_for_log(2));
  const auto log = server.access_log();
  EXPECT_EQ(log[0].connection, log[1].connection);
  // nginx counted the whole 1 MiB as sent and served the next request on the same connection, so
  // the rest of the body was consumed and the socket was not dropped.
  EXPECT_EQ(log[0].body_bytes, 1u << 20);
}

TEST_F(KeptConnectionNginx, HeadOnAFreshConnectionDoesNotWaitForABody) {
  // nginx keeps the connection open after the head: waiting for the announced body would hang.
  testing::nginx server(root_.path(), {"keepalive_timeout 60s;"});
  // The 5 s bound is well below the 60 s for which nginx keeps the connection, so a client waiting
  // for the body or the close would fail here.
  auto reply = run_bounded(head(nullptr, parse_url(server.url("/big.bin"))), 5s);
  EXPECT_EQ(reply.result_int(), 200u);
  EXPECT_EQ(reply[http::field::content_length], std::to_string(1 << 20));
  ASSERT_TRUE(server.wait_for_log(1));
  EXPECT_EQ(server.access_log()[0].request, "HEAD /big.bin HTTP/1.1");
}

}  // namespace
}  // namespace kelvo::client
