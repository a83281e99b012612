// A file of the run directory that is only ever appended to: the segment copies and
// "summary.log". Created with permissions 0666 less the umask; the bytes go to the kernel
// as they are appended, with no buffer of their own.
#pragma once

#include <string>
#include <string_view>

namespace kelvo::playback {

class append_file {
 public:
  // Opens (creates) the file; throws failure(path + ": " + the system's reason).
  explicit append_file(std::string path);
  ~append_file();
  append_file(const append_file&) = delete;
  append_file& operator=(const append_file&) = delete;

  // Throws failure("Cannot write " + path + ": " + reason) when the bytes cannot be written.
  void append(std::string_view bytes);
  // Closes the file, with the same failure when that fails.
  void close();

 private:
  std::string path_;
  int fd_;
};

}  // namespace kelvo::playback
