// Requests over a fresh or a kept connection, and the response body as a stream.
#include "http/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <algorithm>
#include <cctype>
#include <cstring>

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
};

}  // namespace detail

namespace {

constexpr std::size_t read_size = 65536;
constexpr std::size_t fixed_piece = 32768;  // fixed length and chunked bodies
constexpr std::size_t eof_piece = 4096;     // bodies read until the server closes
constexpr std::size_t head_limit = 65536;

const std::string user_agent = "kelvo/" KELVO_VERSION;

void close_socket(connection_state& c) {
  boost::system::error_code ignored;
  c.socket.close(ignored);
}

void close_for_good(connection_state& c) {
  close_socket(c);
  c.usable = false;
  c.busy = false;
  c.unread.reset();
}

bool is_closed_by_peer(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe;
}

struct status_line {
  std::string_view version;
  std::string_view code;
  std::string_view reason;
};

// Words are separated by single blanks; at least two, a known version, a numeric code.
status_line check_first_line(std::string_view line) {
  const auto blank = line.find(' ');
  if (blank == std::string_view::npos) {
    throw failure("Malformed response first line: " + std::string(line));
  }
  status_line s;
  s.version = line.substr(0, blank);
  const auto rest = line.substr(blank + 1);
  s.code = rest.substr(0, rest.find(' '));
  if (s.version != "HTTP/1.0" && s.version != "HTTP/1.1") {
    throw failure("Malformed response version: " + std::string(s.version));
  }
  const bool digits = !s.code.empty() && s.code.size() <= 3 &&
                      std::all_of(s.code.begin(), s.code.end(),
                                  [](unsigned char c) { return std::isdigit(c) != 0; });
  if (!digits) throw failure("Malformed response status code: " + std::string(s.code));
  s.reason = rest.size() > s.code.size() ? rest.substr(s.code.size() + 1) : std::string_view{};
  return s;
}

std::string_view strip_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Where the head ends (one past the blank line's LF), scanning from `from`; npos if not yet.
std::size_t find_end_of_head(std::string_view data, std::size_t from) {
  for (std::size_t i = data.find('\n', from); i != std::string_view::npos; i = data.find('\n', i + 1)) {
    if (i + 1 < data.size() && data[i + 1] == '\n') return i + 2;
    if (i + 2 < data.size() && data[i + 1] == '\r' && data[i + 2] == '\n') return i + 3;
  }
  return std::string_view::npos;
}

// The parser takes a Content-Length that is a plain decimal number or a list of them (it
// accepts identical values as one and rejects differing ones). Any other text still reaches
// the caller as sent (the caller decides what it is worth), and the body is then read until
// the server closes; such a header passes the parser renamed. A HEAD response has no body to
// frame, so when the parser cannot read its length (digits beyond 64 bits) every length
// passes renamed, to reach the caller as sent.
constexpr std::string_view unparsed_content_length = "x-kelvo-unparsed-content-length";

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool is_plain_length(std::string_view value) {
  return !value.empty() && std::all_of(value.begin(), value.end(), [](unsigned char c) {
    return std::isdigit(c) != 0;
  });
}

// "5" or "5, 5": comma-separated plain numbers, none empty.
bool is_length_list(std::string_view value) {
  for (;;) {
    const auto comma = value.find(',');
    if (!is_plain_length(trim_blanks(value.substr(0, comma)))) return false;
    if (comma == std::string_view::npos) return true;
    value.remove_prefix(comma + 1);
  }
}

// The head as the parser takes it: a three-digit code without reason, every line ended by
// CRLF, and each Content-Length that the parser is not to read renamed.
std::string normalise_head(const status_line& s, std::string_view fields, bool parse_lengths) {
  std::string out;
  out.reserve(fields.size() + 32);
  out.append(s.version).append(" ");
  out.append(3 - s.code.size(), '0').append(s.code).append(" \r\n");
  while (!fields.empty()) {
    const auto nl = fields.find('\n');
    const std::string_view line = strip_cr(fields.substr(0, nl));
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && iequals(line.substr(0, colon), "content-length") &&
        !(parse_lengths && is_length_list(trim_blanks(line.substr(colon + 1))))) {
      out.append(unparsed_content_length).append(line.substr(colon)).append("\r\n");
    } else {
      out.append(line).append("\r\n");
    }
    fields.remove_prefix(nl == std::string_view::npos ? fields.size() : nl + 1);
  }
  return out;
}

// The caller sees one Content-Length of the value the parser took from a list, and every
// Content-Length that the parser was not shown as it was sent.
void restore_content_length(response& head, const boost::optional<std::uint64_t>& parsed) {
  if (parsed) {
    const auto first = head.find(http::field::content_length);
    if (head.count(http::field::content_length) > 1 ||
        (first != head.end() && first->value().find(',') != std::string_view::npos)) {
      head.set(http::field::content_length, std::to_string(*parsed));
    }
  }
  for (auto it = head.find(unparsed_content_length); it != head.end(); it = head.find(unparsed_content_length)) {
    head.insert(http::field::content_length, it->value());
    head.erase(it);
  }
}

std::string_view buffered(const connection_state& c) {
  const auto data = c.buffer.data();
  return {static_cast<const char*>(data.data()), data.size()};
}

// Reads what the socket has into the connection's buffer. After the server's end of stream
// nothing more can come and the socket is not read again (a second read there would wait
// for an event that never comes): end of stream again.
asio::awaitable<boost::system::error_code> read_more(connection_state& c) {
  if (c.peer_closed) co_return asio::error::eof;
  auto [ec, n] = co_await c.socket.async_read_some(c.buffer.prepare(read_size), asio::as_tuple(asio::use_awaitable));
  c.buffer.commit(n);
  co_return ec;
}

struct head_span {
  std::size_t first_end;  // one past the status line's LF
  std::size_t end;        // one past the blank line's LF
};

// Reads until the head at the start of the buffer is complete. `after_interim`: an interim
// response has come before it, so an end of stream here is not one before any response.
asio::awaitable<head_span> await_head(connection_state& c, bool after_interim) {
  std::size_t first_end = 0;  // 0 until the first line has come
  std::size_t scan_from = 0;
  for (;;) {
    const auto data = buffered(c);
    if (first_end == 0) {
      if (const auto nl = data.find('\n'); nl != std::string_view::npos) {
        check_first_line(strip_cr(data.substr(0, nl)));
        first_end = nl + 1;
        scan_from = nl;
      }
    }
    if (first_end != 0) {
      const std::size_t end = find_end_of_head(data, scan_from);
      if (end != std::string_view::npos) co_return head_span{first_end, end};
      scan_from = std::max(first_end - 1, data.size() >= 2 ? data.size() - 2 : 0);
    }
    // Everything buffered belongs to this head: the limit holds for each head on its own.
    if (data.size() >= head_limit) {
      throw failure("Response head too long: more than " + std::to_string(head_limit) + " bytes");
    }
    const boost::system::error_code ec = co_await read_more(c);
    if (!ec) continue;
    if (is_closed_by_peer(ec)) {
      c.peer_closed = true;
      const auto partial = buffered(c);
      if (partial.empty()) {
        if (after_interim) throw failure("Connection closed by remote host before the final response");
        throw failure("Connection closed by remote host");
      }
      if (first_end == 0) check_first_line(strip_cr(partial));
      throw failure("Connection closed by remote host before the end of the response head");
    }
    throw failure("Error while reading the response head: " + ec.message());
  }
}

using parsed_head = std::pair<response, std::unique_ptr<detail::body_reader>>;

// Parses the head that `span` marks and takes it off the buffer.
parsed_head parse_head(connection_state& c, head_span span, http::verb method) {
  const auto data = buffered(c);
  const status_line first = check_first_line(strip_cr(data.substr(0, span.first_end - 1)));
  const auto fields = data.substr(span.first_end, span.end - span.first_end);
  auto parse = [&](bool parse_lengths) {
    auto reader = std::make_unique<detail::body_reader>();
    auto& parser = reader->parser;
    parser.header_limit(static_cast<std::uint32_t>(2 * head_limit + 16));
    parser.body_limit(boost::none);
    if (method == http::verb::head) parser.skip(true);
    const std::string head = normalise_head(first, fields, parse_lengths);
    beast::error_code ec;
    parser.put(asio::buffer(head), ec);
    if (!ec && !parser.is_header_done()) ec = http::error::need_more;
    return std::make_pair(std::move(reader), ec);
  };
  auto attempt = parse(true);
  if (attempt.second == http::error::bad_content_length && method == http::verb::head) {
    attempt = parse(false);
  }
  auto& [reader, ec] = attempt;
  if (ec == http::error::multiple_content_length) {
    throw failure("Malformed response head: differing Content-Length values");
  }
  if (ec == http::error::need_more) throw failure("Malformed response head: incomplete");
  if (ec) throw failure("Malformed response head: " + ec.message());
  auto& parser = reader->parser;
  // A body that is complete before it starts (HEAD, 1xx, 204, 304) is empty, whatever the
  // Content-Length says.
  if (parser.is_done()) {
    reader->length = 0;
  } else if (const auto length = parser.content_length()) {
    reader->length = *length;
  }
  parser.get().body().limit = parser.need_eof() ? eof_piece : fixed_piece;
  // The head leaves the parser, which only needs the body from here on (trailers are dropped).
  response result = std::move(parser.get().base());
  result.reason(first.reason);
  restore_content_length(result, parser.content_length());
  c.buffer.consume(span.end);
  return {std::move(result), std::move(reader)};
}

// Reads the final response head, past any interim (1xx) responses before it; the body stays
// in the connection's buffer.
asio::awaitable<parsed_head> read_head(connection conn, http::verb method) {
  auto& c = *conn;
  bool after_interim = false;
  for (;;) {
    const head_span span = co_await await_head(c, after_interim);
    auto parsed = parse_head(c, span, method);
    const unsigned status = parsed.first.result_int();
    if (status == 101) throw failure("Unsupported status 101: the server switched protocols");
    if (status < 100 || status > 199) co_return parsed;
    // An interim response has no body: the final one follows it.
    after_interim = true;
  }
}

asio::awaitable<exchange> read_response(connection conn, http::verb method, bool fresh) {
  try {
    auto [head, reader] = co_await read_head(conn, method);
    co_return exchange{std::move(head), body_stream(conn, std::move(reader), fresh)};
  } catch (...) {
    close_for_good(*conn);
    throw;
  }
}

// Makes a kept connection ready for its next request.
asio::awaitable<void> make_ready(connection conn) {
  if (!conn->usable) throw failure("Connection is closed: an earlier request on it failed");
  if (conn->busy) {
    close_for_good(*conn);
    throw failure("Connection busy: the previous response body has not been read to its end");
  }
  if (conn->unread) {
    conn->busy = true;
    body_stream rest(conn, std::move(conn->unread), false);
    while (co_await rest.next()) {
    }
  }
  if (conn->peer_closed) {
    close_for_good(*conn);
    throw failure("Connection closed by remote host");
  }
}

urls::url url_of_request(const http::request<http::string_body>& req) {
  std::string host(req["host"]);
  if (host.empty()) host = "localhost";
  return parse_url("http://" + host + std::string(req.target()));
}

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Where the authority of a URL text ends ("//" at its start or after the scheme), or 0.
std::pair<std::size_t, std::size_t> authority_span(std::string_view text) {
  std::size_t start = 0;
  const auto colon = text.find(':');
  const auto delim = text.find_first_of("/?#");
  if (colon != std::string_view::npos && (delim == std::string_view::npos || colon < delim)) {
    start = colon + 1;
  }
  if (text.substr(start, 2) != "//") return {0, 0};
  start += 2;
  const auto end = text.find_first_of("/?#", start);
  return {start, end == std::string_view::npos ? text.size() : end};
}

}  // namespace

std::string masked_url(std::string_view text) {
  const auto [start, end] = authority_span(text);
  const auto authority = text.substr(start, end - start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  const auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, start + colon + 1)) + std::string(net::password_mask) +
         std::string(text.substr(start + at));
}

connection_state::connection_state(asio::any_io_executor executor) : socket(std::move(executor)) {}
connection_state::~connection_state() = default;

body_stream::body_stream(connection conn, std::unique_ptr<detail::body_reader> reader, bool fresh)
    : conn_(std::move(conn)), reader_(std::move(reader)), fresh_(fresh), content_length_(reader_->length) {
  conn_->busy = true;
  if (reader_->parser.is_done()) finish();
}

body_stream::body_stream(body_stream&& other) noexcept
    : conn_(std::move(other.conn_)),
      reader_(std::move(other.reader_)),
      fresh_(other.fresh_),
      cut_short_(other.cut_short_),
      content_length_(other.content_length_) {}

body_stream& body_stream::operator=(body_stream&& other) noexcept {
  if (this != &other) {
    close();
    conn_ = std::move(other.conn_);
    reader_ = std::move(other.reader_);
    fresh_ = other.fresh_;
    cut_short_ = other.cut_short_;
    content_length_ = other.content_length_;
  }
  return *this;
}

body_stream::~body_stream() { close(); }

void body_stream::finish() {
  if (fresh_) {
    close_socket(*conn_);
  }
  conn_->busy = false;
  reader_.reset();
  conn_.reset();
}

void body_stream::fail(const std::string& message) {
  close_for_good(*conn_);
  reader_.reset();
  conn_.reset();
  throw failure(message);
}

void body_stream::close() {
  if (!reader_) return;
  if (fresh_ || reader_->parser.is_done()) {
    finish();
    return;
  }
  conn_->unread = std::move(reader_);
  conn_->busy = false;
  conn_.reset();
}

asio::awaitable<std::optional<std::string_view>> body_stream::next() {
  if (!reader_) co_return std::nullopt;
  auto& c = *conn_;
  auto& parser = reader_->parser;
  auto& body = parser.get().body();
  body.piece = {};
  for (;;) {
    if (parser.is_done()) {
      finish();
      co_return std::nullopt;
    }
    if (c.buffer.size() != 0) {
      beast::error_code ec;
      const std::size_t used = parser.put(c.buffer.data(), ec);
      // The piece still points into the buffer: consuming moves no bytes.
      c.buffer.consume(used);
      if (!body.piece.empty()) co_return body.piece;
      if (ec && ec != http::error::need_more && ec != http::error::need_buffer) {
        fail("Malformed response body: " + ec.message());
      }
      if (used != 0 && !ec) continue;
    }
    const boost::system::error_code ec = co_await read_more(c);
    if (ec == asio::error::eof) {
      // The end of a body read until close; a body cut short simply ends here, shorter.
      c.peer_closed = true;
      beast::error_code ec_eof;
      parser.put_eof(ec_eof);  // partial_message unless the body runs until the close
      cut_short_ = static_cast<bool>(ec_eof);
      finish();
      co_return std::nullopt;
    }
    if (ec) fail("Error while reading the response body: " + ec.message());
  }
}

asio::awaitable<std::string> read_all(body_stream& body, std::string url, std::size_t limit) {
  auto too_large = [&] {
    body.close();
    return failure("The response body of " + masked_url(url) + " is larger than the limit of " +
                   std::to_string(limit) + " bytes");
  };
  std::string text;
  if (const auto length = body.content_length()) {
    // Known up front: refuse it unread, or take its memory once instead of growing into it.
    if (*length > limit) throw too_large();
    text.reserve(static_cast<std::size_t>(*length));
  }
  while (auto piece = co_await body.next()) {
    if (piece->size() > limit - text.size()) throw too_large();
    text.append(*piece);
  }
  co_return text;
}

bool is_success(const response& head) { return head.result_int() >= 200 && head.result_int() <= 299; }

namespace {

// The reason phrase as the server sent it. The header's own accessor gives a standard phrase
// (or "<unknown-status>") in place of an empty one; the fields keep the text as set.
struct sent_reason : http::fields {
  static std::string_view of(const response& head) {
    constexpr auto get = &sent_reason::get_reason_impl;
    return (static_cast<const http::fields&>(head).*get)();
  }
};

}  // namespace

void check_status(const response& head, std::string_view what, std::string_view url) {
  if (is_success(head)) return;
  std::string text(what);
  text += ": the server answered ";
  text += std::to_string(head.result_int());
  if (const auto reason = sent_reason::of(head); !reason.empty()) text.append(" ").append(reason);
  text += " for ";
  text += masked_url(url);
  throw failure(text);
}

urls::url parse_url(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  const auto [auth_start, auth_end] = authority_span(text);
  std::string fixed;
  fixed.reserve(text.size());
  bool in_fragment = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool in_authority = i >= auth_start && i < auth_end;
    bool escape = c <= 0x20 || c >= 0x7f || std::strchr("\"<>\\^`{|}", c) != nullptr;
    if (c == '%') escape = !(i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2]));
    if ((c == '[' || c == ']') && !in_authority) escape = true;
    if (c == '#') {
      escape = in_fragment;
      in_fragment = true;
    }
    if (escape) {
      fixed += '%';
      fixed += hex[c >> 4];
      fixed += hex[c & 15];
    } else {
      fixed += static_cast<char>(c);
    }
  }
  auto parsed = urls::parse_uri_reference(fixed);
  if (!parsed) throw failure("Invalid URI " + masked_url(text) + ": " + parsed.error().message());
  // The parser takes "h:8x/" for port 8 and path "x/"; after an authority a path starts with '/'.
  const auto path = parsed->encoded_path();
  if (parsed->has_authority() && !path.empty() && path.front() != '/') {
    throw failure("Invalid URI " + masked_url(text) + ": bad port");
  }
  return urls::url(*parsed);
}

http::request<http::string_body> make_request(http::verb method, const urls::url& uri,
                                              const http::fields& extra, std::string body,
                                              bool chunked) {
  http::request<http::string_body> req;
  req.method(method);
  req.version(11);
  std::string target(uri.encoded_path());
  if (target.empty()) target = "/";
  if (uri.has_query()) target.append("?").append(uri.encoded_query());
  req.target(target);

  auto set_default = [&](std::string_view name, std::string_view value) {
    if (extra.count(name) == 0) req.set(name, value);
  };
  std::string host(uri.encoded_host());
  if (host.empty()) host = "localhost";
  if (uri.has_port() && !uri.port().empty()) host.append(":").append(uri.port());
  set_default("host", host);
  set_default("user-agent", user_agent);
  if (uri.has_password() && !uri.user().empty()) {
    const std::string credentials = uri.user() + ":" + uri.password();
    std::string encoded(beast::detail::base64::encoded_size(credentials.size()), '\0');
    encoded.resize(beast::detail::base64::encode(encoded.data(), credentials.data(), credentials.size()));
    set_default("authorization", "Basic " + encoded);
  }
  for (const auto& field : extra) req.insert(field.name_string(), field.value());

  if (!body.empty()) {
    if (chunked) {
      req.chunked(true);
    } else {
      req.content_length(body.size());
    }
    req.body() = std::move(body);
  }
  return req;
}

asio::awaitable<exchange> request(connection conn, http::request<http::string_body> req,
                                  std::optional<urls::url> uri, connect_options opts) {
  const bool fresh = !conn;
  if (fresh) {
    // A named target: GCC 12 destroys a temporary made by ?: inside a co_await twice.
    urls::url target = uri ? std::move(*uri) : url_of_request(req);
    conn = co_await net::connect_uri(std::move(target), std::move(opts));
  } else {
    co_await make_ready(conn);
  }
  conn->busy = true;
  auto [ec, n] = co_await http::async_write(conn->socket, req, asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) {
    close_for_good(*conn);
    // A server that has closed the connection can make the write fail rather than the read.
    if (is_closed_by_peer(ec)) throw failure("Connection closed by remote host");
    throw failure("Error while sending the request: " + ec.message());
  }
  co_return co_await read_response(std::move(conn), req.method(), fresh);
}

asio::awaitable<exchange> read_request(connection conn, http::verb method) {
  if (!conn->usable) throw failure("Connection is closed: an earlier request on it failed");
  conn->busy = true;
  co_return co_await read_response(std::move(conn), method, false);
}

asio::awaitable<exchange> call(connection conn, http::verb method, urls::url uri, options opts,
                               std::string body, bool chunked) {
  auto req = make_request(method, uri, opts.headers, std::move(body), chunked);
  co_return co_await request(std::move(conn), std::move(req), std::move(uri),
                             static_cast<connect_options>(std::move(opts)));
}

asio::awaitable<exchange> get(connection conn, urls::url uri, options opts) {
  co_return co_await call(std::move(conn), http::verb::get, std::move(uri), std::move(opts));
}

asio::awaitable<response> head(connection conn, urls::url uri, options opts) {
  auto result = co_await call(std::move(conn), http::verb::head, std::move(uri), std::move(opts));
  result.body.close();
  co_return std::move(result.head);
}

asio::awaitable<std::vector<std::pair<response, std::string>>> callv(
    urls::url uri, std::vector<http::request<http::string_body>> requests, connect_options opts) {
  auto conn = co_await net::connect_uri(uri, std::move(opts));
  std::vector<std::pair<response, std::string>> out;
  for (auto& req : requests) {
    auto result = co_await request(conn, std::move(req), uri);
    std::string body = co_await read_all(result.body);
    out.emplace_back(std::move(result.head), std::move(body));
  }
  co_return out;
}

asio::awaitable<exchange> post(urls::url uri, std::string body, bool chunked, options opts) {
  co_return co_await call(nullptr, http::verb::post, std::move(uri), std::move(opts), std::move(body),
                          chunked);
}

asio::awaitable<exchange> post_form(urls::url uri,
                                    std::vector<std::pair<std::string, std::vector<std::string>>> params,
                                    options opts) {
  urls::url form;
  for (const auto& [name, values] : params) {
    for (const auto& value : values) form.params().append({name, value});
  }
  opts.headers.set("content-type", "application/x-www-form-urlencoded");
  co_return co_await post(std::move(uri), std::string(form.encoded_query()), false, std::move(opts));
}

asio::awaitable<exchange> put(urls::url uri, std::string body, bool chunked, options opts) {
  co_return co_await call(nullptr, http::verb::put, std::move(uri), std::move(opts), std::move(body),
                          chunked);
}

asio::awaitable<exchange> patch(urls::url uri, std::string body, bool chunked, options opts) {
  co_return co_await call(nullptr, http::verb::patch, std::move(uri), std::move(opts), std::move(body),
                          chunked);
}

asio::awaitable<exchange> delete_(urls::url uri, std::string body, bool chunked, options opts) {
  co_return co_await call(nullptr, http::verb::delete_, std::move(uri), std::move(opts),
                          std::move(body), chunked);
}

}  // namespace kelvo::client
