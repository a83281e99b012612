/*
 * Exercises the connection layer against listeners set up by the tests themselves: port and host
 * lookup, connecting, time limits, aborts and refused URLs. Each asynchronous call is driven to
 * its end by run_bounded. Its outcome is read from a returned variant (lookup) or a thrown failure
 * (connect_uri and the requests), and the two text helpers turn both into strings to compare. The
 * connect limit, the remembered lookups with their resolver counter and the working directory
 * belong to the whole process, so a test that changes the limit or the directory restores it
 * through a destructor.
 */
#include "http/client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <filesystem>

#include "support/listeners.hpp"
#include "support/scripted_server.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::client {
namespace {

using namespace std::chrono_literals;
using testing::full_listener;
using testing::run_bounded;
using testing::scripted_server;
using testing::step;

// Success gives an empty string, so a table row can hold "" where no failure is expected and one
// comparison covers both outcomes.
std::string failure_text(const std::variant<net::resolved, failure>& r) {
  if (const auto* f = std::get_if<failure>(&r)) return f->what();
  return {};
}

// The text of the failure that `task` ends with ("" when it succeeds).
template <typename T>
std::string failure_of(asio::awaitable<T> task, std::chrono::milliseconds limit = 10s) {
  // Only `failure` is caught, so an exception of another type leaves the helper and fails the test
  // instead of being mistaken for an expected text.
  try {
    run_bounded(std::move(task), limit);
  } catch (const failure& f) {
    return f.what();
  }
  return {};
}

// Shortens the connect limit for one test.
struct connect_limit {
  // The old limit is copied in the initializer list, before the body overwrites the global, so the
  // destructor has the right value to restore.
  explicit connect_limit(std::chrono::milliseconds limit) : saved(net::connect_timeout) {
    net::connect_timeout = limit;
  }
  // Restoring in the destructor also covers a test that leaves early through an ASSERT or an
  // exception. Otherwise a limit of 200 ms would carry over into later tests of the same process.
  ~connect_limit() { net::connect_timeout = saved; }
  std::chrono::steady_clock::duration saved;
};

// The scheme is matched without regard to case, and an unknown one gives nullopt rather than port
// 0. httpunix has no entry, so such a URL must write its port.
TEST(WellKnownPort, ListsTheUsualServicesAndNotHttpunix) {
  struct {
    const char* scheme;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"http", 80},  {"https", 443}, {"HTTP", 80},        {"ftp", 21},
      {"ssh", 22},   {"telnet", 23}, {"smtp", 25},        {"imap", 143},
      {"ws", 80},    {"wss", 443},   {"httpunix", std::nullopt}, {"", std::nullopt},
      {"gopherx", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(net::well_known_port(c.scheme), c.port) << c.scheme;
}

// Equal texts for URLs of one server, whatever their case, path or written default port.
TEST(ServerOf, NamesSchemeHostAndPort) {
  // The first three URLs differ in case, path, user information and a written :80, yet must give
  // one text. A different port or scheme must keep servers apart, and the user information never
  // becomes part of the name.
  const struct {
    const char* url;
    const char* server;
  } cases[] = {
      {"http://Host.Example/a/seg-1.m4s", "http://host.example:80"},
      {"HTTP://host.example:80/b", "http://host.example:80"},
      {"http://user:pw@host.example/c?x=1", "http://host.example:80"},
      {"http://host.example:8080/", "http://host.example:8080"},
      {"https://host.example/", "https://host.example:443"},
      {"http://127.0.0.1:9/seg", "http://127.0.0.1:9"},
  };
  for (const auto& c : cases) EXPECT_EQ(net::server_of(parse_url(c.url)), c.server) << c.url;
}

// A written port wins over the scheme, so even the unknown gopherx resolves with 8080. A missing
// or empty port falls back to the scheme's own, and a URL without a scheme gets 80. A missing host
// becomes localhost. Port 65536 is one above the largest 16-bit value and is refused with its own
// text, while the IPv6 literal fails at resolution although its port is valid.
TEST(Lookup, TakesThePortFromTheUriOrTheServiceTable) {
  struct {
    const char* url;
    const char* host;
    std::uint16_t port;
    const char* failure;
  } cases[] = {
      {"http://127.0.0.1:8080/x", "127.0.0.1", 8080, ""},
      {"gopherx://127.0.0.1:8080/x", "127.0.0.1", 8080, ""},
      {"http://127.0.0.1/", "127.0.0.1", 80, ""},
      {"//127.0.0.1/a", "127.0.0.1", 80, ""},
      {"https://127.0.0.1/", "127.0.0.1", 443, ""},
      {"ftp://127.0.0.1", "127.0.0.1", 21, ""},
      {"http://localhost:81/", "localhost", 81, ""},
      {"/just/a/path", "localhost", 80, ""},
      {"httpunix://localhost:1/x", "localhost", 1, ""},
      {"http://127.0.0.1:/", "127.0.0.1", 80, ""},
      // No port: fails before the host is looked at (these names would not resolve).
      {"httpunix://nowhere.invalid/x", "", 0, "Net.lookup: failed to get TCP port form Uri"},
      {"gopherx://nowhere.invalid/", "", 0, "Net.lookup: failed to get TCP port form Uri"},
      {"mailto:someone", "", 0, "Net.lookup: failed to get TCP port form Uri"},
      {"http://127.0.0.1:65536/", "", 0, "Net.lookup: TCP port out of range in Uri: 65536"},
      {"http://[::1]:8080/", "", 0, "Failed to resolve Uri"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = run_bounded(net::lookup(parse_url(c.url)));
    EXPECT_EQ(failure_text(r), c.failure);
    // Failure rows hold "" and 0 as host and port. Those placeholders are not compared, because
    // this block runs only when the lookup gave an address.
    if (const auto* found = std::get_if<net::resolved>(&r)) {
      EXPECT_EQ(found->host, c.host);
      // Every row that succeeds, localhost included, must come out as the IPv4 loopback address,
      // while `host` keeps the name from the URL.
      EXPECT_EQ(found->address, asio::ip::make_address_v4("127.0.0.1"));
      EXPECT_EQ(found->port, c.port);
    }
  }
}

// The bracketed IPv6 host is what makes the resolution fail. The URL writes a valid port so that
// the earlier port check passes and the failure with the URL's parts is reached.
TEST(Lookup, FailedResolutionCarriesTheUriPartsWithThePasswordMasked) {
  const auto uri = parse_url("http://alice:s3cret@[::1]:8080/p/q.mpd?a=1#frag");
  auto r = run_bounded(net::lookup(uri));
  ASSERT_EQ(failure_text(r), "Failed to resolve Uri");
  const std::string expected =
      "(\"Failed to resolve Uri\"\n"
      "  ((scheme http)\n"
      "    (userinfo alice:<password>)\n"
      "    (host [::1])\n"
      "    (port 8080)\n"
      "    (path /p/q.mpd)\n"
      "    (query a=1)\n"
      "    (fragment frag)))";
  EXPECT_EQ(render_failure(std::get<failure>(r)), expected);

  // The same failure out of connect_uri, and absent parts.
  try {
    // connect_uri throws the failure that lookup returns in its variant. Absent parts are rendered
    // as (), the port too, although lookup would fall back to 80: the text shows what the URL
    // wrote, not what was derived from it.
    run_bounded(net::connect_uri(parse_url("//bob:pw@[::1]/")));
    // Reached only when no failure was thrown. Without it the test would pass with nothing
    // checked.
    ADD_FAILURE() << "connected";
  } catch (const failure& f) {
    const std::string text = render_failure(f);
    EXPECT_EQ(text,
              "(\"Failed to resolve Uri\"\n"
              "  ((scheme ())\n"
              "    (userinfo bob:<password>)\n"
              "    (host [::1])\n"
              "    (port ())\n"
              "    (path /)\n"
              "    (query ())\n"
              "    (fragment ())))");
    EXPECT_EQ(text.find("pw@"), std::string::npos);
  }
}

TEST(Lookup, ResolvesAHostOnceAndRetriesAFailure) {
  // An earlier test may already have resolved localhost. Its remembered address would keep the
  // first lookup below from reaching the resolver, and the counts would be one short.
  net::detail::forget_lookups();
  auto lookup_of = [](const char* url) { return run_bounded(net::lookup(parse_url(url))); };
  // The counts are relative to this value because the counter keeps running across tests.
  // Forgetting the lookups does not reset it either, as the final start + 4 shows.
  const std::size_t start = net::detail::resolver_calls();

  auto first = lookup_of("http://localhost:81/a");
  EXPECT_EQ(failure_text(first), "");
  EXPECT_EQ(net::detail::resolver_calls(), start + 1);
  // Later lookups of the host, on any port, take the address resolved first.
  auto second = lookup_of("http://localhost:82/b");
  EXPECT_EQ(net::detail::resolver_calls(), start + 1);
  ASSERT_TRUE(std::holds_alternative<net::resolved>(second));
  EXPECT_EQ(std::get<net::resolved>(second).host, "localhost");
  EXPECT_EQ(std::get<net::resolved>(second).address, std::get<net::resolved>(first).address);
  EXPECT_EQ(std::get<net::resolved>(second).port, 82);
  // A dotted quad never reaches the resolver.
  EXPECT_EQ(failure_text(lookup_of("http://127.0.0.1:83/")), "");
  EXPECT_EQ(net::detail::resolver_calls(), start + 1);

  // A failed resolution is asked again, and fails again with the same text.
  EXPECT_EQ(failure_text(lookup_of("http://[::1]:80/")), "Failed to resolve Uri");
  EXPECT_EQ(failure_text(lookup_of("http://[::1]:80/")), "Failed to resolve Uri");
  // One call for localhost and two for the failing literal make start + 3. A remembered failure
  // would have left the count at start + 2.
  EXPECT_EQ(net::detail::resolver_calls(), start + 3);

  net::detail::forget_lookups();
  EXPECT_EQ(failure_text(lookup_of("http://localhost:81/a")), "");
  EXPECT_EQ(net::detail::resolver_calls(), start + 4);
}

// The sign is tested first because fcntl reports an error as -1, which has all bits set. The mask
// alone would call an invalid descriptor close-on-exec.
bool close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

// The descriptors of this process's sockets connected to 127.0.0.1:port.
std::vector<int> sockets_connected_to(std::uint16_t port) {
  std::vector<int> found;
  // On Linux this directory has one entry for each open descriptor of the process, named by its
  // number.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    // Files, pipes and unconnected sockets make getpeername fail and drop out here, as does the
    // descriptor of the directory being read. The peer of an accepted socket is the client's
    // ephemeral port, so server ends held by this process do not match the listening port.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0 && peer.sin_family == AF_INET &&
        ntohs(peer.sin_port) == port) {
      found.push_back(fd);
    }
  }
  return found;
}

TEST(ConnectUri, SocketsAreCloseOnExec) {
  // One script for each connection, in the order they are accepted. The second response announces
  // 10 bytes but sends the 5 of "fresh", so its body cannot finish and its socket is still open
  // when the descriptors are listed.
  scripted_server server({{step::await_request(), step::send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nkept")},
                          {step::await_request(), step::send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nfresh")}});
  run_bounded([&]() -> asio::awaitable<void> {
    auto conn = co_await net::connect_uri(parse_url(server.url()));
    EXPECT_TRUE(close_on_exec(conn->socket.native_handle()));
    auto kept = co_await get(conn, parse_url(server.url()));
    EXPECT_EQ(co_await read_all(kept.body), "kept");
    // Checked again after a whole exchange, since a request may put a new socket into the same
    // connection object.
    EXPECT_TRUE(close_on_exec(conn->socket.native_handle()));

    // A fresh connection, seen while its body is still open.
    auto fresh = co_await get(nullptr, parse_url(server.url()));
    EXPECT_TRUE(co_await fresh.body.next());
    const auto fds = sockets_connected_to(server.port());
    EXPECT_EQ(fds.size(), 2u);  // the kept one and the fresh one
    for (int fd : fds) EXPECT_TRUE(close_on_exec(fd)) << fd;
  }());
}

TEST(ConnectUri, RefusedConnectionGivesTheSystemErrorAndTheAddress) {
  std::uint16_t port = 0;
  {
    // The server exists only to obtain a port number. It is gone at the end of this scope, so
    // nothing listens there when the attempt is made.
    scripted_server gone({});
    port = gone.port();
  }
  EXPECT_EQ(failure_of(net::connect_uri(parse_url("http://127.0.0.1:" + std::to_string(port)))),
            "Connection refused: 127.0.0.1:" + std::to_string(port));
}

// Pins the order of events for https: the TCP connection is made first, then the call fails and
// closes it. Waiting for the close before looking at the received bytes makes the empty string
// final: nothing was sent.
TEST(ConnectUri, HttpsConnectsThenFailsAndClosesTheConnection) {
  scripted_server server({testing::script{}});
  const auto url = "https://127.0.0.1:" + std::to_string(server.port()) + "/x";
  EXPECT_EQ(failure_of(net::connect_uri(parse_url(url))), "Ssl not available, recompile with Async_ssl");
  EXPECT_TRUE(server.wait_accepted(1, 2s));
  EXPECT_TRUE(server.wait_closed_by_client(0, 2s));
  EXPECT_EQ(server.received(0), "");
}

// The resolved host, here localhost, is used as a relative socket path. The test therefore moves
// into a temporary directory, where the listener creates a socket file of that name.
TEST(ConnectUri, HttpunixConnectsToTheSocketNamedByTheResolvedHost) {
  testing::temp_dir dir;
  const auto saved = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  // Declared after `dir` and so destroyed before it: the process has left the directory by the
  // time `dir` goes away.
  struct restore {
    std::filesystem::path path;
    ~restore() { std::filesystem::current_path(path); }
  } restore_cwd{saved};

  asio::io_context context{1};
  asio::local::stream_protocol::acceptor listener(context, asio::local::stream_protocol::endpoint("localhost"));
  auto [body, request] = run_bounded(
      context, [&]() -> asio::awaitable<std::pair<std::string, std::string>> {
        auto conn = co_await net::connect_uri(parse_url("httpunix://localhost:1/x?y"));
        EXPECT_EQ(conn->remote, "localhost");
        const int flags = ::fcntl(conn->socket.native_handle(), F_GETFD);
        EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC) != 0);
        // A blocking accept on the thread that runs the event loop. It returns at once because the
        // client has already connected and waits in the listener's queue.
        auto peer = listener.accept();
        std::string got(256, '\0');
        // The server answers once the request has come: a response before it answers none.
        auto answer = [&]() -> asio::awaitable<void> {
          // A single read is taken as the whole request, and the resize trims the 256-byte buffer
          // to what arrived.
          got.resize(co_await peer.async_read_some(asio::buffer(got), asio::use_awaitable));
          co_await asio::async_write(peer, asio::buffer(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")),
                                     asio::use_awaitable);
        };
        // The answer runs as its own coroutine beside get. Awaiting it here would wait for a
        // request that is sent only afterwards.
        asio::co_spawn(context, answer(), asio::detached);
        auto result = co_await get(conn, parse_url("httpunix://localhost:1/x?y"));
        auto text = co_await read_all(result.body);
        co_return std::make_pair(text, got);
      }());
  EXPECT_EQ(body, "ok");
  // Port 1 plays no part in the socket's path. The lookup demands a port, and it shows up again in
  // the host header.
  EXPECT_EQ(request, "GET /x?y HTTP/1.1\r\nhost: localhost:1\r\nuser-agent: kelvo/" KELVO_VERSION "\r\n\r\n");

  // Without a port there is nothing to look up.
  EXPECT_EQ(failure_of(net::connect_uri(parse_url("httpunix://localhost/x"))),
            "Net.lookup: failed to get TCP port form Uri");
}

TEST(ConnectUri, GivesUpAfterTheConnectLimit) {
  full_listener listener;
  // Far below the 10 s that failure_of allows, so it is the connect limit that ends the wait.
  connect_limit limit(200ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(failure_of(net::connect_uri(parse_url(listener.url()))),
            "connection attempt timeout: " + listener.address());
  // The lower bound shows that the limit really ran out and the attempt did not fail at once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
}

TEST(ConnectUri, AnInterruptAbortsTheAttempt) {
  full_listener listener;
  // Longer than the 3 s bound of the run, so an attempt that ends in time was ended by the
  // interrupt at 50 ms and not by the limit.
  connect_limit limit(5s);
  asio::io_context context{1};
  auto interrupt = std::make_shared<interrupt_signal>(context.get_executor());
  asio::steady_timer timer(context, 50ms);
  timer.async_wait([&](boost::system::error_code) { interrupt->fire(); });
  const auto start = std::chrono::steady_clock::now();
  try {
    run_bounded(context, net::connect_uri(parse_url(listener.url()), connect_options(interrupt)), 3s);
    ADD_FAILURE() << "connected";
  } catch (const failure& f) {
    EXPECT_EQ(std::string(f.what()), "connection attempt aborted: " + listener.address());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  // Fired before the attempt: no attempt at all.
  EXPECT_EQ(failure_of(net::connect_uri(parse_url(listener.url()), connect_options(interrupt))),
            "connection attempt aborted: " + listener.address());
}

// Only a URL with a host, of a scheme the client speaks, is connected to; anything else is
// refused with its text (the password masked) before any connection attempt, whichever
// request asks for the connection.
TEST(ConnectUri, RefusesAUrlWithoutAHostOrOfAnotherSchemeBeforeConnecting) {
  scripted_server server({}, true);  // every connection stays open until the client closes it
  const std::string at = "127.0.0.1:" + std::to_string(server.port());
  // The scheme is judged before the host: the bare ftp URL and the mailto one name no host either,
  // yet the message is about the scheme. `connects` says whether the server must see a connection,
  // which is separate from success, as the https row both connects and fails.
  struct {
    std::string url;
    std::string failure;
    bool connects = false;
  } cases[] = {
      {"", "The empty URL names no host"},
      {"http://", "The URL http:// names no host"},
      {"http:///x.mpd", "The URL http:///x.mpd names no host"},
      {"http://alice:s3cret@/x.mpd", "The URL http://alice:<password>@/x.mpd names no host"},
      {"x.mpd", "The URL x.mpd names no host"},
      {"/just/a/path", "The URL /just/a/path names no host"},
      {"ftp://" + at + "/x.mpd", "The URL ftp://" + at + "/x.mpd has the scheme ftp, which is not http or https"},
      {"ftp://alice:s3cret@" + at + "/x.mpd",
       "The URL ftp://alice:<password>@" + at + "/x.mpd has the scheme ftp, which is not http or https"},
      {"gopher://" + at + "/1", "The URL gopher://" + at + "/1 has the scheme gopher, which is not http or https"},
      {"ftp://", "The URL ftp:// has the scheme ftp, which is not http or https"},
      {"mailto:someone", "The URL mailto:someone has the scheme mailto, which is not http or https"},
      // These go on as before.
      {"http://" + at + "/x.mpd", "", true},
      {"HTTP://" + at + "/x.mpd", "", true},
      {"//" + at + "/x.mpd", "", true},
      {"https://" + at + "/x.mpd", "Ssl not available, recompile with Async_ssl", true},
      {"httpunix://localhost/x", "Net.lookup: failed to get TCP port form Uri"},
  };
  // The connection is dropped inside the task, while its event loop still stands.
  const auto connect_of = [](urls::url uri) -> asio::awaitable<void> { co_await net::connect_uri(std::move(uri)); };
  // The number of connections the server should have seen so far. It grows only for connecting
  // rows, after a wait because the accept may lag behind the client. The comparison after each row
  // also catches a refused URL that connected anyway.
  std::size_t connections = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(failure_of(connect_of(parse_url(c.url))), c.failure);
    if (c.connects) {
      EXPECT_TRUE(server.wait_accepted(++connections, 2s));
    }
    EXPECT_EQ(server.accepted(), connections);
  }
  // Every request takes its connection through the same door.
  const std::string refused = "The URL ftp://" + at + "/x.mpd has the scheme ftp, which is not http or https";
  const auto ftp = parse_url("ftp://" + at + "/x.mpd");
  const auto get_of = [](urls::url uri) -> asio::awaitable<void> { co_await get(nullptr, std::move(uri)); };
  EXPECT_EQ(failure_of(get_of(ftp)), refused);
  EXPECT_EQ(failure_of(head(nullptr, ftp)), refused);
  EXPECT_EQ(failure_of(callv(ftp, {make_request(http::verb::get, ftp)})), refused);
  EXPECT_EQ(failure_of(get_of(parse_url("http://"))), "The URL http:// names no host");
  // The count has not moved since the table, so none of the requests above opened a connection
  // before being refused.
  EXPECT_EQ(server.accepted(), connections);
}

}  // namespace
}  // namespace kelvo::client
