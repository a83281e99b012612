// The program's one standard-output writer. Every console line of the system goes through
// here, so lines appear in program order; the buffer is written out at the flush points
// (after each segment line, before blocking sleeps and shell commands, and at exit).
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

namespace kelvo::output {

// Appends text to the pending output.
void print(std::string_view text);

// printf-style formatting into the pending output (the C library's conventions).
[[gnu::format(printf, 1, 2)]] void printf(const char* format, ...);

// The same formatting into a string, for texts that go elsewhere too (log file, summary.log).
[[gnu::format(printf, 1, 2)]] std::string format(const char* format, ...);
std::string vformat(const char* format, std::va_list args);

// Writes the pending output to standard output.
void flush();

// Flushes, then ends the process with the status.
[[noreturn]] void exit(int status);

// While alive, pending and new output goes into `sink` instead of standard output (tests).
class capture {
 public:
  capture();
  ~capture();
  capture(const capture&) = delete;
  capture& operator=(const capture&) = delete;
  // Everything printed since the capture began.
  std::string text() const;

 private:
  std::string previous_;
};

}  // namespace kelvo::output
