// The response body as a stream, and whole documents read from it.
#include <boost/beast/http/error.hpp>
#include <algorithm>
#include <string>

#include "http/internal.hpp"

namespace kelvo::client {

using namespace detail;

namespace {

// "The response body of URL"; without a URL, "The response body".
std::string body_of(const std::string& url) { return "The response body" + of_url(url); }

// Where a chunk-size line starts: after the CRLF that ends the previous chunk's data.
std::size_t line_start(std::string_view data) { return data.substr(0, 2) == "\r\n" ? 2 : 0; }

// Whether a chunk-size line is the last chunk's: a size of zeros. (Any other whole line
// that leaves the parser waiting has a CR inside a quoted extension: the line goes on.)
bool is_last_chunk(std::string_view line) {
  const std::size_t digits = std::min(line.find_first_not_of("0123456789abcdefABCDEF"), line.size());
  return digits != 0 && line.substr(0, digits).find_first_not_of('0') == std::string_view::npos;
}

// How many of the buffered bytes the parser may see before the last chunk's line: room for a
// body piece and for a chunk-size line within the limit, never for a longer line.
std::size_t parser_window(std::string_view data) { return line_start(data) + framing_limit + 2; }

// One past the blank line that ends the trailer section, which starts at `trailer_start`
// (the last chunk's line ends with the CRLF just before it); npos while it has not come
// within the limit. The parser looks for the same four bytes from the same place.
std::size_t trailer_end(std::string_view data, std::size_t trailer_start) {
  const std::size_t from = trailer_start - 2;
  const std::size_t at = data.substr(0, trailer_start + framing_limit).find("\r\n\r\n", from);
  return at == std::string_view::npos ? at : at + 4;
}

// The capacity that a document of `needed` bytes grows to: doubled while that stays within
// half the limit, then the limit itself. A growth copies the old bytes into the new memory,
// so the last one (from at most half the limit) never holds more than the limit.
std::size_t grown_capacity(std::size_t capacity, std::size_t needed, std::size_t limit) {
  if (capacity >= limit / 2) return limit;
  const std::size_t doubled = std::max(needed, 2 * capacity);
  return doubled <= limit / 2 ? doubled : limit;
}

}  // namespace

body_stream::body_stream(connection conn, std::unique_ptr<detail::body_reader> reader, bool fresh)
    : conn_(std::move(conn)),
      reader_(std::move(reader)),
      fresh_(fresh),
      chunked_(reader_->parser.chunked()),
      content_length_(reader_->length) {
  conn_->busy = true;
  if (reader_->parser.is_done()) finish();
}

body_stream::body_stream(body_stream&& other) noexcept
    : conn_(std::move(other.conn_)),
      reader_(std::move(other.reader_)),
      fresh_(other.fresh_),
      cut_short_(other.cut_short_),
      chunked_(other.chunked_),
      content_length_(other.content_length_) {}

body_stream& body_stream::operator=(body_stream&& other) noexcept {
  if (this != &other) {
    close();
    conn_ = std::move(other.conn_);
    reader_ = std::move(other.reader_);
    fresh_ = other.fresh_;
    cut_short_ = other.cut_short_;
    chunked_ = other.chunked_;
    content_length_ = other.content_length_;
  }
  return *this;
}

body_stream::~body_stream() { close(); }

void body_stream::set_url(std::string url) {
  if (reader_) reader_->url = std::move(url);
}

void body_stream::finish() {
  if (fresh_ || !conn_->keep_alive) {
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
  if (fresh_ || !conn_->keep_alive || reader_->parser.is_done()) {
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
      const std::string_view data = buffered(c);
      const std::size_t window = parser_window(data);
      std::size_t shown = std::min(data.size(), window);
      if (reader_->trailer_start != 0) {
        // The parser has seen the last chunk's line and waits for the end of the trailer
        // section: it is shown the section once whole, and nothing before.
        shown = trailer_end(data, reader_->trailer_start);
        if (shown == std::string_view::npos) {
          if (data.size() >= reader_->trailer_start + framing_limit) {
            fail(body_of(reader_->url) + " has a trailer section longer than " + std::to_string(framing_limit) +
                 " bytes");
          }
          shown = 0;
        }
      }
      if (shown != 0) {
        beast::error_code ec;
        const std::size_t used = parser.put(asio::buffer(data.data(), shown), ec);
        // The piece still points into the buffer: consuming moves no bytes.
        c.buffer.consume(used);
        if (!body.piece.empty()) co_return body.piece;
        if (ec && ec != http::error::need_more && ec != http::error::need_buffer) {
          fail("Malformed response body" + of_url(reader_->url) + ": " + ec.message());
        }
        if (used != 0 && !ec) continue;
        // Bytes there and none taken: only a chunk-size line is awaited so (body bytes are
        // taken piece by piece, the trailer section whole).
        if (used == 0 && ec == http::error::need_more && reader_->trailer_start == 0) {
          const std::size_t start = line_start(data);
          const std::size_t end = data.substr(0, shown).find("\r\n", start);
          if (end != std::string_view::npos && is_last_chunk(data.substr(start, end - start))) {
            // The last chunk's whole line: the trailer section follows. The parser is not shown
            // these bytes again until the section has come whole.
            reader_->trailer_start = end + 2;
            continue;
          }
          if (shown == window) {
            fail(body_of(reader_->url) + " has a chunk-size line longer than " + std::to_string(framing_limit) +
                 " bytes");
          }
        }
      }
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
    if (ec) fail("Error while reading the response body" + of_url(reader_->url) + ": " + ec.message());
  }
}

asio::awaitable<std::string> read_all(body_stream& body, std::string url, std::size_t limit) {
  auto too_large = [&] {
    body.close();
    return failure(body_of(url) + " is larger than the limit of " + std::to_string(limit) + " bytes");
  };
  std::string text;
  if (const auto length = body.content_length()) {
    // Known up front: refuse it unread, or take its memory once instead of growing into it.
    if (*length > limit) throw too_large();
    text.reserve(static_cast<std::size_t>(*length));
  }
  while (auto piece = co_await body.next()) {
    if (piece->size() > limit - text.size()) throw too_large();
    const std::size_t needed = text.size() + piece->size();
    if (needed > text.capacity()) text.reserve(grown_capacity(text.capacity(), needed, limit));
    text.append(*piece);
  }
  co_return text;
}

}  // namespace kelvo::client
