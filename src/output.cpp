#include "output.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "failure.hpp"

namespace kelvo::output {
namespace {

std::string pending;
// Non-null while a capture is active: output collects there and is never written to fd 1.
std::string* captured = nullptr;
std::string capture_store;
// The errno of the first failed write to standard output; 0 while it works.
int write_error = 0;

void note_write_error(int error) noexcept {
  write_error = error;
  pending.clear();
  std::fprintf(stderr, "kelvo: cannot write to standard output: %s\n", std::strerror(error));
}

void write_all(std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // A non-blocking descriptor inherited from the shell: wait until it takes more.
        pollfd out{STDOUT_FILENO, POLLOUT, 0};
        if (::poll(&out, 1, -1) >= 0 || errno == EINTR) continue;
      }
      note_write_error(errno);
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void print(std::string_view text) {
  if (captured != nullptr) {
    captured->append(text);
    return;
  }
  if (write_error != 0) return;
  pending.append(text);
  // A long series of lines without a flush point should not grow without bound.
  if (pending.size() >= (1U << 16)) write_pending();
}

std::string vformat(const char* fmt, std::va_list args) {
  std::va_list copy;
  va_copy(copy, args);
  char small[512];
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return {};
  if (static_cast<std::size_t>(n) < sizeof small) return std::string(small, static_cast<std::size_t>(n));
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  std::vsnprintf(big.data(), big.size(), fmt, args);
  big.resize(static_cast<std::size_t>(n));
  return big;
}

std::string format(const char* fmt, ...) {
  std::va_list args;
  va_start(args, fmt);
  std::string text = vformat(fmt, args);
  va_end(args);
  return text;
}

void printf(const char* fmt, ...) {
  std::va_list args;
  va_start(args, fmt);
  std::string text = vformat(fmt, args);
  va_end(args);
  print(text);
}

void write_pending() noexcept {
  if (captured != nullptr || pending.empty()) return;
  write_all(pending);
  pending.clear();
}

bool write_failed() noexcept { return write_error != 0; }

void flush() {
  write_pending();
  if (write_error != 0) throw failure(std::string("cannot write to standard output: ") + std::strerror(write_error));
}

void exit(int status) noexcept {
  write_pending();
  std::fflush(nullptr);
  std::_Exit(write_error != 0 ? 1 : status);
}

void open_standard_descriptors() noexcept {
  // Ascending, so that the lowest free descriptor that open() takes is the one closed.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

capture::capture() {
  write_pending();
  previous_ = std::move(capture_store);
  capture_store.clear();
  captured = &capture_store;
}

capture::~capture() {
  capture_store = std::move(previous_);
  captured = nullptr;
}

std::string capture::text() const { return capture_store; }

namespace detail {
void reset_write_error_for_tests() noexcept {
  write_error = 0;
  pending.clear();
}
}  // namespace detail

}  // namespace kelvo::output
