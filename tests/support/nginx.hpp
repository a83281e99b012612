// A private nginx for tests: its own configuration, logs and pid file in a temporary
// prefix, listening on a free port of 127.0.0.1 and serving one directory.
//
//   kelvo::testing::temp_dir root;   // write the files to serve into root.path()
//   kelvo::testing::nginx server(root.path(), {"keepalive_requests 2;"});
//   ... GET server.url("/a.mpd") ...
//   server.wait_for_log(1);
//   auto entries = server.access_log();   // connection number and request count per request
//
// nginx runs in the foreground as a single process (no master, no workers), so it needs no
// user switch and works the same as root and as any other user. The constructor returns
// once nginx listens, or throws with nginx's error log; the destructor stops it and waits.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.hpp"

namespace kelvo::testing {

class nginx {
 public:
  // Serves `root` at "/". `server_directives` go inside server { } (e.g. "limit_rate 1m;"),
  // `http_directives` inside http { } (e.g. "sendfile on;"). Waits at most 10 s for the start.
  explicit nginx(std::filesystem::path root, std::vector<std::string> server_directives = {},
                 std::vector<std::string> http_directives = {});
  ~nginx();
  nginx(const nginx&) = delete;
  nginx& operator=(const nginx&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT" followed by the path.
  std::string url(std::string_view path = "/") const;
  // The temporary directory holding nginx.conf, nginx.pid, access.log and error.log.
  const std::filesystem::path& prefix() const { return prefix_.path(); }

  // One line of the access log.
  struct log_entry {
    std::uint64_t connection;           // nginx's connection serial number
    std::uint64_t connection_requests;  // requests made so far on that connection
    int status;
    std::uint64_t body_bytes;           // body bytes sent
    std::string request;                // the request line, e.g. "GET /a HTTP/1.1"
  };
  std::vector<log_entry> access_log() const;
  // Waits until the access log holds at least `count` entries (nginx writes an entry once
  // the response has gone out); false after the limit.
  bool wait_for_log(std::size_t count,
                    std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  std::string error_log() const;

 private:
  bool start();
  void stop();

  std::filesystem::path root_;
  std::vector<std::string> server_directives_;
  std::vector<std::string> http_directives_;
  temp_dir prefix_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace kelvo::testing
