// Runs the built kelvo program in a working directory of the test's choice, bounded in
// time, and collects what it printed and how it ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kelvo::testing {

struct program_run {
  int status = -1;         // exit status; -1 when the program did not exit by itself
  bool timed_out = false;  // killed at the time limit
  std::string out;         // standard output
  std::string err;         // standard error
};

// kelvo with `args` (the program name not included) in `working_dir`; killed after `limit`.
// With `file_size_limit`, the program may write no file beyond that many bytes (RLIMIT_FSIZE,
// SIGXFSZ ignored: a write past the limit fails with EFBIG).
program_run run_kelvo(const std::vector<std::string>& args, const std::filesystem::path& working_dir,
                      std::chrono::milliseconds limit = std::chrono::seconds(60),
                      std::optional<std::uint64_t> file_size_limit = std::nullopt);

// Any program, the same way.
program_run run_program(const std::string& path, const std::vector<std::string>& args,
                        const std::filesystem::path& working_dir, std::chrono::milliseconds limit,
                        std::optional<std::uint64_t> file_size_limit = std::nullopt);

// The run directories (named YYYY-MM-DD_hh-mm-ssuuuuuu) directly inside `dir`.
std::vector<std::filesystem::path> run_directories(const std::filesystem::path& dir);

// The whole content of a file ("" when it cannot be read).
std::string read_file(const std::filesystem::path& path);

}  // namespace kelvo::testing
