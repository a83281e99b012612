// The request verbs over a fresh or a kept connection: the request head, and a kept
// connection made ready for its next request.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/http/write.hpp>

#include "http/internal.hpp"

namespace kelvo::client {

using namespace detail;

namespace {

const std::string user_agent = "kelvo/" KELVO_VERSION;

urls::url url_of_request(const http::request<http::string_body>& req) {
  std::string host(req["host"]);
  if (host.empty()) host = "localhost";
  return parse_url("http://" + host + std::string(req.target()));
}

// Bytes that came after the last response's end: they answer no request sent.
bool out_of_step(const connection_state& c) {
  boost::system::error_code ec;
  // Stray bytes can sit in two places: already read into the connection's buffer, or still waiting
  // in the socket. An error from available() counts as no bytes here.
  return !buffered(c).empty() || (c.socket.is_open() && c.socket.available(ec) > 0 && !ec);
}

// Puts a fresh socket to `target` in place of the connection's own, which is closed.
asio::awaitable<void> reopen(connection_state& c, urls::url target, connect_options opts) {
  close_socket(c);
  // Bytes left from the old socket would otherwise be parsed as the start of the new socket's
  // first response.
  c.buffer.clear();
  connection fresh;
  try {
    fresh = co_await net::connect_uri(std::move(target), std::move(opts));
  } catch (...) {
    close_for_good(c);
    throw;
  }
  // Only the socket and the remote move over, so everyone who holds this connection keeps the same
  // object. The two flags below described the old socket and start again with the new one.
  c.socket = std::move(fresh->socket);
  c.remote = std::move(fresh->remote);
  c.peer_closed = false;
  c.keep_alive = true;
}

// Makes a kept connection ready for its next request, on a fresh socket when its own must
// not carry it.
asio::awaitable<void> make_ready(connection conn, const urls::url& target, connect_options& opts) {
  // The order matters. An unread body is drained first, because until then buffered bytes may
  // belong to it and out_of_step would misjudge them. peer_closed is tested last, since reopen
  // clears it: it is fatal only for a connection that would otherwise be used as it stands. opts
  // is moved from only when the socket is replaced.
  check_usable(*conn);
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
  if (!conn->keep_alive || out_of_step(*conn)) {
    co_await reopen(*conn, target, std::move(opts));
    co_return;
  }
  if (conn->peer_closed) {
    close_for_good(*conn);
    throw failure("Connection closed by remote host");
  }
}

}  // namespace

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
  // The credentials are joined in decoded form, so "a" and "b" become "a:b" and are sent as "Basic
  // YTpi". An empty password still counts, an empty user does not.
  if (uri.has_password() && !uri.user().empty()) {
    const std::string credentials = uri.user() + ":" + uri.password();
    std::string encoded(beast::detail::base64::encoded_size(credentials.size()), '\0');
    // encoded_size gives the room to reserve; encode returns the count really written, and the
    // string is cut to that.
    encoded.resize(beast::detail::base64::encode(encoded.data(), credentials.data(), credentials.size()));
    set_default("authorization", "Basic " + encoded);
  }
  for (const auto& field : extra) req.insert(field.name_string(), field.value());

  // An empty body gets no framing field, even with `chunked` set. This runs after the extra fields
  // so that the length set here replaces one given there, and the size is read before the body is
  // moved away.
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
  // Noted before conn is assigned below, since read_response is told whether the connection was
  // new.
  const bool fresh = !conn;
  // A named target: GCC 12 destroys a temporary made by ?: inside a co_await twice.
  urls::url target = uri ? std::move(*uri) : url_of_request(req);
  std::string url(target.buffer());  // named by the body's failures
  if (fresh) {
    conn = co_await net::connect_uri(std::move(target), std::move(opts));
  } else {
    // The target matters here only if the socket is reopened; otherwise the request goes out on
    // the existing socket, whatever host the target names.
    co_await make_ready(conn, target, opts);
  }
  // Set before the write suspends, so that another request started meanwhile on this connection is
  // refused in make_ready, which also closes it.
  conn->busy = true;
  auto [ec, n] = co_await http::async_write(conn->socket, req, asio::as_tuple(asio::use_awaitable));
  (void)n;
  // The error arrives as a value, not an exception, so the connection can be closed first: a
  // request may have been sent in part, and nothing can follow it.
  if (ec) {
    close_for_good(*conn);
    // A server that has closed the connection can make the write fail rather than the read.
    if (is_closed_by_peer(ec)) throw failure("Connection closed by remote host");
    throw failure("Error while sending the request: " + ec.message());
  }
  exchange result = co_await read_response(std::move(conn), req.method(), fresh, url);
  result.body.set_url(std::move(url));
  co_return result;
}

// Sends nothing and only reads a response, interpreted for `method`. conn must not be null, and
// unlike make_ready this neither refuses a busy connection nor drains an unread body.
asio::awaitable<exchange> read_request(connection conn, http::verb method) {
  check_usable(*conn);
  conn->busy = true;
  co_return co_await read_response(std::move(conn), method, false);
}

// Stricter than make_ready: a state that it would mend by draining or reopening already counts as
// not reusable.
bool reusable(const connection_state& c) {
  return c.usable && !c.busy && !c.unread && c.keep_alive && !c.peer_closed && c.socket.is_open() &&
         !out_of_step(c);
}

asio::awaitable<exchange> call(connection conn, http::verb method, urls::url uri, options opts,
                               std::string body, bool chunked) {
  // The head is built first because it reads uri and opts.headers, which the next statement moves
  // from.
  auto req = make_request(method, uri, opts.headers, std::move(body), chunked);
  co_return co_await request(std::move(conn), std::move(req), std::move(uri),
                             static_cast<connect_options>(std::move(opts)));
}

asio::awaitable<exchange> get(connection conn, urls::url uri, options opts) {
  co_return co_await call(std::move(conn), http::verb::get, std::move(uri), std::move(opts));
}

asio::awaitable<response> head(connection conn, urls::url uri, options opts) {
  auto result = co_await call(std::move(conn), http::verb::head, std::move(uri), std::move(opts));
  // Only the head is returned, so the body is closed here, where it can still be reached.
  result.body.close();
  co_return std::move(result.head);
}

// The requests run strictly one after another: each body is read to its end before the next
// request, or make_ready would find the connection busy. uri is passed every time as the place to
// reconnect to when a response ends keep-alive. A failure in one request discards the results
// gathered before it.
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

// The null connection makes this, like put, patch and delete_, open a new one for each call.
asio::awaitable<exchange> post(urls::url uri, std::string body, bool chunked, options opts) {
  co_return co_await call(nullptr, http::verb::post, std::move(uri), std::move(opts), std::move(body),
                          chunked);
}

asio::awaitable<exchange> post_form(urls::url uri,
                                    std::vector<std::pair<std::string, std::vector<std::string>>> params,
                                    options opts) {
  // An otherwise empty URL serves as the encoder. A name with several values is repeated and one
  // with none vanishes: a with 1 and 2, and b with no values, give "a=1&a=2".
  urls::url form;
  for (const auto& [name, values] : params) {
    for (const auto& value : values) form.params().append({name, value});
  }
  // Replaces a content type given by the caller.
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
