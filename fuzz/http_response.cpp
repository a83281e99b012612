// The response reader: bytes from a server, through a connected socket pair, into
// read_request and the body stream, up to four responses in a row on one kept connection.
//
// The first byte picks the mode and the reads. Raw (bit 1 clear): the rest is sent as it is;
// every rejection must be the client's own failure and no body piece may exceed its limit.
// Round trip (bit 1 set): the rest describes up to four well-formed responses (framing, any
// status code, interim responses before each, Content-Length lists, body, chunk sizes, chunk
// extensions, trailer fields), which the target writes itself; the client must give back
// every status and every body byte for byte, each piece within its limit, and the one length
// of a Content-Length list. A final 101 and differing Content-Length values must end the
// exchange with their own failure texts, and so must a chunk-size line or a trailer section
// over 65536 bytes, after the body bytes before it.
// Bytes after a response answer no request: the connection must be reusable exactly when
// nothing follows the response it has read (in both modes), and with bit 2 set a stray
// response follows the last one, which a request on the connection must never get.
//
// Every input is served twice: the server's bytes written at once, then in pieces, each
// written once the client has read everything before it, so that each read takes one piece.
// Bits 3-7 of the first byte count the bytes after it that give the piece lengths (the rest
// of the input, the raw bytes or the description, follows them): a byte b is a piece of b + 1
// bytes, the lengths taken in turn and over again; without such bytes, pieces of one byte.
// After 64 pieces the rest goes at once. In pieces, a response read before the next bytes
// come has nothing after it yet: the connection must then be reusable.
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "http/client.hpp"

namespace asio = boost::asio;
namespace client = kelvo::client;
using client::http::verb;

namespace {

constexpr std::size_t max_wire = 100000;  // what the socket pair holds without a reader
constexpr std::size_t max_pieces = 64;  // then the rest at once: the reads bound the speed
constexpr int max_turns = 1000;         // of the event loop, waiting for a read that is due at once

// The server's end of the socket pair: what it sends and how far it has got.
struct server_side {
  std::string_view wire;
  std::size_t sent = 0;      // bytes written so far
  bool client_done = false;  // the client has finished: it reads nothing more
};

// One response as the server sends it and as the client must give it back.
struct planned {
  verb method = verb::get;
  unsigned status = 200;
  std::string reason;
  std::string body;                   // empty for a HEAD, a 204 and a 304
  std::optional<std::string> length;  // the one Content-Length the head must show
  std::string failure;                // the failure that must end the exchange instead
  bool ends_connection = false;       // its body runs until the server closes
  std::string body_failure;           // the failure that must end the body after `body`
  std::size_t end = 0;                // where it ends on the wire
};

constexpr std::size_t framing_limit = 65536;  // of a chunk-size line, and of a trailer section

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
    if (conn->buffer.size() != 0 && client::reusable(*conn)) {
      kelvo::fuzz::finding("a connection with bytes left over found reusable");
    }
  }
}

const std::string stray_response = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstray";

// What check_status must say of the response.
std::string status_text(const planned& p) {
  if (p.status >= 200 && p.status <= 299) return {};
  std::string text = "Get: the server answered " + std::to_string(p.status);
  if (!p.reason.empty()) text += " " + p.reason;
  return text + " for http://u:<password>@h/x";
}

asio::awaitable<void> read_planned(client::connection conn, std::vector<planned> plan, bool stray,
                                   std::shared_ptr<const server_side> server) {
  for (const planned& want : plan) {
    if (!want.failure.empty()) {
      try {
        co_await client::read_request(conn, want.method);
      } catch (const kelvo::failure& f) {
        if (f.what() != want.failure) kelvo::fuzz::finding("a failure text that differs from the one due");
        co_return;
      }
      kelvo::fuzz::finding("a response taken that must fail");
    }
    auto result = co_await client::read_request(conn, want.method);
    if (result.head.result_int() != want.status) kelvo::fuzz::finding("a status that differs from the one sent");
    std::string status;
    try {
      client::check_status(result.head, "Get", "http://u:pw@h/x");
    } catch (const kelvo::failure& f) {
      status = f.what();
    }
    if (status != status_text(want)) kelvo::fuzz::finding("a status check that differs from the status sent");
    if (want.length) {
      if (result.head.count(client::http::field::content_length) != 1 ||
          result.head[client::http::field::content_length] != *want.length) {
        kelvo::fuzz::finding("a Content-Length that differs from the one sent");
      }
    }
    const bool until_close = result.head.count(client::http::field::content_length) == 0 &&
                             result.head.count(client::http::field::transfer_encoding) == 0;
    std::string body;
    try {
      while (auto piece = co_await result.body.next()) {
        check_piece(*piece, until_close, want.method);
        body.append(*piece);
      }
    } catch (const kelvo::failure& f) {
      if (want.body_failure.empty()) throw;
      if (f.what() != want.body_failure) kelvo::fuzz::finding("a body failure text that differs from the one due");
      if (body != want.body) kelvo::fuzz::finding("a body before its failure that differs from the one sent");
      if (conn->usable) kelvo::fuzz::finding("a connection still usable after its body failed");
      co_return;
    }
    if (!want.body_failure.empty()) kelvo::fuzz::finding("a body taken whose framing is over the bound");
    if (body != want.body) kelvo::fuzz::finding("a body that differs from the one sent");
    if (result.body.cut_short()) kelvo::fuzz::finding("a complete body taken for one cut short");
    // Only when nothing after the response has been sent, unless its body ran until the close.
    const bool nothing_after = server->sent == want.end;
    if (client::reusable(*conn) != (nothing_after && !want.ends_connection)) {
      kelvo::fuzz::finding("a connection found reusable with bytes left over, or not without");
    }
  }
  if (!stray) co_return;
  // A response that comes after the request is sent answers it: let the stray one begin first.
  const auto executor = co_await asio::this_coro::executor;
  for (int turn = 0; server->sent == plan.back().end && turn < max_turns; ++turn) {
    co_await asio::post(executor, asio::use_awaitable);
  }
  if (server->sent == plan.back().end) co_return;
  // The request needs a fresh socket, which a URI of no known port cannot have: it must fail.
  const auto uri = client::parse_url("kelvo-fuzz://h/x");
  try {
    co_await client::request(conn, client::make_request(verb::get, uri), uri);
  } catch (const kelvo::failure&) {
    co_return;
  }
  kelvo::fuzz::finding("a stray response taken as the answer to a request");
}

// Reads the description bytes one at a time; 0 once they are used up.
struct description {
  const std::uint8_t* at;
  const std::uint8_t* end;
  std::uint8_t byte() { return at < end ? *at++ : 0; }
  bool done() const { return at >= end; }
  // `n` bytes: those left of the description, then a repeating pattern.
  std::string bytes(std::size_t n) {
    const std::size_t taken = std::min<std::size_t>(n, static_cast<std::size_t>(end - at));
    std::string out(reinterpret_cast<const char*>(at), taken);
    at += taken;
    static const std::string pattern = [] {
      std::string p;
      for (int i = 0; i < 26 * 800; ++i) p.push_back(static_cast<char>('a' + i % 26));
      return p;
    }();
    out.append(pattern, 0, n - taken);  // n stays below the pattern's size
    return out;
  }
};

// Interim responses (1xx other than 101), each with a few fields, possibly a length that
// frames nothing.
std::string interim_heads(description& in, unsigned count) {
  std::string wire;
  for (unsigned i = 0; i < count; ++i) {
    unsigned status = 100 + in.byte() % 100;
    if (status == 101) status = 102;
    wire += "HTTP/1.1 " + std::to_string(status) + " Interim\r\n";
    switch (in.byte() % 4) {
      case 1:
        wire += "Link: </style.css>; rel=preload\r\n";
        break;
      case 2:
        wire += "X-Hint: 1\r\nX-Hint: 2\r\n";
        break;
      case 3:
        wire += "Content-Length: 7\r\n";
        break;
      default:
        break;
    }
    wire += "\r\n";
  }
  return wire;
}

// Text of `n` characters drawn by the input from `alphabet`.
std::string drawn(description& in, std::size_t n, std::string_view alphabet) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += alphabet[in.byte() % alphabet.size()];
  return out;
}

// Up to three chunk extensions: a name, perhaps a token or a quoted value, blanks around.
std::string extensions(description& in) {
  static constexpr std::string_view tchar = "abcXYZ019!#$%&'*+-.^_`|~";
  std::string out;
  for (unsigned count = in.byte() % 4; count > 0; --count) {
    const std::uint8_t shape = in.byte();
    out += (shape & 1) != 0 ? " ;" : ";";
    if ((shape & 2) != 0) out += '\t';
    out += drawn(in, 1 + shape % 5, tchar);
    if ((shape >> 3) % 3 == 1) out += " = " + drawn(in, 1 + in.byte() % 9, tchar);
    if ((shape >> 3) % 3 == 2) out += "=\"" + drawn(in, in.byte() % 9, "a \t!#[]~\x80") + "\\\"\"";
  }
  return out;
}

// The Content-Length of `length` in one of four spellings; the last one's values differ.
std::string length_fields(std::size_t length, unsigned style) {
  const std::string n = std::to_string(length);
  switch (style % 4) {
    case 1:
      return "Content-Length: " + n + ", " + n + "\r\n";
    case 2:
      return "Content-Length: " + n + "\r\ncontent-length: 0" + n + "\r\n";
    case 3:
      return "Content-Length: " + n + ", " + std::to_string(length + 1) + "\r\n";
    default:
      return "Content-Length: " + n + "\r\n";
  }
}

// Up to four responses and their bytes on the wire. The body bytes come from the input too.
std::string plan_responses(description in, std::vector<planned>& plan) {
  std::string wire;
  auto keep = [&](planned& p) {
    p.end = wire.size();
    plan.push_back(std::move(p));
  };
  for (int i = 0; i < 4 && !in.done(); ++i) {
    // Bits 0-1: framing; 2-3: interim responses before it; 4-5: the Content-Length spelling;
    // 6: no reason phrase.
    const std::uint8_t framing = in.byte();
    planned p;
    p.status = (static_cast<unsigned>(in.byte()) << 8 | in.byte()) % 1000;
    // An interim status cannot be final; 101 can, and fails.
    if (p.status >= 100 && p.status <= 199 && p.status != 101) p.status += 100;
    const bool no_body = p.status == 204 || p.status == 304;
    p.reason = (framing & 64) != 0 ? "" : "Whatever";
    const std::size_t length = (static_cast<std::size_t>(in.byte()) << 8 | in.byte()) % 20000;
    wire += interim_heads(in, (framing >> 2) % 4);
    const std::string body = in.bytes(length);
    std::string status_line = "HTTP/1.1 " + std::to_string(p.status);
    if (!p.reason.empty()) status_line += " " + p.reason;
    status_line += "\r\n";
    if (p.status == 101) {
      wire += status_line + "Upgrade: something\r\n\r\n";
      p.failure = "Unsupported status 101: the server switched protocols";
      keep(p);
      return wire;
    }
    const unsigned style = (framing >> 4) % 4;
    switch (framing % 4) {
      case 0:  // fixed length, the length spelled in one of several ways
      case 2:  // a HEAD: a length is announced and nothing follows
        if (framing % 4 == 2) p.method = verb::head;
        wire += status_line + length_fields(body.size(), style) + "\r\n";
        if (style == 3) {
          p.failure = "Malformed response head: differing Content-Length values";
          keep(p);
          return wire;
        }
        if (p.method == verb::get && !no_body) {
          wire += body;
          p.body = body;
        }
        p.length = std::to_string(body.size());
        break;
      case 1: {  // chunked, in pieces whose sizes come from the input
        // The length spelling's bits: 1 chunk extensions, 2 trailer fields, 3 a chunk-size
        // line (bit 7 clear) or the trailer section (bit 7 set) a few bytes from the bound.
        wire += status_line + "Transfer-Encoding: chunked\r\n\r\n";
        if (no_body) break;
        std::vector<std::size_t> pieces;
        for (std::size_t done = 0; done < body.size(); done += pieces.back()) {
          // Once the description is used up, pieces of 4096: not 20000 chunks of one byte.
          const std::size_t size = in.done() ? 4096 : 1 + in.byte() * 97;
          pieces.push_back(std::min<std::size_t>(body.size() - done, size));
        }
        const std::size_t near_bound = style == 3 ? framing_limit - 3 + in.byte() % 8 : 0;
        const bool long_trailer = near_bound != 0 && (framing & 128) != 0;
        // The chunk whose line is long; pieces.size() stands for the last chunk.
        const std::size_t long_line = near_bound != 0 && !long_trailer ? in.byte() % (pieces.size() + 1) : SIZE_MAX;
        p.body = body;
        std::size_t done = 0;
        for (std::size_t i = 0; i <= pieces.size(); ++i) {
          const std::size_t piece = i < pieces.size() ? pieces[i] : 0;
          char size_text[32];
          std::snprintf(size_text, sizeof size_text, "%zx", piece);
          std::string line = size_text;
          if (style == 1) line += extensions(in);
          if (i == long_line) {
            line += ";x=" + std::string(near_bound - line.size() - 3, 'e');
            if (near_bound > framing_limit && p.body_failure.empty()) {
              p.body = body.substr(0, done);
              p.body_failure = "The response body has a chunk-size line longer than 65536 bytes";
            }
          }
          wire += line + "\r\n";
          if (i < pieces.size()) wire += body.substr(done, piece) + "\r\n";
          done += piece;
        }
        if (style == 2) {
          for (unsigned count = in.byte() % 4; count > 0; --count) {
            wire += "X-T" + std::to_string(count) + ":" + drawn(in, in.byte() % 40, " \t!~az\"\x80\xff") + "\r\n";
          }
        }
        if (long_trailer) {
          wire += "X-T: " + std::string(near_bound - 9, 't') + "\r\n";
          if (near_bound > framing_limit) {
            p.body_failure = "The response body has a trailer section longer than 65536 bytes";
          }
        }
        wire += "\r\n";
        if (!p.body_failure.empty()) {
          keep(p);
          return wire;
        }
        break;
      }
      default:  // until the server closes: the last response
        wire += status_line + "\r\n";
        if (!no_body) {
          wire += body;
          p.body = body;
          p.ends_connection = true;
        }
        keep(p);
        return wire;
    }
    keep(p);
  }
  return wire;
}

// Whether the client has read every byte sent: its socket holds none (FIONREAD). A closed
// socket is read no more.
bool all_read(const client::connection_state& c) {
  boost::system::error_code ec;
  return c.socket.is_open() && c.socket.available(ec) == 0 && !ec;
}

// Writes `size` more bytes of the wire; false when the socket takes no more. It never waits:
// the socket holds a whole wire, and a client that closed its end raises no SIGPIPE.
bool send_piece(int fd, server_side& server, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, server.wire.data() + server.sent, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) return false;
    server.sent += static_cast<std::size_t>(n);
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Writes the wire in pieces of `lengths` in turn (all of it at once without lengths), each
// once the client has read every byte before it, then ends the stream.
asio::awaitable<void> feed(int fd, std::shared_ptr<server_side> server, client::connection conn,
                           std::vector<std::size_t> lengths) {
  const auto executor = co_await asio::this_coro::executor;
  for (std::size_t piece = 0; server->sent < server->wire.size(); ++piece) {
    // A bounded wait: the client reads at once what is there, unless it has finished.
    int turns = 0;
    while (!server->client_done && !all_read(*conn) && turns++ < max_turns) {
      co_await asio::post(executor, asio::use_awaitable);
    }
    if (server->client_done || turns > max_turns) break;
    const std::size_t rest = server->wire.size() - server->sent;
    const bool at_once = lengths.empty() || piece == max_pieces;
    if (!send_piece(fd, *server, at_once ? rest : std::min(rest, lengths[piece % lengths.size()]))) break;
  }
  ::shutdown(fd, SHUT_WR);
}

// Serves the wire through a socket pair (see feed) and runs the reader on the client's end
// until both are done.
template <typename Reader>
void serve(std::string_view wire, std::vector<std::size_t> lengths, Reader&& read) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
  // Room for the whole wire unread.
  int buffer = 1 << 20;
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);

  static asio::io_context io{1};  // one for every input: an event loop is costly to set up
  auto conn = std::make_shared<client::connection_state>(io.get_executor());
  conn->socket.assign(asio::generic::stream_protocol(AF_UNIX, SOCK_STREAM), fds[0]);
  auto server = std::make_shared<server_side>();
  server->wire = wire;
  std::exception_ptr error;
  // The server first: at once, the whole wire is there before the client reads.
  asio::co_spawn(io, feed(fds[1], server, conn, std::move(lengths)), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  asio::co_spawn(io, read(conn, server), [&](std::exception_ptr e) {
    error = e;
    server->client_done = true;
  });
  io.restart();
  io.run();
  ::close(fds[1]);
  if (error) std::rethrow_exception(error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > max_wire) return 0;
  // The piece lengths, then the mode's bytes.
  const std::size_t length_bytes = std::min<std::size_t>(data[0] >> 3, size - 1);
  std::vector<std::size_t> lengths(data + 1, data + 1 + length_bytes);
  for (std::size_t& length : lengths) ++length;
  if (lengths.empty()) lengths.push_back(1);
  const std::vector<std::size_t> deliveries[] = {{}, lengths};  // at once, then in pieces
  const std::uint8_t* const rest = data + 1 + length_bytes;
  if ((data[0] & 2) == 0) {
    const bool head_first = (data[0] & 1) != 0;
    const std::string_view wire(reinterpret_cast<const char*>(rest), static_cast<std::size_t>(data + size - rest));
    for (const auto& pieces : deliveries) {
      kelvo::fuzz::expect_only_failures([&] {
        serve(wire, pieces, [&](client::connection conn, std::shared_ptr<const server_side>) {
          return read_raw(std::move(conn), head_first);
        });
      });
    }
    return 0;
  }
  std::vector<planned> plan;
  std::string wire = plan_responses(description{rest, data + size}, plan);
  // A stray response after the last one, unless that one ends the exchange (a failure, or a
  // body read until close).
  const bool stray = (data[0] & 4) != 0 && !plan.empty() && plan.back().failure.empty() &&
                     !plan.back().ends_connection;
  if (stray) wire += stray_response;
  if (wire.size() > max_wire) return 0;
  for (const auto& pieces : deliveries) {
    try {
      serve(wire, pieces, [&](client::connection conn, std::shared_ptr<const server_side> server) {
        std::vector<planned> copy = plan;
        return read_planned(std::move(conn), std::move(copy), stray, std::move(server));
      });
    } catch (const std::exception& e) {
      std::fprintf(stderr, "fuzz finding: well-formed responses rejected: %s\n", e.what());
      std::abort();
    }
  }
  return 0;
}
