// Runs the built kelvo program in a working directory of the test's choice, bounded in
// time, and collects what it printed and how it ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kelvo::testing {

struct program_run {
  int status = -1;         // exit status; -1 when the program did not exit by itself
  bool timed_out = false;  // killed at the time limit
  int signal = 0;          // the signal that ended the program, if one did
  std::string out;         // standard output
  std::string err;         // standard error
  long peak_rss_kib = 0;   // the program's peak resident set in KiB (its ru_maxrss)
};

// How the program is started, beyond its arguments and working directory.
struct run_options {
  std::chrono::milliseconds limit = std::chrono::seconds(60);  // killed after this
  // The program may write no file beyond that many bytes (RLIMIT_FSIZE, SIGXFSZ ignored: a
  // write past the limit fails with EFBIG).
  std::optional<std::uint64_t> file_size_limit{};
  // Standard output goes to this file (e.g. "/dev/full") instead of `out`.
  std::optional<std::filesystem::path> stdout_path{};
  // Descriptors among 0, 1 and 2 that the program starts with closed.
  std::vector<int> closed_descriptors{};
  // `signal` is sent to the program once `signal_when` (asked every few milliseconds while
  // the program runs) returns true; at most once. `then_signal`, when not 0, right after it.
  int signal = 0;
  std::function<bool()> signal_when{};
  int then_signal = 0;
  // The test closes its end of the standard output pipe once that many lines have come (0:
  // before the program writes anything), as `| head -N` does. The pipe then holds one page,
  // so that a program writing more than that finds it closed, however the reads split.
  std::optional<std::size_t> close_stdout_after_lines{};
  // Signals that the program starts with ignored (as under nohup); the others among SIGINT,
  // SIGTERM, SIGHUP and SIGPIPE start with their default action, whatever the test process
  // does with them, and no signal is blocked.
  std::vector<int> ignored_signals{};
};

// kelvo with `args` (the program name not included) in `working_dir`.
program_run run_kelvo(const std::vector<std::string>& args, const std::filesystem::path& working_dir,
                      const run_options& options);
// Any program, the same way.
program_run run_program(const std::string& path, const std::vector<std::string>& args,
                        const std::filesystem::path& working_dir, const run_options& options);

// The same with only a time limit and a file-size limit.
program_run run_kelvo(const std::vector<std::string>& args, const std::filesystem::path& working_dir,
                      std::chrono::milliseconds limit = std::chrono::seconds(60),
                      std::optional<std::uint64_t> file_size_limit = std::nullopt);

program_run run_program(const std::string& path, const std::vector<std::string>& args,
                        const std::filesystem::path& working_dir, std::chrono::milliseconds limit,
                        std::optional<std::uint64_t> file_size_limit = std::nullopt);

// The run directories (named YYYY-MM-DD_hh-mm-ssuuuuuu) directly inside `dir`.
std::vector<std::filesystem::path> run_directories(const std::filesystem::path& dir);

// The temporary files of the segment-list generator (segmentlist_NAME.txt.NNNNNN) directly
// inside `dir`, by name.
std::vector<std::string> segment_list_temporaries(const std::filesystem::path& dir);

// The whole content of a file ("" when it cannot be read).
std::string read_file(const std::filesystem::path& path);

}  // namespace kelvo::testing
