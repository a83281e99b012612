/*
 * Runs an nginx server for a test: writes its configuration under prefix(), spawns it on a free
 * loopback port and waits for its pid file. The constructor returns once the server is up, taking
 * another port if the first was lost, and the destructor stops it. pid_ links these steps: it is
 * positive while there is a child to reap and -1 after that. Requests and errors are read back
 * from the log files.
 */
#include "support/nginx.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/listeners.hpp"

extern char** environ;

namespace kelvo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that does not exist reads as empty, which the polling loops rely on before nginx has
// created its files.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string config(const fs::path& prefix, std::uint16_t port, const fs::path& root,
                   const std::vector<std::string>& server_directives,
                   const std::vector<std::string>& http_directives) {
  const std::string p = prefix.string();
  std::ostringstream c;
  // With no daemon and no master, nginx stays the very process that was spawned, so pid_ is valid
  // for waitpid, for kill and for the pid file check.
  c << "daemon off;\n"
    << "master_process off;\n"
    << "worker_processes 1;\n"
    << "pid " << p << "/nginx.pid;\n"
    << "error_log " << p << "/error.log info;\n"
    << "events { worker_connections 1024; }\n"
    << "http {\n"
    << "  log_format kelvo_test '$connection $connection_requests $status $body_bytes_sent "
       "\"$request\"';\n"
    << "  access_log " << p << "/access.log kelvo_test;\n"
    << "  client_body_temp_path " << p << "/client_body;\n"
    << "  proxy_temp_path " << p << "/proxy;\n"
    << "  fastcgi_temp_path " << p << "/fastcgi;\n"
    << "  uwsgi_temp_path " << p << "/uwsgi;\n"
    << "  scgi_temp_path " << p << "/scgi;\n"
    << "  types {\n"
    << "    application/dash+xml mpd;\n"
    << "    video/iso.segment m4s;\n"
    << "    video/mp4 mp4;\n"
    << "    text/plain txt;\n"
    << "    text/html html;\n"
    << "    application/xml xml;\n"
    << "  }\n"
    << "  default_type application/octet-stream;\n";
  for (const auto& d : http_directives) c << "  " << d << "\n";
  // The root is made absolute because nginx would resolve a relative one against its prefix, not
  // the test's working directory.
  c << "  server {\n"
    << "    listen 127.0.0.1:" << port << ";\n"
    << "    root " << fs::absolute(root).string() << ";\n";
  // Directives are copied as given, so each must bring its own semicolon or block.
  for (const auto& d : server_directives) c << "    " << d << "\n";
  c << "  }\n"
    << "}\n";
  return c.str();
}

}  // namespace

nginx::nginx(fs::path root, std::vector<std::string> server_directives,
             std::vector<std::string> http_directives)
    : root_(std::move(root)),
      server_directives_(std::move(server_directives)),
      http_directives_(std::move(http_directives)) {
  if (root_.empty()) throw std::invalid_argument("nginx: no root directory given");
  // A port taken between the probe and nginx's bind makes nginx exit; try another.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // False means that the port was taken; other failures throw and end the attempts.
    if (start()) return;
  }
  throw std::runtime_error("nginx: no free port after 5 attempts:\n" + error_log());
}

nginx::~nginx() { stop(); }

bool nginx::start() {
  port_ = free_port();
  const fs::path conf = prefix() / "nginx.conf";
  const fs::path pid_file = prefix() / "nginx.pid";
  // A pid file or an "Address already in use" message left by an earlier attempt would be mistaken
  // for this one's.
  fs::remove(pid_file);
  fs::remove(prefix() / "error.log");
  {
    // The inner block closes the stream, so the configuration is fully written before nginx reads
    // it.
    std::ofstream out(conf);
    out << config(prefix(), port_, root_, server_directives_, http_directives_);
  }

  // argv holds pointers into these strings, so they must live until posix_spawn returns.
  const std::string prefix_arg = prefix().string() + "/";
  const std::string conf_arg = conf.string();
  const std::string error_arg = (prefix() / "error.log").string();
  const std::string output = (prefix() / "nginx.out").string();
  const char* argv[] = {"/usr/sbin/nginx", "-p", prefix_arg.c_str(), "-c", conf_arg.c_str(),
                        "-e", error_arg.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Runs after descriptor 1 has been opened, so that stderr goes to the same file as stdout.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("nginx: cannot start /usr/sbin/nginx");
  }

  // nginx writes its pid file once its listening socket is bound.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // WNOHANG gives 0 while the child runs. Once its pid comes back it has been reaped, so pid_
    // must be cleared before stop() could signal a reused number.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      if (error_log().find("Address already in use") != std::string::npos) return false;
      throw std::runtime_error("nginx exited at start:\n" + error_log() + read_file(output));
    }
    // The file must begin with this child's pid; a missing or empty one means another round.
    if (read_file(pid_file).find(std::to_string(pid_)) == 0) return true;
    std::this_thread::sleep_for(5ms);
  }
  // A throw from the constructor skips the destructor, so the child has to be stopped here.
  stop();
  throw std::runtime_error("nginx did not start in time:\n" + error_log());
}

void nginx::stop() {
  // kill() with 0 or -1 would signal a whole group of processes; the check also makes a second
  // stop() harmless.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  pid_ = -1;
}

std::string nginx::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<nginx::log_entry> nginx::access_log() const {
  std::vector<log_entry> entries;
  std::istringstream in(read_file(prefix() / "access.log"));
  std::string line;
  while (std::getline(in, line)) {
    log_entry e{};
    unsigned long long connection = 0, requests = 0, bytes = 0;
    // A line such as 3 1 200 512 "GET /a HTTP/1.1" gives four numbers and then the quoted request.
    // Lines without all four, such as one still being written, are skipped.
    if (std::sscanf(line.c_str(), "%llu %llu %d %llu", &connection, &requests, &e.status, &bytes) != 4) {
      continue;
    }
    const auto open = line.find('"');
    const auto close = line.rfind('"');
    // Equal positions mean a single quote mark, so the request is incomplete.
    if (open == std::string::npos || close == open) continue;
    e.connection = connection;
    e.connection_requests = requests;
    e.body_bytes = bytes;
    e.request = line.substr(open + 1, close - open - 1);
    entries.push_back(std::move(e));
  }
  return entries;
}

bool nginx::wait_for_log(std::size_t count, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // nginx logs a request after finishing it, so a client can have its response before the entry
  // exists. More than count entries also end the wait.
  while (access_log().size() < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::string nginx::error_log() const { return read_file(prefix() / "error.log"); }

}  // namespace kelvo::testing
