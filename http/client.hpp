// The HTTP/1.1 client: GET and HEAD (and a few thin extras) over a fresh connection or a
// kept one, name resolution and connection set-up by URI, and the response body as a stream.
//
// A request completes once the response head has been read; the body follows through a
// `body_stream` that the caller drains at its own pace, so no body is ever held whole.
//
// Fresh connection (a null `connection`): the client opens one for the request and closes it
// as soon as the body stream ends or is closed (`head` closes it at once).
//
// Kept connection (`net::connect_uri`): carries one exchange at a time. A request may start
// on it once the previous body stream has ended or been closed; a body closed before its end
// is read off and dropped at the start of the next request, so that request's response starts
// clean. A request that fails on it (writing the request or reading the head) closes it for
// good, and any later request on it fails with "Connection is closed: an earlier request on it
// failed". Starting a request while the previous body stream is still open is such a failure
// ("Connection busy: ..."). HEAD works on a kept connection too: the parser knows a HEAD
// response has no body.
//
// A kept connection's socket carries no request that could be answered by bytes out of step
// that the client can see:
// - a response that ends the connection ("Connection: close", an HTTP/1.0 response without
//   "Connection: keep-alive", a body read until the server closes) has its socket closed by
//   the client once its body has ended or been closed;
// - bytes that answer no request and are already there when a request is about to be written
//   (left over after a response's end, in the buffer or waiting on the socket) are never read
//   as a response.
// In both cases the next request opens a fresh socket to the request's server in place, inside
// the same connection, without a failure; the connection then serves as before. Bytes out of
// step that arrive only after the request has been written cannot be told from its answer: they
// are read as the response. `reusable` tells whether the next request would go out on the
// socket as it stands. A server that closed the connection after a response that kept it open
// still makes the next request fail with "Connection closed by remote host". `read_request`,
// which sends nothing, reads whatever bytes are there.
//
// Failures are `kelvo::failure`s; callers tell them apart by their text:
// - "Connection closed by remote host": the server closed (or reset) the connection before
//   sending a single byte of the response. The same words start the text when it closed in
//   the middle of the response head.
// - "Malformed response version: V", "Malformed response first line: L",
//   "Malformed response status code: C": the status line is unusable. Any status line of at
//   least two blank-separated words whose first is HTTP/1.0 or HTTP/1.1 and whose second is
//   one to three digits is accepted, with or without a reason phrase, ended by CRLF or LF.
// - "Unsupported status 101: the server switched protocols": a final 101. Every other 1xx
//   is an interim response (a head without a body): the client reads past it, and past any
//   number of them, to the final response. "Connection closed by remote host before the
//   final response": the server closed after an interim response.
// - "Malformed response head: differing Content-Length values": a Content-Length list, or
//   several Content-Length fields, whose numbers differ. Identical numbers count as one, and
//   the head then holds that one Content-Length. In a response without a body (to a HEAD, a
//   204 or a 304) a Content-Length that is no number reaches the caller as sent, and a number
//   that does not fit 64 bits, in any of the Content-Length fields of a HEAD response and
//   whatever the others hold, makes every Content-Length reach the caller as sent in one
//   field, their values joined by ", " in the order sent.
// - A response with a body whose framing the client cannot read is refused before a byte of
//   the body is read: "Malformed response head: the Transfer-Encoding of URL is CODINGS; only
//   a single chunked coding can be decoded" for a Transfer-Encoding other than one "chunked"
//   (any case, blanks around it) in one field (the values of several fields joined by ", ");
//   "Malformed response head: the Content-Length of URL is VALUE, which is neither a decimal
//   number nor a list of equal ones" for a Content-Length of another form ("+5", "0x5",
//   "5 5"; VALUE "empty" for an empty one). VALUE and CODINGS are cut after 100 bytes; URL is
//   the request's, its password masked (`read_request`, which has none, leaves " of URL" out).
// - A field folded onto the next line (a line that starts with a blank or a tab) is read as
//   one field, the fold replaced by one blank.
// - the connection set-up failures of `net::connect_uri`, below.
//
// Body failures, after the request has completed: a body that ends early because the server
// closed the connection (fixed length or chunked) simply ends, shorter, without a failure;
// `body_stream::cut_short` tells that it did.
// Any other failure while the body is read closes the connection for good and makes `next()`
// throw a failure whose text says what went wrong and names the request's URL (its password
// masked): "Error while reading the response body of URL: REASON" for a socket error (a reset,
// say), "Malformed response body of URL: REASON" for a malformed chunk (" of URL" left out
// when the stream knows no URL).
// Among them, a chunked body's framing is bounded: a chunk-size line with its extensions
// longer than 65536 bytes (without its CRLF) fails with "The response body of URL has a
// chunk-size line longer than 65536 bytes", a trailer section (its fields and the blank line
// that ends the body) longer than 65536 bytes with "The response body of URL has a trailer
// section longer than 65536 bytes", whatever the reads; the URL is the request's, its
// password masked ("The response body has ..." when the stream knows no URL).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "failure.hpp"

namespace kelvo::client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace urls = boost::urls;

namespace detail {
struct body_reader;
}

// An event that aborts a connection attempt under way ("connection attempt aborted").
class interrupt_signal {
 public:
  explicit interrupt_signal(asio::any_io_executor executor);
  void fire();
  bool fired() const { return fired_; }
  // Completes when fire() is called (or the wait is cancelled); check fired() before waiting.
  template <typename Token>
  auto async_wait(Token&& token) {
    return timer_.async_wait(std::forward<Token>(token));
  }

 private:
  asio::steady_timer timer_;
  bool fired_ = false;
};

// TLS settings. TLS is not built into this client: every "https" URI fails once its TCP
// connection has been made, whether or not settings are given.
struct tls_config {};

// What matters when a connection is opened.
//
// These option types have constructors on purpose: GCC 12 miscompiles an aggregate-initialised
// temporary among the arguments of a call that is co_awaited (it destroys a member twice), and
// `= {}` default arguments are exactly that.
struct connect_options {
  connect_options() = default;
  explicit connect_options(std::shared_ptr<interrupt_signal> on_interrupt,
                           std::optional<tls_config> tls_settings = std::nullopt)
      : interrupt(std::move(on_interrupt)), tls(tls_settings) {}

  std::shared_ptr<interrupt_signal> interrupt;
  std::optional<tls_config> tls;
};

// Per request: connection set-up plus extra request headers. An extra header replaces a
// default header of the same name (host, user-agent, authorization).
struct options : connect_options {
  options() = default;
  explicit options(http::fields extra) : headers(std::move(extra)) {}

  http::fields headers;
};

// One open stream socket (TCP or Unix-domain) with its read buffer.
struct connection_state {
  explicit connection_state(asio::any_io_executor executor);
  ~connection_state();
  connection_state(const connection_state&) = delete;
  connection_state& operator=(const connection_state&) = delete;

  asio::generic::stream_protocol::socket socket;
  beast::flat_buffer buffer;  // bytes read off the socket and not parsed yet
  std::string remote;         // "address:port", or the socket path
  bool usable = true;         // false once a request on it failed: closed for good
  bool busy = false;          // a request or its body stream is under way
  bool peer_closed = false;   // the server's end of stream has been seen
  bool keep_alive = true;     // false once a response on the socket said it ends the connection
  std::unique_ptr<detail::body_reader> unread;  // a body closed early, dropped before the next request
};

// Null: every request opens a fresh connection of its own.
using connection = std::shared_ptr<connection_state>;

using response = http::response_header<>;

// The response body as a stream of pieces. Move-only; destroying it closes it.
class body_stream {
 public:
  body_stream() = default;  // an empty body
  body_stream(connection conn, std::unique_ptr<detail::body_reader> reader, bool fresh);
  body_stream(body_stream&& other) noexcept;
  body_stream& operator=(body_stream&& other) noexcept;
  ~body_stream();

  // The next piece of the body, nullopt at its end: at most 32768 bytes for a body of fixed
  // length or a chunked one, at most 4096 for a body read until the server closes. The view
  // stays valid until the next call. Throws a failure when reading the body fails (see top).
  asio::awaitable<std::optional<std::string_view>> next();

  // Closes the read end. A fresh connection is closed; on a kept one the rest of the body is
  // read and dropped before the next request on it.
  void close();

  // True until the end has been reached or the stream has been closed.
  bool open() const { return reader_ != nullptr; }

  // True once the body has ended at the server's end of stream before the end its framing
  // announced (all the bytes of its Content-Length, or the last chunk). Such a body ends
  // without a failure; this tells the caller that it is incomplete.
  bool cut_short() const { return cut_short_; }

  // The body's length as the response's Content-Length announces it: 0 for a body the
  // response cannot have (HEAD, 204, 304), nullopt for a chunked body or one read until close.
  std::optional<std::uint64_t> content_length() const { return content_length_; }

  // True when the body is framed as chunked (the parser's reading of Transfer-Encoding).
  bool chunked() const { return chunked_; }

  // The URL that the stream's failures name (its password masked); `request` sets it.
  void set_url(std::string url);

 private:
  void finish();
  [[noreturn]] void fail(const std::string& message);

  connection conn_;
  std::unique_ptr<detail::body_reader> reader_;
  bool fresh_ = false;
  bool cut_short_ = false;
  bool chunked_ = false;
  std::optional<std::uint64_t> content_length_;
};

struct exchange {
  response head;
  body_stream body;
};

// The largest body that `read_all` takes whole (an MPD, a segment-list file): far above any
// real document, far below what would exhaust memory.
inline constexpr std::size_t max_document_bytes = std::size_t{512} << 20;  // 512 MiB

// The whole body as text, for documents (an MPD, a segment-list file). A body longer than
// `limit` is a failure that names `url` (its password masked) and the limit; it is thrown
// before that much memory is taken: at once, unread, when the Content-Length is above the
// limit. A body within it whose Content-Length is known is taken into memory reserved once;
// any other grows its memory up to the limit and never beyond (the text's capacity stays
// within the limit, and the memory held while it grows within the limit and one piece).
asio::awaitable<std::string> read_all(body_stream& body, std::string url = {},
                                      std::size_t limit = max_document_bytes);

// True for a final response status 200..299.
bool is_success(const response& head);

// Throws failure(WHAT + ": the server answered CODE REASON for URL"), the URL's password
// masked, unless the status is 2xx.
void check_status(const response& head, std::string_view what, std::string_view url);

// Parses a URL text as a URI reference. Bytes that cannot stand in a URI (blanks, controls,
// non-ASCII, a '%' not followed by two hex digits...) are percent-encoded first. Throws a
// failure with a clear text (the password masked) when it is still no URI reference.
urls::url parse_url(std::string_view text);

// The URL text with the password of its user information ("//user:password@host") replaced
// by `net::password_mask`; any other text unchanged.
std::string masked_url(std::string_view text);

// The request head as sent: method, path and query ("/" when both are empty), HTTP/1.1,
// then host ("localhost" without a host; ":port" only when the URI names one), user-agent,
// a Basic authorization when the URI has a user name and a password, then `extra`. With a
// non-empty body: content-length, or transfer-encoding chunked when `chunked`.
http::request<http::string_body> make_request(http::verb method, const urls::url& uri,
                                              const http::fields& extra = {},
                                              std::string body = {}, bool chunked = false);

// Sends the request and completes with the response head and the body stream. Without
// `uri`, the connection is opened for http://<host header><target>.
asio::awaitable<exchange> request(connection conn, http::request<http::string_body> req,
                                  std::optional<urls::url> uri = std::nullopt,
                                  connect_options opts = {});

// Reads one response off a kept connection (`method` tells whether it answers a HEAD).
asio::awaitable<exchange> read_request(connection conn, http::verb method = http::verb::get);

// True when the next request on the kept connection would go out on its socket as it stands:
// the connection is idle (its last body has ended), no response on it has said it ends the
// connection, the server has not closed it, and no byte has come that answers no request
// (left in the buffer, or waiting on the socket). False while a body is under way or was
// closed before its end.
bool reusable(const connection_state& c);

asio::awaitable<exchange> call(connection conn, http::verb method, urls::url uri,
                               options opts = {}, std::string body = {}, bool chunked = false);
asio::awaitable<exchange> get(connection conn, urls::url uri, options opts = {});
// The head alone; the body is not waited for, and a fresh connection is closed at once.
asio::awaitable<response> head(connection conn, urls::url uri, options opts = {});

// Several requests one after another on one fresh connection, each body read whole.
asio::awaitable<std::vector<std::pair<response, std::string>>> callv(
    urls::url uri, std::vector<http::request<http::string_body>> requests,
    connect_options opts = {});
// These always use a fresh connection.
asio::awaitable<exchange> post(urls::url uri, std::string body = {}, bool chunked = false,
                               options opts = {});
asio::awaitable<exchange> post_form(urls::url uri,
                                    std::vector<std::pair<std::string, std::vector<std::string>>> params,
                                    options opts = {});
asio::awaitable<exchange> put(urls::url uri, std::string body = {}, bool chunked = false,
                              options opts = {});
asio::awaitable<exchange> patch(urls::url uri, std::string body = {}, bool chunked = false,
                                options opts = {});
asio::awaitable<exchange> delete_(urls::url uri, std::string body = {}, bool chunked = false,
                                  options opts = {});

namespace net {

// The limit on one connect, from its start (name resolution not included).
inline std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(10);

// Text shown in place of a URI's password in every failure text.
inline constexpr std::string_view password_mask = "<password>";

struct resolved {
  std::string host;
  asio::ip::address_v4 address;
  std::uint16_t port;
};

// The first port of a well-known TCP service (scheme compared without case).
std::optional<std::uint16_t> well_known_port(std::string_view scheme);

// The server a URI names, as one text that is equal for equal servers: the scheme and host
// in lower case and the port (the scheme's well-known one when none is written), e.g.
// "http://cdn.example:80".
std::string server_of(const urls::url_view& uri);

// The URI's parts as a record, the password masked (the details of "Failed to resolve Uri").
sexp uri_parts(const urls::url_view& uri);

// Host ("localhost" when absent), the first IPv4 address the resolver gives, and the port
// (written in the URI, else the scheme's well-known port, "http" when there is no scheme).
// Completes with a failure instead of failing:
// "Net.lookup: failed to get TCP port form Uri" (before any resolution),
// "Net.lookup: TCP port out of range in Uri: P", or
// "Failed to resolve Uri" with `uri_parts` as details.
// A host name is resolved once per process: its address serves every later lookup of it (a
// failed resolution is not kept, so the next lookup asks again).
asio::awaitable<std::variant<resolved, failure>> lookup(urls::url uri);

namespace detail {
// How often `lookup` has asked the system resolver so far.
std::size_t resolver_calls();
// Forgets every address resolved so far.
void forget_lookups();
}  // namespace detail

// Looks the URI up, then connects: a Unix-domain stream socket named by the host text for
// "httpunix" (after the host has been looked up like any other), otherwise TCP to the
// address and port. Before anything else it refuses a URI whose scheme is none of "http",
// "https" and "httpunix" (a URI without a scheme is plain TCP), with "The URL U has the
// scheme S, which is not http or https", and then one without a host, with "The URL U names
// no host" ("The empty URL names no host"); U is the URI's text, its password masked.
// Fails with the lookup's failure; "connection attempt timeout: ADDRESS"
// once `connect_timeout` has passed; "connection attempt aborted: ADDRESS" when the interrupt
// fires first; "MESSAGE: ADDRESS" for an error of the operating system (e.g. "Connection
// refused: 127.0.0.1:8080"); for "https", "Ssl not available, recompile with Async_ssl" once
// the TCP connection stands, which is then closed. ADDRESS is "a.b.c.d:port" or the path.
// The socket is close-on-exec from its creation, so no child process inherits it.
asio::awaitable<connection> connect_uri(urls::url uri, connect_options opts = {});

}  // namespace net

}  // namespace kelvo::client
