/*
 * Runs an io_context on one background thread that accepts loopback connections and starts two
 * coroutines for each: read_all records what arrives, and play carries out the connection's
 * script. Both share a peer; read_all wakes play by cancelling a timer and wakes waiting test
 * threads through a condition variable. Test threads see only the records, which are guarded by
 * the mutex, while the sockets stay with the server's thread once it runs.
 */
#include "support/scripted_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kelvo::testing {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// What one connection received, shared with the test thread under the server's mutex.
struct record {
  std::string received;
  std::size_t heads = 0;  // complete request heads seen
  // Not set by an end that the server itself caused; read_all tells the two apart by
  // server_closed.
  bool client_closed = false;
};

// Errors arrive as the first element of the result instead of as exceptions, so a lost connection
// simply ends its coroutine.
constexpr auto as_tuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

struct scripted_server::impl {
  // Filled by the constructor before the thread starts and only read afterwards, so it needs no
  // lock.
  std::vector<script> scripts;
  bool repeat_last;
  // Only one thread runs the context, which is why the two coroutines of a connection can share a
  // peer's socket, timer and server_closed without a lock.
  asio::io_context context{1};
  tcp::acceptor acceptor{context};
  std::uint16_t port = 0;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // In accept order and never shortened, so an index stays valid. Sharing the record keeps its
  // bytes readable after the peer is gone.
  std::vector<std::shared_ptr<record>> records;
  std::thread thread;

  // The server side of one accepted connection, on the server's thread.
  struct peer {
    tcp::socket socket;
    asio::steady_timer wake;  // cancelled whenever something arrives
    std::shared_ptr<record> rec;
    bool server_closed = false;
    // The timer is set to the latest possible time, so a wait on it ends by cancellation. It takes
    // its executor from the member socket, as `s` has been moved from; socket must therefore stay
    // declared before wake.
    explicit peer(tcp::socket s)
        : socket(std::move(s)),
          wake(socket.get_executor(), asio::steady_timer::time_point::max()),
          rec(std::make_shared<record>()) {}
  };

  // Each coroutine holds the peer by shared_ptr, so the connection stays open while this one still
  // reads, even after its script has ended.
  asio::awaitable<void> read_all(std::shared_ptr<peer> p) {
    char buf[16384];
    for (;;) {
      auto [ec, n] = co_await p->socket.async_read_some(asio::buffer(buf), as_tuple);
      {
        std::lock_guard lock(mutex);
        auto& r = *p->rec;
        // Searching starts three bytes before the new data, so a blank line split between two
        // reads is found: with 20 bytes ending in "\r\n\r", the search starts at 17 and matches
        // once "\n" arrives. Three bytes cannot hold a whole terminator, so the same one is not
        // counted twice.
        const std::size_t from = r.received.size() >= 3 ? r.received.size() - 3 : 0;
        r.received.append(buf, n);
        for (auto at = r.received.find("\r\n\r\n", from); at != std::string::npos;
             at = r.received.find("\r\n\r\n", at + 4)) {
          ++r.heads;
        }
        if (ec && !p->server_closed) r.client_closed = true;
      }
      changed.notify_all();
      // Comes after the record is updated, since play looks at the record again as soon as it
      // wakes. If play is not waiting, the cancel has no effect, and play checks the count before
      // its next wait.
      p->wake.cancel();
      if (ec) co_return;
    }
  }

  std::size_t heads(const peer& p) {
    std::lock_guard lock(mutex);
    return p.rec->heads;
  }

  bool client_closed(const peer& p) {
    std::lock_guard lock(mutex);
    return p.rec->client_closed;
  }

  asio::awaitable<void> play(std::shared_ptr<peer> p, script s) {
    std::size_t awaited = 0;
    boost::system::error_code ignored;
    for (const auto& st : s) {
      switch (st.what) {
        case step::kind::await_request:
          ++awaited;
          // A loop, because every read wakes the timer, even one that brings only part of a head.
          // Heads are checked before the close, so a client that sent its request and then closed
          // still satisfies the step.
          while (heads(*p) < awaited) {
            if (client_closed(*p)) co_return;
            co_await p->wake.async_wait(as_tuple);
          }
          break;
        case step::kind::send: {
          // The buffer only refers to the bytes; they live in `s`, which the coroutine owns until
          // it ends.
          auto [ec, n] = co_await asio::async_write(p->socket, asio::buffer(st.bytes), as_tuple);
          if (ec) co_return;
          break;
        }
        case step::kind::pause: {
          asio::steady_timer timer(p->socket.get_executor(), st.delay);
          co_await timer.async_wait(as_tuple);
          break;
        }
        case step::kind::close:
          // Set before the socket is closed, because closing it makes the pending read fail, and
          // read_all would take that for a close by the client.
          p->server_closed = true;
          p->socket.shutdown(tcp::socket::shutdown_both, ignored);
          p->socket.close(ignored);
          co_return;
        case step::kind::reset:
          p->server_closed = true;
          // With a linger time of zero, close drops the connection with a reset instead of an
          // orderly end.
          p->socket.set_option(asio::socket_base::linger(true, 0), ignored);
          p->socket.close(ignored);
          co_return;
      }
    }
  }

  asio::awaitable<void> accept_all() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(as_tuple);
      if (ec) co_return;
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto p = std::make_shared<peer>(std::move(socket));
      std::size_t index = 0;
      {
        // Taking the index and adding the record under one lock keeps script number and record
        // number equal.
        std::lock_guard lock(mutex);
        index = records.size();
        records.push_back(p->rec);
      }
      changed.notify_all();
      script s;
      if (index < scripts.size()) {
        s = scripts[index];
      } else if (repeat_last && !scripts.empty()) {
        s = scripts.back();
      } else {
        s = {step::close()};
      }
      asio::co_spawn(context, read_all(p), asio::detached);
      asio::co_spawn(context, play(p, std::move(s)), asio::detached);
    }
  }
};

scripted_server::scripted_server(std::vector<script> scripts, bool repeat_last)
    : impl_(std::make_unique<impl>()) {
  impl_->scripts = std::move(scripts);
  impl_->repeat_last = repeat_last;
  // Port 0 lets the system pick a free port, which is read back after bind. The socket listens
  // before the thread starts, so a client may connect as soon as the constructor returns.
  const tcp::endpoint where(asio::ip::make_address_v4("127.0.0.1"), 0);
  impl_->acceptor.open(where.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(where);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->context, impl_->accept_all(), asio::detached);
  impl_->thread = std::thread([this] { impl_->context.run(); });
}

scripted_server::~scripted_server() {
  // stop makes run return without waiting for open connections; the join must come before impl_ is
  // destroyed, as the thread uses it.
  impl_->context.stop();
  impl_->thread.join();
}

std::uint16_t scripted_server::port() const { return impl_->port; }

std::string scripted_server::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

std::size_t scripted_server::accepted() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->records.size();
}

bool scripted_server::wait_accepted(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  // The condition is tested before the first wait, so a count already reached returns at once.
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->records.size() >= count; });
}

std::string scripted_server::received(std::size_t connection) const {
  std::lock_guard lock(impl_->mutex);
  if (connection >= impl_->records.size()) return {};
  return impl_->records[connection]->received;
}

std::vector<std::string> scripted_server::request_lines() const {
  std::vector<std::string> lines;
  // accepted and received each take the mutex, which is not recursive, so it must not be held
  // here.
  for (std::size_t i = 0; i < accepted(); ++i) {
    const std::string text = received(i);
    for (std::size_t at = 0;;) {
      const std::size_t head_end = text.find("\r\n\r\n", at);
      if (head_end == std::string::npos) break;
      lines.push_back(text.substr(at, text.find("\r\n", at) - at));
      // Whatever follows a blank line is read as the next head, so this suits requests without a
      // body.
      at = head_end + 4;
    }
  }
  return lines;
}

bool scripted_server::wait_closed_by_client(std::size_t connection,
                                            std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] {
    // A connection not accepted yet counts as not closed, so a test may start waiting before it
    // exists.
    return connection < impl_->records.size() && impl_->records[connection]->client_closed;
  });
}

}  // namespace kelvo::testing
