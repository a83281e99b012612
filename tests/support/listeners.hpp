// Loopback sockets for connection-failure tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelvo::testing {

// A port of 127.0.0.1 that was free a moment ago (bound once, then released): nothing
// listens on it, so a connect is refused unless something has taken it since.
std::uint16_t free_port();

// A listener on 127.0.0.1 whose accept queue is full: further SYNs are dropped, so a connect
// to it never completes.
class full_listener {
 public:
  full_listener();
  ~full_listener();
  full_listener(const full_listener&) = delete;
  full_listener& operator=(const full_listener&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT/"
  std::string url() const { return "http://" + address() + "/"; }
  // "127.0.0.1:PORT"
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

}  // namespace kelvo::testing
