// The response body as a stream, and whole documents read from it.
#include <boost/beast/http/error.hpp>

#include "http/internal.hpp"

namespace kelvo::client {

using namespace detail;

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

}  // namespace kelvo::client
