// The response reader: bytes from a server, through a connected socket pair, into
// read_request and the body stream, up to four responses in a row on one kept connection.
// Every rejection is the client's own failure, and no body piece exceeds its limit.
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>

#include "check.hpp"
#include "http/client.hpp"

namespace asio = boost::asio;
namespace client = kelvo::client;

namespace {

asio::awaitable<void> read_responses(client::connection conn, bool head_first) {
  for (int i = 0; i < 4; ++i) {
    const auto method = i == 0 && head_first ? client::http::verb::head : client::http::verb::get;
    auto result = co_await client::read_request(conn, method);
    const bool until_close = result.head.count(client::http::field::content_length) == 0 &&
                             result.head.count(client::http::field::transfer_encoding) == 0;
    while (auto piece = co_await result.body.next()) {
      if (piece->size() > 32768) kelvo::fuzz::finding("a body piece over 32768 bytes");
      if (until_close && method != client::http::verb::head && piece->size() > 4096) {
        kelvo::fuzz::finding("a piece over 4096 bytes of a body read until close");
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 100000) return 0;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  // The whole response is in the socket before the client reads; then end of stream.
  int buffer = 1 << 20;
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  const std::uint8_t* bytes = data + 1;
  std::size_t left = size - 1;
  while (left > 0) {
    const ssize_t n = ::write(fds[1], bytes, left);
    if (n <= 0) break;
    bytes += n;
    left -= static_cast<std::size_t>(n);
  }
  ::shutdown(fds[1], SHUT_WR);

  asio::io_context io{1};
  auto conn = std::make_shared<client::connection_state>(io.get_executor());
  conn->socket.assign(asio::generic::stream_protocol(AF_UNIX, SOCK_STREAM), fds[0]);
  std::exception_ptr error;
  asio::co_spawn(io, read_responses(conn, (data[0] & 1) != 0), [&](std::exception_ptr e) { error = e; });
  io.run();
  ::close(fds[1]);
  if (error) kelvo::fuzz::expect_only_failures([&] { std::rethrow_exception(error); });
  return 0;
}
