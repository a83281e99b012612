/*
 * Runs a program in a child process, collects its output through two pipes and reports how it
 * ended. The run_program() that takes run_options does the work, and the other overloads and
 * run_kelvo() forward to it. What the child needs is prepared before fork(); the parent then loops
 * over reaping, signalling, the time limit and the pipes until it has seen the exit and the end of
 * both streams. The remaining functions inspect files in a directory.
 */
#include "support/run_kelvo.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace kelvo::testing {
namespace {

// Makes one read per call. Zero bytes mean that no write end is left; EINTR and EAGAIN keep `open`
// true so that the caller polls again. Closing the descriptor is left to run_program().
void drain(int fd, std::string& into, bool& open) {
  char buffer[65536];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n > 0) {
    into.append(buffer, static_cast<std::size_t>(n));
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    open = false;
  }
}

}  // namespace

program_run run_program(const std::string& path, const std::vector<std::string>& args,
                        const std::filesystem::path& working_dir, const run_options& options) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> words{path};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of `words`, so that vector must not change from here to execv().
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  // Strings and vectors are built before fork() because allocating memory in the child is not
  // async-signal-safe.
  const std::string dir = working_dir.string();
  const std::string stdout_path = options.stdout_path ? options.stdout_path->string() : std::string();
  bool closed[3] = {false, false, false};
  for (const int fd : options.closed_descriptors) {
    if (fd < 0 || fd > 2) throw std::invalid_argument("only descriptors 0, 1 and 2 can be closed");
    closed[fd] = true;
  }
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  const std::vector<int> ignored = options.ignored_signals;
  if (options.close_stdout_after_lines) ::fcntl(out_pipe[0], F_SETPIPE_SZ, 4096);
  const auto& file_size_limit = options.file_size_limit;
  const rlimit size_limit{file_size_limit.value_or(0), file_size_limit.value_or(0)};

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::setpgid(0, 0);
    // A failed set-up step ends the child with its own status, which arrives in run.status: 126
    // for the directory, 125 for the size limit, 124 for the output file, 127 for execv(). A
    // program exiting with the same number looks alike.
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    // An ignored signal stays ignored across exec, so defaults are restored first. `ignored` comes
    // second and wins for a signal in both lists.
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::sigaction(signal, &default_action, nullptr);
    for (const int signal : ignored) ::sigaction(signal, &ignore, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (file_size_limit &&
        (::sigaction(SIGXFSZ, &ignore, nullptr) != 0 || ::setrlimit(RLIMIT_FSIZE, &size_limit) != 0)) {
      ::_exit(125);
    }
    if (!stdout_path.empty()) {
      const int fd = ::open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) ::_exit(124);
    } else {
      ::dup2(out_pipe[1], STDOUT_FILENO);
    }
    ::dup2(err_pipe[1], STDERR_FILENO);
    // Must follow the redirections, since dup2() would open a closed descriptor again.
    for (int fd = 0; fd < 3; ++fd) {
      if (closed[fd]) ::close(fd);
    }
    // Nothing else of the test process: an inherited listener of a test server would keep
    // accepting connections for the program after the test has stopped that server.
    ::close_range(3, ~0U, 0);
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);

  // With the parent's write ends closed, a pipe ends once the program and any children holding it
  // are done; otherwise the loop would run to the time limit.
  program_run run;
  const auto deadline = std::chrono::steady_clock::now() + options.limit;
  bool out_open = true;
  bool err_open = true;
  bool exited = false;
  bool signalled = options.signal == 0 || !options.signal_when;
  int wait_status = 0;
  rusage usage{};
  // Closes the test's end of standard output once the lines asked for have come.
  auto close_stdout_when_due = [&] {
    const auto& lines = options.close_stdout_after_lines;
    if (!out_open || !lines || static_cast<std::size_t>(std::count(run.out.begin(), run.out.end(), '\n')) < *lines) {
      return;
    }
    ::close(out_pipe[0]);
    // Keeps the clean-up after the loop from closing the same number twice.
    out_pipe[0] = -1;
    out_open = false;
  };
  close_stdout_when_due();
  // Until the program has exited and both pipes are at their end (with standard output or
  // error redirected or closed, a pipe ends at once).
  while (out_open || err_open || !exited) {
    if (!exited) {
      const pid_t done = ::wait4(pid, &wait_status, WNOHANG, &usage);
      if (done == pid) exited = true;
    }
    // Sent only before the child is reaped: until then its pid cannot pass to another process.
    if (!exited && !signalled && options.signal_when()) {
      ::kill(pid, options.signal);
      if (options.then_signal != 0) ::kill(pid, options.then_signal);
      signalled = true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      run.timed_out = true;
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      break;
    }
    // poll() skips negative descriptors, so with both streams finished it is just a short sleep.
    pollfd fds[2] = {{out_open ? out_pipe[0] : -1, POLLIN, 0}, {err_open ? err_pipe[0] : -1, POLLIN, 0}};
    // Capped at 5 ms because neither the program's exit nor signal_when wakes poll().
    const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 5)));
    if (ready < 0 && errno != EINTR) break;
    // POLLHUP can come without POLLIN; the read then returns 0 and drain() marks the stream as
    // ended.
    if (out_open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      drain(out_pipe[0], run.out, out_open);
      close_stdout_when_due();
    }
    if (err_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) drain(err_pipe[0], run.err, err_open);
  }
  if (out_pipe[0] >= 0) ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  // A child killed at the time limit still has to be reaped, so this wait blocks and is repeated
  // when a signal interrupts it.
  if (!exited) {
    while (::wait4(pid, &wait_status, 0, &usage) < 0 && errno == EINTR) {
    }
  }
  run.peak_rss_kib = usage.ru_maxrss;
  // After a timeout, status stays -1 and signal 0, even though SIGKILL was sent.
  if (!run.timed_out && WIFEXITED(wait_status)) run.status = WEXITSTATUS(wait_status);
  if (!run.timed_out && WIFSIGNALED(wait_status)) run.signal = WTERMSIG(wait_status);
  return run;
}

program_run run_program(const std::string& path, const std::vector<std::string>& args,
                        const std::filesystem::path& working_dir, std::chrono::milliseconds limit,
                        std::optional<std::uint64_t> file_size_limit) {
  return run_program(path, args, working_dir, run_options{.limit = limit, .file_size_limit = file_size_limit});
}

program_run run_kelvo(const std::vector<std::string>& args, const std::filesystem::path& working_dir,
                      const run_options& options) {
  return run_program(KELVO_BINARY, args, working_dir, options);
}

program_run run_kelvo(const std::vector<std::string>& args, const std::filesystem::path& working_dir,
                      std::chrono::milliseconds limit, std::optional<std::uint64_t> file_size_limit) {
  return run_program(KELVO_BINARY, args, working_dir, limit, file_size_limit);
}

std::vector<std::filesystem::path> run_directories(const std::filesystem::path& dir) {
  static const std::regex name(R"(\d{4}-\d\d-\d\d_\d\d-\d\d-\d{8})");
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.is_directory() && std::regex_match(entry.path().filename().string(), name)) found.push_back(entry.path());
  }
  // directory_iterator promises no order. The name's fields have fixed widths from the year down,
  // so sorting by name sorts by time.
  std::sort(found.begin(), found.end());
  return found;
}

std::vector<std::string> segment_list_temporaries(const std::filesystem::path& dir) {
  // The whole name must match: segmentlist_a.txt.123456 counts, segmentlist_a.txt does not.
  static const std::regex name(R"(segmentlist_.*\.txt\.\d+)");
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (std::regex_match(entry.path().filename().string(), name)) found.push_back(entry.path().filename().string());
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace kelvo::testing
