// The response reader: bytes from a server, through a connected socket pair, into
// read_request and the body stream, up to four responses in a row on one kept connection.
//
// The first byte picks the mode. Raw (bit 1 clear): the rest is sent as it is; every
// rejection must be the client's own failure and no body piece may exceed its limit.
// Round trip (bit 1 set): the rest describes up to four well-formed responses (framing,
// status, body, chunk sizes), which the target writes itself; the client must give back
// every status and every body byte for byte, each piece within its limit.
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "check.hpp"
#include "http/client.hpp"

namespace asio = boost::asio;
namespace client = kelvo::client;
using client::http::verb;

namespace {

constexpr std::size_t max_wire = 100000;  // what the socket pair holds without a reader

// One response as the server sends it and as the client must give it back.
struct planned {
  verb method = verb::get;
  unsigned status = 200;
  std::string body;  // empty for a HEAD
};

void check_piece(std::string_view piece, bool until_close, verb method) {
  if (piece.size() > 32768) kelvo::fuzz::finding("a body piece over 32768 bytes");
  if (until_close && method != verb::head && piece.size() > 4096) {
    kelvo::fuzz::finding("a piece over 4096 bytes of a body read until close");
  }
}

asio::awaitable<void> read_raw(client::connection conn, bool head_first) {
  for (int i = 0; i < 4; ++i) {
    const verb method = i == 0 && head_first ? verb::head : verb::get;
    auto result = co_await client::read_request(conn, method);
    const bool until_close = result.head.count(client::http::field::content_length) == 0 &&
                             result.head.count(client::http::field::transfer_encoding) == 0;
    while (auto piece = co_await result.body.next()) check_piece(*piece, until_close, method);
  }
}

asio::awaitable<void> read_planned(client::connection conn, std::vector<planned> plan) {
  for (const planned& want : plan) {
    auto result = co_await client::read_request(conn, want.method);
    if (result.head.result_int() != want.status) kelvo::fuzz::finding("a status that differs from the one sent");
    const bool until_close = result.head.count(client::http::field::content_length) == 0 &&
                             result.head.count(client::http::field::transfer_encoding) == 0;
    std::string body;
    while (auto piece = co_await result.body.next()) {
      check_piece(*piece, until_close, want.method);
      body.append(*piece);
    }
    if (body != want.body) kelvo::fuzz::finding("a body that differs from the one sent");
    if (result.body.cut_short()) kelvo::fuzz::finding("a complete body taken for one cut short");
  }
}

// Reads the description bytes one at a time; 0 once they are used up.
struct description {
  const std::uint8_t* at;
  const std::uint8_t* end;
  std::uint8_t byte() { return at < end ? *at++ : 0; }
  bool done() const { return at >= end; }
};

// Up to four responses and their bytes on the wire. The body bytes come from the input too.
std::string plan_responses(description in, std::vector<planned>& plan) {
  std::string wire;
  for (int i = 0; i < 4 && !in.done(); ++i) {
    const std::uint8_t framing = in.byte();
    planned p;
    // 1xx, 204 and 304 have no body by definition: keep to codes that carry one.
    p.status = 200 + in.byte() % 100;
    if (p.status == 204) p.status = 299;
    const std::size_t length = (static_cast<std::size_t>(in.byte()) << 8 | in.byte()) % 20000;
    std::string body;
    for (std::size_t n = 0; n < length; ++n) body.push_back(static_cast<char>(in.done() ? 'a' + n % 26 : in.byte()));
    const std::string status_line = "HTTP/1.1 " + std::to_string(p.status) + " Whatever\r\n";
    switch (framing % 4) {
      case 0:  // fixed length
        wire += status_line + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        p.body = body;
        break;
      case 1: {  // chunked, in pieces whose sizes come from the input
        wire += status_line + "Transfer-Encoding: chunked\r\n\r\n";
        std::size_t done = 0;
        while (done < body.size()) {
          const std::size_t piece = std::min<std::size_t>(body.size() - done, 1 + in.byte() * 97);
          char size_text[32];
          std::snprintf(size_text, sizeof size_text, "%zx\r\n", piece);
          wire += size_text + body.substr(done, piece) + "\r\n";
          done += piece;
        }
        wire += "0\r\n\r\n";
        p.body = body;
        break;
      }
      case 2:  // a HEAD: a length is announced and nothing follows
        p.method = verb::head;
        wire += status_line + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        break;
      default:  // until the server closes: the last response
        wire += status_line + "\r\n" + body;
        p.body = body;
        plan.push_back(std::move(p));
        return wire;
    }
    plan.push_back(std::move(p));
  }
  return wire;
}

// Sends the bytes and closes the server's side, then runs the reader to its end.
template <typename Reader>
void serve(std::string_view wire, Reader&& read) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
  // The whole response is in the socket before the client reads; then end of stream.
  int buffer = 1 << 20;
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  while (!wire.empty()) {
    const ssize_t n = ::write(fds[1], wire.data(), wire.size());
    if (n <= 0) break;
    wire.remove_prefix(static_cast<std::size_t>(n));
  }
  ::shutdown(fds[1], SHUT_WR);

  static asio::io_context io{1};  // one for every input: an event loop is costly to set up
  auto conn = std::make_shared<client::connection_state>(io.get_executor());
  conn->socket.assign(asio::generic::stream_protocol(AF_UNIX, SOCK_STREAM), fds[0]);
  std::exception_ptr error;
  asio::co_spawn(io, read(std::move(conn)), [&](std::exception_ptr e) { error = e; });
  io.restart();
  io.run();
  ::close(fds[1]);
  if (error) std::rethrow_exception(error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > max_wire) return 0;
  if ((data[0] & 2) == 0) {
    const bool head_first = (data[0] & 1) != 0;
    const std::string_view wire(reinterpret_cast<const char*>(data) + 1, size - 1);
    kelvo::fuzz::expect_only_failures(
        [&] { serve(wire, [&](client::connection conn) { return read_raw(std::move(conn), head_first); }); });
    return 0;
  }
  std::vector<planned> plan;
  const std::string wire = plan_responses(description{data + 1, data + size}, plan);
  if (wire.size() > max_wire) return 0;
  try {
    serve(wire, [&](client::connection conn) {
      std::vector<planned> copy = plan;
      return read_planned(std::move(conn), std::move(copy));
    });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fuzz finding: well-formed responses rejected: %s\n", e.what());
    std::abort();
  }
  return 0;
}
