// The response head: the status line, interim responses, Content-Length lists and the status
// check.
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

#include "http/internal.hpp"

namespace kelvo::client {
namespace detail {
namespace {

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
// frame, so when the parser cannot read its length (digits beyond 64 bits in any field)
// every length passes renamed, to reach the caller as sent, all in one field.
constexpr std::string_view unparsed_content_length = "x-kelvo-unparsed-content-length";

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

// Calls `f` with every line of `text`, without its line end.
template <typename F>
void for_each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    f(strip_cr(text.substr(0, nl)));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
}

// The field lines with every folded line (one that starts with a blank or a tab) joined to
// the field it continues by one blank, each line ended by LF. A value folded onto the next
// line is read as one value, as if it had been sent on one line.
std::string unfold(std::string_view fields) {
  std::string out;
  out.reserve(fields.size());
  for_each_line(fields, [&](std::string_view line) {
    const bool folded = !line.empty() && (line.front() == ' ' || line.front() == '\t');
    if (folded && !out.empty()) {
      out.back() = ' ';
      out.append(trim_blanks(line)).append("\n");
    } else {
      out.append(line).append("\n");
    }
  });
  return out;
}

// The value of a field line named `name`, blanks trimmed; nullopt for any other line.
std::optional<std::string_view> field_value(std::string_view line, std::string_view name) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || !beast::iequals(line.substr(0, colon), name)) return std::nullopt;
  return trim_blanks(line.substr(colon + 1));
}

std::optional<std::string_view> content_length_value(std::string_view line) {
  return field_value(line, "content-length");
}

// A value as a failure shows it: a long one cut, an empty one said so.
std::string shown_value(std::string_view value) {
  constexpr std::size_t shown = 100;
  if (value.empty()) return "empty";
  if (value.size() > shown) return std::string(value.substr(0, shown)) + "...";
  return std::string(value);
}

// A body is framed by one chunked coding, by a Content-Length that is a number or a list of
// equal numbers, or by the server's close. Anything else would store bytes that are not the
// body (a coding the client does not decode, chunk framing read as data) or wait for a close
// that a kept connection never brings, so it is refused before a byte of the body is read.
void check_body_framing(std::string_view fields, std::string_view url) {
  const std::string of = of_url(url);
  std::optional<std::string> codings;
  std::size_t coding_fields = 0;
  for_each_line(fields, [&](std::string_view line) {
    const auto value = field_value(line, "transfer-encoding");
    if (!value) return;
    ++coding_fields;
    if (codings) {
      codings->append(", ").append(*value);
    } else {
      codings.emplace(*value);
    }
  });
  if (codings && (coding_fields != 1 || !beast::iequals(*codings, "chunked"))) {
    throw failure("Malformed response head: the Transfer-Encoding" + of + " is " + shown_value(*codings) +
                  "; only a single chunked coding can be decoded");
  }
  for_each_line(fields, [&](std::string_view line) {
    const auto value = content_length_value(line);
    if (value && !is_length_list(*value)) {
      throw failure("Malformed response head: the Content-Length" + of + " is " + shown_value(*value) +
                    ", which is neither a decimal number nor a list of equal ones");
    }
  });
}

// Whether a response of this status to this method has a body (RFC 9112, section 6.3).
bool has_body(http::verb method, unsigned status) {
  return method != http::verb::head && status >= 200 && status != 204 && status != 304;
}

// Whether a Content-Length list among the fields holds a number beyond 64 bits.
bool has_length_beyond_64_bits(std::string_view fields) {
  bool beyond = false;
  for_each_line(fields, [&](std::string_view line) {
    const auto value = content_length_value(line);
    if (!value || !is_length_list(*value)) return;
    for (std::string_view rest = *value; !rest.empty();) {
      const auto comma = rest.find(',');
      const auto number = trim_blanks(rest.substr(0, comma));
      std::uint64_t n = 0;
      if (std::from_chars(number.data(), number.data() + number.size(), n).ec == std::errc::result_out_of_range) {
        beyond = true;
      }
      rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
    }
  });
  return beyond;
}

// The head as the parser takes it: a three-digit code without reason, every line ended by
// CRLF, and each Content-Length that the parser is not to read renamed.
std::string normalise_head(const status_line& s, std::string_view fields, bool parse_lengths) {
  std::string out;
  out.reserve(fields.size() + 32);
  out.append(s.version).append(" ");
  out.append(3 - s.code.size(), '0').append(s.code).append(" \r\n");
  for_each_line(fields, [&](std::string_view line) {
    const auto value = content_length_value(line);
    if (value && !(parse_lengths && is_length_list(*value))) {
      out.append(unparsed_content_length).append(line.substr(line.find(':'))).append("\r\n");
    } else {
      out.append(line).append("\r\n");
    }
  });
  return out;
}

// The caller sees one Content-Length of the value the parser took from a list, and every
// Content-Length that the parser was not shown as it was sent; `as_one`: all of those in one
// field, their values joined by ", " in the order sent, so that none of them is passed over.
void restore_content_length(response& head, const boost::optional<std::uint64_t>& parsed, bool as_one) {
  if (parsed) {
    const auto first = head.find(http::field::content_length);
    if (head.count(http::field::content_length) > 1 ||
        (first != head.end() && first->value().find(',') != std::string_view::npos)) {
      head.set(http::field::content_length, std::to_string(*parsed));
    }
  }
  std::optional<std::string> joined;
  for (auto it = head.find(unparsed_content_length); it != head.end(); it = head.find(unparsed_content_length)) {
    if (!as_one) {
      head.insert(http::field::content_length, it->value());
    } else if (joined) {
      joined->append(", ").append(it->value());
    } else {
      joined.emplace(it->value());
    }
    head.erase(it);
  }
  if (joined) head.insert(http::field::content_length, *joined);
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
    const auto all = buffered(c);
    // Everything buffered belongs to this head or follows it; the limit holds for each head
    // on its own, however much of it one read brought.
    const auto data = all.substr(0, head_limit);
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
    if (all.size() >= head_limit) {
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

// Parses the head that `span` marks and takes it off the buffer. `url` is the request's, for
// the failures that name it.
parsed_head parse_head(connection_state& c, head_span span, http::verb method, std::string_view url) {
  const auto data = buffered(c);
  const status_line first = check_first_line(strip_cr(data.substr(0, span.first_end - 1)));
  const std::string fields = unfold(data.substr(span.first_end, span.end - span.first_end));
  unsigned status = 0;
  std::from_chars(first.code.data(), first.code.data() + first.code.size(), status);
  if (has_body(method, status)) check_body_framing(fields, url);
  auto parse = [&](bool parse_lengths) {
    auto reader = std::make_unique<detail::body_reader>();
    auto& parser = reader->parser;
    parser.body_limit(boost::none);
    if (method == http::verb::head) parser.skip(true);
    const std::string head = normalise_head(first, fields, parse_lengths);
    // The head as sent is within its limit already; the parser gets it whole, however much
    // the normalising (line ends, renamed fields) made of it.
    parser.header_limit(static_cast<std::uint32_t>(head.size() + 1));
    beast::error_code ec;
    parser.put(asio::buffer(head), ec);
    if (!ec && !parser.is_header_done()) ec = http::error::need_more;
    return std::make_pair(std::move(reader), ec);
  };
  // A HEAD response whose lengths the parser cannot read passes them all to the caller. A
  // number beyond 64 bits in any of them counts before differing values, whatever their order.
  const bool is_head = method == http::verb::head;
  bool parse_lengths = !(is_head && has_length_beyond_64_bits(fields));
  auto attempt = parse(parse_lengths);
  if (attempt.second == http::error::bad_content_length && is_head && parse_lengths) {
    parse_lengths = false;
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
  restore_content_length(result, parser.content_length(), !parse_lengths);
  c.buffer.consume(span.end);
  return {std::move(result), std::move(reader)};
}

// Reads the final response head, past any interim (1xx) responses before it; the body stays
// in the connection's buffer.
asio::awaitable<parsed_head> read_head(connection conn, http::verb method, std::string url) {
  auto& c = *conn;
  bool after_interim = false;
  for (;;) {
    const head_span span = co_await await_head(c, after_interim);
    auto parsed = parse_head(c, span, method, url);
    const unsigned status = parsed.first.result_int();
    if (status == 101) throw failure("Unsupported status 101: the server switched protocols");
    if (status < 100 || status > 199) co_return parsed;
    // An interim response has no body: the final one follows it.
    after_interim = true;
  }
}

}  // namespace

asio::awaitable<exchange> read_response(connection conn, http::verb method, bool fresh, std::string url) {
  try {
    auto [head, reader] = co_await read_head(conn, method, url);
    // No further request goes on a socket whose response ends it (its body ends the exchange).
    if (!reader->parser.keep_alive()) conn->keep_alive = false;
    co_return exchange{std::move(head), body_stream(conn, std::move(reader), fresh)};
  } catch (...) {
    close_for_good(*conn);
    throw;
  }
}

}  // namespace detail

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

}  // namespace kelvo::client
