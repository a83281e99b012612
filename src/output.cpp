#include "output.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace kelvo::output {
namespace {

std::string pending;
// Non-null while a capture is active: output collects there and is never written to fd 1.
std::string* captured = nullptr;
std::string capture_store;

void write_all(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // standard output is gone; there is nobody left to tell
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
  pending.append(text);
  // A long series of lines without a flush point should not grow without bound.
  if (pending.size() >= (1U << 16)) flush();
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

void flush() {
  if (captured != nullptr || pending.empty()) return;
  write_all(pending);
  pending.clear();
}

void exit(int status) {
  flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

capture::capture() {
  flush();
  previous_ = std::move(capture_store);
  capture_store.clear();
  captured = &capture_store;
}

capture::~capture() {
  capture_store = std::move(previous_);
  captured = nullptr;
}

std::string capture::text() const { return capture_store; }

}  // namespace kelvo::output
