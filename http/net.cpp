// Name resolution and connection set-up by URI.
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <mutex>
#include <unordered_map>

#include "http/internal.hpp"

namespace kelvo::client {

// The expiry lies at the far end of the clock, so a wait on this timer ends only when fire cancels
// it.
interrupt_signal::interrupt_signal(asio::any_io_executor executor)
    : timer_(std::move(executor), asio::steady_timer::time_point::max()) {}

// The flag and the cancel do different work: cancelling wakes only waits already pending, while
// the flag stays set for an attempt that starts later, which connect_bounded checks before it
// opens a socket.
void interrupt_signal::fire() {
  fired_ = true;
  timer_.cancel();
}

namespace net {
namespace {

struct service {
  std::string_view name;
  std::uint16_t port;
};

// Well-known TCP services, first port of each.
constexpr service services[] = {
    {"ftp-data", 20},   {"ftp", 21},        {"ssh", 22},        {"telnet", 23},
    {"smtp", 25},       {"time", 37},       {"whois", 43},      {"domain", 53},
    {"dns", 53},        {"gopher", 70},     {"finger", 79},     {"http", 80},
    {"www", 80},        {"ws", 80},         {"kerberos", 88},   {"pop2", 109},
    {"pop3", 110},      {"pop", 110},       {"sunrpc", 111},    {"auth", 113},
    {"sftp", 115},      {"nntp", 119},      {"news", 119},      {"ntp", 123},
    {"imap", 143},      {"snmp", 161},      {"irc", 194},       {"ldap", 389},
    {"https", 443},     {"wss", 443},       {"submissions", 465}, {"rtsp", 554},
    {"submission", 587}, {"ipp", 631},      {"ldaps", 636},     {"rsync", 873},
    {"ftps", 990},      {"telnets", 992},   {"imaps", 993},     {"ircs", 994},
    {"pop3s", 995},     {"socks", 1080},    {"rtmp", 1935},     {"nfs", 2049},
    {"mysql", 3306},    {"svn", 3690},      {"sip", 5060},      {"sips", 5061},
    {"xmpp-client", 5222}, {"postgresql", 5432}, {"vnc", 5900}, {"x11", 6000},
    {"git", 9418},
};

// The text in lower case, where it names a server (see server_of).
std::string lowered(std::string_view text) {
  std::string out(text);
  // The lambda takes unsigned char because tolower is undefined for negative values, which a plain
  // char above 127 can be.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// An absent part becomes its name with an empty list. A part that is present but empty takes the
// other branch, so the two cases stay apart.
sexp part(std::string name, bool present, std::string_view text) {
  if (!present) return sexp::list({sexp::atom(std::move(name)), sexp::list({})});
  return sexp::field(std::move(name), std::string(text));
}

failure not_resolved(const urls::url& uri) { return failure("Failed to resolve Uri", uri_parts(uri)); }

// Connections go only to a host, over the schemes the client speaks ("httpunix" and no
// scheme among them); anything else would send HTTP where it makes no sense.
void check_connectable(const urls::url& uri) {
  const std::string_view scheme = uri.scheme();
  const std::string shown = masked_url(uri.buffer());
  // A URL without a scheme passes here and gets the port of http in lookup. Schemes such as ftp or
  // ws are refused although the services table has ports for them.
  if (uri.has_scheme() && !beast::iequals(scheme, "http") && !beast::iequals(scheme, "https") &&
      !beast::iequals(scheme, "httpunix")) {
    throw failure("The URL " + shown + " has the scheme " + std::string(uri.scheme()) +
                  ", which is not http or https");
  }
  if (uri.encoded_host().empty()) {
    throw failure(shown.empty() ? std::string("The empty URL names no host") : "The URL " + shown + " names no host");
  }
}

// Opens the socket close-on-exec in the same call that creates it (the socket Asio opens
// itself is not), so that a process forked meanwhile by another thread inherits nothing.
void open_close_on_exec(asio::generic::stream_protocol::socket& socket,
                        const asio::generic::stream_protocol& protocol, const std::string& remote) {
  const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) throw failure(boost::system::error_code(errno, boost::system::system_category()).message() + ": " + remote);
  boost::system::error_code ec;
  // On success the Asio socket owns the descriptor and closes it. On failure it was not taken
  // over, so it has to be closed here or it would leak.
  socket.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    throw failure(ec.message() + ": " + remote);
  }
}

// Addresses resolved so far, by host name. The event loop runs on one thread, but the lock
// keeps several loops in one process (as in tests) apart.
struct lookup_memory {
  std::mutex lock;
  std::unordered_map<std::string, asio::ip::address_v4> addresses;
  // Counts the lookups that neither a literal address nor a remembered one could answer.
  std::size_t resolver_calls = 0;
};

lookup_memory& memory() {
  static lookup_memory m;
  return m;
}

// Hands out a copy of the address, so nothing refers into the map once the lock is released.
std::optional<asio::ip::address_v4> remembered(const std::string& host) {
  auto& m = memory();
  const std::lock_guard<std::mutex> guard(m.lock);
  const auto it = m.addresses.find(host);
  if (it == m.addresses.end()) return std::nullopt;
  return it->second;
}

// Two lookups of one host can both miss and both resolve; the later answer then replaces the
// earlier. Entries have no expiry and stay until forget_lookups.
void remember(const std::string& host, asio::ip::address_v4 address) {
  auto& m = memory();
  const std::lock_guard<std::mutex> guard(m.lock);
  m.addresses.insert_or_assign(host, address);
}

void count_resolver_call() {
  auto& m = memory();
  const std::lock_guard<std::mutex> guard(m.lock);
  ++m.resolver_calls;
}

// Connects `conn.socket` to `endpoint`, bounded by `connect_timeout` and the interrupt.
asio::awaitable<void> connect_bounded(connection_state& conn,
                                      asio::generic::stream_protocol::endpoint endpoint,
                                      std::shared_ptr<interrupt_signal> interrupt) {
  auto executor = co_await asio::this_coro::executor;
  // An interrupt fired before this point would not wake the wait started below, so it is checked
  // first, before a descriptor exists.
  if (interrupt && interrupt->fired()) throw failure("connection attempt aborted: " + conn.remote);
  open_close_on_exec(conn.socket, endpoint.protocol(), conn.remote);
  // The time limit starts here and covers the connect alone, not the name lookup that connect_uri
  // did before.
  asio::steady_timer timer(executor, connect_timeout);
  std::size_t first = 0;
  boost::system::error_code ec;
  if (interrupt) {
    // The first operation to finish cancels the others, and the group completes once all of them
    // have ended, so none still uses the socket or the timer afterwards. order[0] is the position
    // of the one that finished first: 0 the connect, 1 the timer, 2 the interrupt.
    auto [order, connect_ec, timer_ec, interrupt_ec] =
        co_await asio::experimental::make_parallel_group(
            conn.socket.async_connect(endpoint, asio::deferred), timer.async_wait(asio::deferred),
            interrupt->async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    first = order[0];
    ec = connect_ec;
  } else {
    auto [order, connect_ec, timer_ec] =
        co_await asio::experimental::make_parallel_group(
            conn.socket.async_connect(endpoint, asio::deferred), timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    first = order[0];
    ec = connect_ec;
  }
  // Both conditions are needed: if the timer ended first and the connect still succeeded before
  // its cancellation, ec is empty but first is 1, and the attempt counts as timed out.
  if (first == 0 && !ec) co_return;
  client::detail::close_socket(conn);
  if (first == 1) throw failure("connection attempt timeout: " + conn.remote);
  if (first == 2) throw failure("connection attempt aborted: " + conn.remote);
  throw failure(ec.message() + ": " + conn.remote);
}

}  // namespace

std::optional<std::uint16_t> well_known_port(std::string_view scheme) {
  for (const auto& s : services) {
    if (beast::iequals(s.name, scheme)) return s.port;
  }
  return std::nullopt;
}

std::string server_of(const urls::url_view& uri) {
  std::string port(uri.port());
  if (port.empty()) {
    const auto known = well_known_port(uri.has_scheme() ? uri.scheme() : "http");
    if (known) port = std::to_string(*known);
  }
  return lowered(uri.scheme()) + "://" + lowered(uri.encoded_host()) + ":" + port;
}

sexp uri_parts(const urls::url_view& uri) {
  std::string userinfo(uri.encoded_user());
  // Only the fixed mask goes in, never the password itself, because not_resolved puts these parts
  // into a failure.
  if (uri.has_password()) {
    userinfo += ':';
    userinfo += password_mask;
  }
  return sexp::list({
      part("scheme", uri.has_scheme(), uri.scheme()),
      part("userinfo", uri.has_userinfo(), userinfo),
      part("host", uri.has_authority(), uri.encoded_host()),
      part("port", uri.has_port(), uri.port()),
      part("path", true, uri.encoded_path()),
      part("query", uri.has_query(), uri.encoded_query()),
      part("fragment", uri.has_fragment(), uri.encoded_fragment()),
  });
}

// Failures to find a port or an address come back as values, and connect_uri throws them. The URL
// is taken by value so that the coroutine's own copy outlives its suspensions.
asio::awaitable<std::variant<resolved, failure>> lookup(urls::url uri) {
  std::string host = uri.host_address();
  // connect_uri has already refused a URL without a host, so this default serves direct callers of
  // lookup.
  if (host.empty()) host = "localhost";

  std::uint16_t port = 0;
  if (uri.has_port() && !uri.port().empty()) {
    // The URI grammar lets only digits through.
    const auto digits = uri.port();
    std::uint32_t value = 0;
    for (char c : digits) {
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      // Checking after each digit keeps the sum far from overflow, however long the text: before
      // the check it is at most 65535 * 10 + 9 = 655359. "65536" is refused at its last digit,
      // while "0080" gives 80.
      if (value > 65535) {
        co_return failure("Net.lookup: TCP port out of range in Uri: " + std::string(digits));
      }
    }
    port = static_cast<std::uint16_t>(value);
  } else if (auto known = well_known_port(uri.has_scheme() ? uri.scheme() : "http")) {
    port = *known;
  } else {
    co_return failure("Net.lookup: failed to get TCP port form Uri");
  }

  // A dotted-quad address is what the resolver would hand back unchanged.
  boost::system::error_code ec;
  auto literal = asio::ip::make_address_v4(host, ec);
  if (!ec) co_return resolved{host, literal, port};
  // The port is not part of the key, so another port on the same host reuses the address.
  if (const auto known = remembered(host)) co_return resolved{host, *known, port};

  count_resolver_call();
  asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  // The service is empty because the port comes from the URL, and as_tuple turns a resolver error
  // into a value, so it ends as a returned failure instead of an exception.
  auto [resolve_ec, results] =
      co_await resolver.async_resolve(asio::ip::tcp::v4(), host, "", asio::ip::resolver_base::flags(),
                                      asio::as_tuple(asio::use_awaitable));
  if (resolve_ec || results.empty()) co_return not_resolved(uri);
  auto address = results.begin()->endpoint().address();
  if (!address.is_v4()) co_return not_resolved(uri);
  // Only a successful answer is remembered; a host that failed to resolve is asked for again next
  // time.
  remember(host, address.to_v4());
  co_return resolved{host, address.to_v4(), port};
}

namespace detail {

std::size_t resolver_calls() {
  auto& m = memory();
  const std::lock_guard<std::mutex> guard(m.lock);
  return m.resolver_calls;
}

// Drops the addresses only; the count of resolver calls runs on.
void forget_lookups() {
  auto& m = memory();
  const std::lock_guard<std::mutex> guard(m.lock);
  m.addresses.clear();
}

}  // namespace detail

asio::awaitable<connection> connect_uri(urls::url uri, connect_options opts) {
  check_connectable(uri);
  // A copy, not a view: the URL is moved into lookup on the next line, and the scheme is still
  // needed after that.
  const std::string scheme(uri.scheme());
  auto found = co_await lookup(std::move(uri));
  if (auto* f = std::get_if<failure>(&found)) throw *f;
  const auto& where = std::get<resolved>(found);

  auto conn = std::make_shared<connection_state>(co_await asio::this_coro::executor);
  if (beast::iequals(scheme, "httpunix")) {
    // Set before connecting, since the failures of connect_bounded name the remote. Here the host
    // is the socket's path, and the address and port found are not used.
    conn->remote = where.host;
    asio::local::stream_protocol::endpoint endpoint;
    // A path must leave room for its terminating NUL, hence >=: with the 108 bytes Linux gives
    // sun_path, 107 characters pass and 108 are refused.
    if (where.host.size() >= sizeof(sockaddr_un::sun_path)) {
      throw failure("Unix-domain socket path too long: " + where.host);
    }
    endpoint.path(where.host);
    co_await connect_bounded(*conn, endpoint, opts.interrupt);
    co_return conn;
  }

  const asio::ip::tcp::endpoint endpoint(where.address, where.port);
  conn->remote = where.address.to_string() + ":" + std::to_string(where.port);
  co_await connect_bounded(*conn, endpoint, opts.interrupt);
  // The refusal comes after the TCP connect, so an https server that cannot be reached fails with
  // its connect error instead.
  if (beast::iequals(scheme, "https")) {
    // The qualification matters: inside net, a bare detail would name net::detail, which has no
    // close_socket.
    client::detail::close_socket(*conn);
    throw failure("Ssl not available, recompile with Async_ssl");
  }
  // No TCP_NODELAY: every request goes out in one write, after the previous response has
  // been read (and so its request acknowledged), so Nagle's algorithm never holds one back.
  co_return conn;
}

}  // namespace net
}  // namespace kelvo::client
