#include "playback/loop.hpp"

#include <gtest/gtest.h>

#include "failure.hpp"
#include "support/scripted_server.hpp"

namespace kelvo::playback {
namespace {

using testing::run_bounded;
using testing::scripted_server;
using testing::step;

asio::awaitable<std::string> body_of(client::connection connection, std::string url) {
  auto exchange = co_await try_request_next_chunk(std::move(connection), std::move(url));
  if (!exchange) co_return "(closed)";
  co_return co_await client::read_all(exchange->body);
}

TEST(TryRequestNextChunk, TellsAClosedConnectionFromOtherFailures) {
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
    EXPECT_EQ(std::string(e.what()).rfind("Malformed response", 0), 0U) << e.what();
  }
}

}  // namespace
}  // namespace kelvo::playback
