/*
 * Writes bytes straight through a POSIX descriptor that the object owns from construction until
 * close or destruction, whichever comes first.
 */
#include "playback/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "failure.hpp"

namespace kelvo::playback {

append_file::append_file(std::string path)
    : path_(std::move(path)), fd_(::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666)) {
  if (fd_ < 0) throw failure(path_ + ": " + std::strerror(errno));
}

append_file::~append_file() {
  if (fd_ >= 0) ::close(fd_);
}

void append_file::append(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw failure("Cannot write " + path_ + ": " + std::strerror(errno));
    }
    // A write may take fewer bytes than asked: if 4 of 10 go, the loop offers the remaining 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void append_file::close() {
  // Cleared before closing, so the destructor does not close the descriptor again, even after a
  // failure here.
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0) throw failure("Cannot write " + path_ + ": " + std::strerror(errno));
}

}  // namespace kelvo::playback
