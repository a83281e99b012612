// Internals shared by the client's sources: the body reader, the connection's buffer and
// socket, and the response reader that requests hand their connection to.
#pragma once

#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/client.hpp"

namespace kelvo::client {
namespace detail {

// A body whose reader keeps a view of the parsed bytes (they stay in the connection's read
// buffer) instead of copying them, one piece of at most `limit` bytes per parser call.
struct view_body {
  struct value_type {
    std::string_view piece;
    std::size_t limit = 32768;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& value) : value_(value) {}

    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }

    template <class Buffers>
    std::size_t put(const Buffers& buffers, beast::error_code& ec) {
      if (!value_.piece.empty()) {
        ec = http::error::need_buffer;
        return 0;
      }
      // The parser hands over one contiguous buffer.
      const asio::const_buffer b = *asio::buffer_sequence_begin(buffers);
      const std::size_t n = std::min(b.size(), value_.limit);
      value_.piece = std::string_view(static_cast<const char*>(b.data()), n);
      ec = {};
      return n;
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& value_;
  };
};

struct body_reader {
  http::response_parser<view_body> parser;
  std::optional<std::uint64_t> length;  // of the body, as its Content-Length announces it
  std::string url;                      // of the request, named by the body's failures
  // Where the trailer section starts in the buffer once the last chunk's line has come; 0
  // before.
  std::size_t trailer_start = 0;
};

constexpr std::size_t read_size = 65536;
constexpr std::size_t fixed_piece = 32768;  // fixed length and chunked bodies
constexpr std::size_t eof_piece = 4096;     // bodies read until the server closes
constexpr std::size_t head_limit = 65536;
// A chunk-size line with its extensions (without its CRLF), and the trailer section (its
// fields and the blank line that ends the body), may each take this many bytes.
constexpr std::size_t framing_limit = 65536;

// " of URL", the password masked, for failure texts that name a request's URL; nothing
// without a URL.
std::string of_url(std::string_view url);

void close_socket(connection_state& c);
// Closes the connection and marks it unusable: every later request on it fails.
void close_for_good(connection_state& c);
// Throws the failure of a connection closed for good.
void check_usable(const connection_state& c);
bool is_closed_by_peer(const boost::system::error_code& ec);

// The bytes read off the socket and not parsed yet.
std::string_view buffered(const connection_state& c);

// Reads what the socket has into the connection's buffer. After the server's end of stream
// nothing more can come and the socket is not read again (a second read there would wait
// for an event that never comes): end of stream again.
asio::awaitable<boost::system::error_code> read_more(connection_state& c);

// Reads the final response (past any interim ones) and completes with its head and the body
// stream over the rest; a failure closes the connection for good. `url` is the request's,
// named by the failures of a head that cannot frame its body (none for a bare read).
asio::awaitable<exchange> read_response(connection conn, http::verb method, bool fresh, std::string url = {});

}  // namespace detail
}  // namespace kelvo::client
