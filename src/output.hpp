// The program's one standard-output writer. Every console line of the system goes through
// here, so lines appear in program order; the buffer is written out at the flush points
// (after each segment line, before blocking sleeps and shell commands, and at exit).
//
// A write error on standard output is reported once on standard error ("kelvo: cannot
// write to standard output: REASON"); from then on nothing more is written there, every
// flush throws, so that the run ends at its next flush point, and the process ends with
// status 1 whatever status it is ended with.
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

// Writes the pending output to standard output. Throws failure("cannot write to standard
// output: REASON") once a write to it has failed, now or before.
void flush();

// The same without the failure, for paths that end the process or go on to standard error.
void write_pending() noexcept;

// True once a write to standard output has failed.
bool write_failed() noexcept;

// Writes the pending output, then ends the process with the status, or with 1 when a write
// to standard output has failed.
[[noreturn]] void exit(int status) noexcept;

// Opens /dev/null on whichever of descriptors 0, 1 and 2 is closed, so that no file the
// program opens later takes one of them. For the start of main.
void open_standard_descriptors() noexcept;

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

namespace detail {
// Forgets a write error and drops the pending output (tests only).
void reset_write_error_for_tests() noexcept;
}  // namespace detail

}  // namespace kelvo::output
