// The connection between one exchange and the next: its socket, its read buffer, and how it
// ends.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/internal.hpp"

namespace kelvo::client {
namespace detail {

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

std::string_view buffered(const connection_state& c) {
  const auto data = c.buffer.data();
  return {static_cast<const char*>(data.data()), data.size()};
}

asio::awaitable<boost::system::error_code> read_more(connection_state& c) {
  // A socket the client closed after a response that ended the connection: nothing more comes.
  if (c.peer_closed || !c.socket.is_open()) co_return asio::error::eof;
  auto [ec, n] = co_await c.socket.async_read_some(c.buffer.prepare(read_size), asio::as_tuple(asio::use_awaitable));
  c.buffer.commit(n);
  co_return ec;
}

std::string of_url(std::string_view url) { return url.empty() ? std::string() : " of " + masked_url(url); }

void check_usable(const connection_state& c) {
  if (!c.usable) throw failure("Connection is closed: an earlier request on it failed");
}

}  // namespace detail

connection_state::connection_state(asio::any_io_executor executor) : socket(std::move(executor)) {}
connection_state::~connection_state() = default;

}  // namespace kelvo::client
