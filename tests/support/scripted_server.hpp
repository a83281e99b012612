// A scripted HTTP server on 127.0.0.1 for tests, and a bounded runner for coroutines.
//
// The server listens on a free port and plays one script per accepted connection, in
// accept order: wait for a request, send byte blocks, pause, close or reset. It runs on its
// own thread and records everything each connection receives, so a test can check the exact
// bytes of a request and whether the client closed its side.
//
//   using kelvo::testing::step;
//   kelvo::testing::scripted_server server({
//       {step::await_request(), step::send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n"),
//        step::pause(5ms), step::send("hi"), step::close()},
//   });
//   ... GET server.url("/a") ...
//   EXPECT_EQ(server.received(0), "GET /a HTTP/1.1\r\n...");
//
// A script that ends without close() or reset() leaves the connection open; the server keeps
// reading until the client closes it or the server is destroyed. A connection accepted after
// the last script is closed at once, unless the server repeats its last script.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kelvo::testing {

struct step {
  enum class kind { await_request, send, pause, close, reset };
  kind what;
  std::string bytes;
  std::chrono::milliseconds delay{0};

  // Waits until one more complete request head (up to its blank line) has arrived than at
  // the previous await_request() of this connection. Ends the script if the client closes.
  static step await_request() { return {kind::await_request, {}, {}}; }
  // Writes the bytes (with TCP_NODELAY: blocks separated by a pause arrive separately).
  static step send(std::string bytes) { return {kind::send, std::move(bytes), {}}; }
  static step pause(std::chrono::milliseconds delay) { return {kind::pause, {}, delay}; }
  // Closes the connection in order (end of stream for the client).
  static step close() { return {kind::close, {}, {}}; }
  // Aborts the connection: the client sees a reset.
  static step reset() { return {kind::reset, {}, {}}; }
};

using script = std::vector<step>;

class scripted_server {
 public:
  // Connection i plays scripts[i]; with `repeat_last`, connections past the list play the
  // last script again.
  explicit scripted_server(std::vector<script> scripts, bool repeat_last = false);
  ~scripted_server();
  scripted_server(const scripted_server&) = delete;
  scripted_server& operator=(const scripted_server&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:PORT" followed by the path.
  std::string url(std::string_view path = "/") const;

  // Connections accepted so far.
  std::size_t accepted() const;
  bool wait_accepted(std::size_t count, std::chrono::milliseconds limit) const;
  // Every byte received on connection i (accept order, from 0) so far; "" before it exists.
  std::string received(std::size_t connection) const;
  // The request line of every complete request head received so far, connection by connection.
  std::vector<std::string> request_lines() const;
  // Waits until the client has closed (or reset) connection i; false after the limit.
  bool wait_closed_by_client(std::size_t connection, std::chrono::milliseconds limit) const;

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

// Runs `task` on `context` until it completes or `limit` passes. Returns its value or
// rethrows its exception; throws std::runtime_error when the limit passes first (the context
// must not be run again then). A hang therefore fails the test instead of blocking it.
template <typename T>
T run_bounded(boost::asio::io_context& context, boost::asio::awaitable<T> task,
              std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  using value = std::conditional_t<std::is_void_v<T>, bool, T>;
  std::optional<value> result;
  std::exception_ptr error;
  bool done = false;
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(context, std::move(task), [&](std::exception_ptr e) {
      error = e;
      done = true;
    });
  } else {
    boost::asio::co_spawn(context, std::move(task), [&](std::exception_ptr e, T v) {
      error = e;
      if (!e) result.emplace(std::move(v));
      done = true;
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  context.restart();
  while (!done && std::chrono::steady_clock::now() < deadline) {
    if (context.run_one_until(deadline) == 0 && context.stopped()) break;
  }
  if (!done) {
    throw std::runtime_error("timed out after " + std::to_string(limit.count()) + " ms");
  }
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

template <typename T>
T run_bounded(boost::asio::awaitable<T> task, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  boost::asio::io_context context{1};
  return run_bounded(context, std::move(task), limit);
}

}  // namespace kelvo::testing
