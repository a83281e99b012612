// The segment-list file: the generator that writes it and the reader of a local or a
// downloaded copy.
#include "representation.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <utility>

#include "http/client.hpp"
#include "numeric.hpp"
#include "output.hpp"

namespace kelvo::representation {

namespace asio = boost::asio;

namespace {

constexpr std::string_view incorrect_file = "Incorrect segmentlist.txt";
constexpr std::string_view no_mpd_file = "The MPD URL has no slash, so it names no MPD file: ";

std::string reason(int error) { return std::strerror(error); }

// ---- Writing

[[noreturn]] void fail_with_errno(const std::string& what) { throw failure(what + ": " + reason(errno)); }

// The temporary file that SIGINT, SIGTERM, SIGHUP and SIGPIPE remove before the process
// ends. The handler may only call async-signal-safe functions, so the path waits for it in a
// fixed buffer.
char signal_temp_path[PATH_MAX];
std::atomic<bool> signal_temp_armed{false};
static_assert(std::atomic<bool>::is_always_lock_free, "read in a signal handler");

// Removes the file, then ends the process by the same signal, so that a shell sees the
// signal (130 for SIGINT, 141 for SIGPIPE, ...) as for any program killed by it.
void remove_temp_and_end(int signal) {
  if (signal_temp_armed.load(std::memory_order_acquire)) ::unlink(signal_temp_path);
  struct sigaction default_action{};
  default_action.sa_handler = SIG_DFL;
  ::sigemptyset(&default_action.sa_mask);
  ::sigaction(signal, &default_action, nullptr);
  // The signal is blocked while its handler runs: unblock it so that raising it ends the
  // process here and now.
  sigset_t set;
  ::sigemptyset(&set);
  ::sigaddset(&set, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);  // not reached: the default action of all four ends the process
}

constexpr int cleanup_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// Blocks the cleanup signals in this thread while it lives, so that a file and the handler
// that removes it come and go together.
class signals_blocked {
 public:
  signals_blocked() {
    sigset_t set;
    ::sigemptyset(&set);
    for (int signal : cleanup_signals) ::sigaddset(&set, signal);
    ::pthread_sigmask(SIG_BLOCK, &set, &saved_);
  }
  ~signals_blocked() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  signals_blocked(const signals_blocked&) = delete;
  signals_blocked& operator=(const signals_blocked&) = delete;

 private:
  sigset_t saved_;
};

// A new file named `stem` plus a random suffix. For as long as the object holds it, SIGINT,
// SIGTERM, SIGHUP and SIGPIPE remove it and end the process by that signal; the actions set
// before come back once it is renamed away or removed (when the object goes). One such file
// at a time is guarded; a second one made meanwhile is not.
class temporary_file {
 public:
  temporary_file(const std::string& stem, const std::string& label) {
    std::random_device random;
    const signals_blocked blocked;
    for (int attempt = 0; fd_ < 0; ++attempt) {
      path_ = stem + "." + std::to_string(random() % 1000000);
      if (path_.size() >= sizeof signal_temp_path) {
        errno = ENAMETOOLONG;
        fail_with_errno("Cannot create " + label);
      }
      // 0666 so that the umask (and a default ACL) apply as to any new file.
      fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd_ < 0 && (errno != EEXIST || attempt == 100)) fail_with_errno("Cannot create " + label);
    }
    // Signals stay blocked here until the file is guarded, so none can leave it behind.
    guarded_ = !signal_temp_armed.load();
    if (!guarded_) return;
    std::memcpy(signal_temp_path, path_.c_str(), path_.size() + 1);
    signal_temp_armed.store(true, std::memory_order_release);
    struct sigaction action{};
    action.sa_handler = remove_temp_and_end;
    ::sigemptyset(&action.sa_mask);
    for (int signal : cleanup_signals) ::sigaddset(&action.sa_mask, signal);
    for (std::size_t i = 0; i < std::size(cleanup_signals); ++i) {
      ::sigaction(cleanup_signals[i], nullptr, &saved_[i]);
      // A signal that the process was started to ignore (nohup, a background job) stays ignored.
      const bool ignored = (saved_[i].sa_flags & SA_SIGINFO) == 0 && saved_[i].sa_handler == SIG_IGN;
      if (!ignored) ::sigaction(cleanup_signals[i], &action, nullptr);
    }
  }
  ~temporary_file() {
    if (fd_ >= 0) ::close(fd_);
    const signals_blocked blocked;
    if (!renamed_) ::unlink(path_.c_str());
    disarm();
  }
  temporary_file(const temporary_file&) = delete;
  temporary_file& operator=(const temporary_file&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  // Closes the descriptor; false (errno set) when the close reports an error.
  bool close() { return ::close(std::exchange(fd_, -1)) == 0; }

  // False (errno set) when the rename fails; the file is then still held.
  bool rename_to(const std::string& target) {
    const signals_blocked blocked;
    if (::rename(path_.c_str(), target.c_str()) != 0) return false;
    renamed_ = true;
    disarm();
    return true;
  }

 private:
  void disarm() {
    if (!guarded_) return;
    for (std::size_t i = 0; i < std::size(cleanup_signals); ++i) ::sigaction(cleanup_signals[i], &saved_[i], nullptr);
    signal_temp_armed.store(false, std::memory_order_release);
    guarded_ = false;
  }

  std::string path_;
  int fd_ = -1;
  bool renamed_ = false;
  bool guarded_ = false;
  struct sigaction saved_[std::size(cleanup_signals)]{};
};

// The file that `path` finally names: symbolic links followed one after another, each
// relative one from its own directory; a dangling link names the file it points to.
std::string final_target(const std::string& path, const std::string& label) {
  std::filesystem::path p = path;
  for (int links = 0;; ++links) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p.string();
    if (links == 40) {
      errno = ELOOP;
      fail_with_errno("Cannot create " + label);
    }
    std::error_code error;
    const std::filesystem::path link = std::filesystem::read_symlink(p, error);
    if (error) {
      errno = error.value();
      fail_with_errno("Cannot create " + label);
    }
    p = link.is_absolute() ? link : p.parent_path() / link;
  }
}

// A new file that takes the place of `name` only once it is complete: written under a
// temporary name in the same directory, then renamed over it. When `name` is a symbolic
// link, the file it finally points to is the one replaced, so the link stays a link.
// Until commit() the temporary is removed when the object goes (or on one of the cleanup
// signals).
class staged_file {
 public:
  explicit staged_file(std::string name) : name_(std::move(name)), target_(final_target(name_, name_)) {
    // Refuse what could not be written in place (a read-only file, a directory) and what a
    // rename must not replace (a device, a FIFO, a socket) before any work is done, and give
    // the new file the old one's permission bits.
    std::optional<mode_t> old_mode;
    struct stat st{};
    if (::stat(target_.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        fail("Cannot write " + name_);
      }
      if (!S_ISREG(st.st_mode)) throw failure("Cannot write " + name_ + ": not a regular file");
      const int probe = ::open(target_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (probe < 0) fail("Cannot write " + name_);
      ::close(probe);
      old_mode = st.st_mode & 07777;
    }
    // The target's own name plus a random suffix when that fits in a directory entry.
    const std::filesystem::path target(target_);
    const std::string file_name = target.filename().string();
    const std::string stem = file_name.size() + 7 <= NAME_MAX ? file_name : std::string("segmentlist");
    temp_.emplace((target.parent_path() / stem).string(), name_);
    if (old_mode && ::fchmod(temp_->fd(), *old_mode) != 0) fail("Cannot create " + name_);
  }

  void write(std::string_view text) {
    buffer_.append(text);
    if (buffer_.size() >= 1 << 16) drain();
  }

  // Writes everything out, makes it durable and renames the file over the target.
  void commit() {
    drain();
    if (::fsync(temp_->fd()) != 0) fail("Cannot write " + name_);
    if (!temp_->close()) fail("Cannot write " + name_);
    if (!temp_->rename_to(target_)) fail("Cannot rename " + temp_->path() + " to " + target_);
  }

 private:
  [[noreturn]] static void fail(const std::string& what) { fail_with_errno(what); }

  void drain() {
    std::string_view rest = buffer_;
    while (!rest.empty()) {
      const ssize_t n = ::write(temp_->fd(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail("Cannot write " + name_);
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    buffer_.clear();
  }

  std::string name_;    // as the user knows it, for failure texts
  std::string target_;  // the file that is replaced
  std::optional<temporary_file> temp_;
  std::string buffer_;
};

asio::awaitable<void> generate(std::string link_to_mpd, bool persist, std::string preferred_codec,
                               std::int64_t max_height) {
  staged_file file(segment_list_file_name(link_to_mpd));
  const client::connection conn = co_await open_connection(link_to_mpd, persist);
  client::exchange mpd = co_await client::get(conn, client::parse_url(link_to_mpd));
  client::check_status(mpd.head, "MPD", link_to_mpd);
  const mpd_tree tree = parse_mpd(co_await client::read_all(mpd.body, link_to_mpd), link_to_mpd);
  const auto table =
      std::make_shared<const repr_table>(repr_table_from_mpd(tree.root, preferred_codec, max_height, link_to_mpd));
  if (table->empty()) throw failure("The level table is empty: the MPD holds no accepted representation");
  check_segment_durations(*table);
  const std::int64_t last_segment_index =
      get_last_segment_index(tree.root, table->begin()->second.segment_duration, std::nullopt);
  const std::string base_url = mpd_folder(link_to_mpd, no_mpd_file);
  const chunk_sizes_per_repr sizes = co_await download_chunk_sizes_per_repr(conn, base_url, table, last_segment_index);
  output::print("All segment sizes were successfully downloaded\n");
  output::flush();

  const auto levels = static_cast<std::int64_t>(sizes.size());
  char line[48];
  for (std::int64_t level = 1; level <= levels; ++level) {
    const std::vector<std::int64_t>& list = checked_at(sizes, level, "Segment-size table");
    std::snprintf(line, sizeof line, "%" PRId64 " %zu\n", level, list.size());
    file.write(line);
    for (std::int64_t size : list) {
      std::snprintf(line, sizeof line, "%" PRId64 "\n", size);
      file.write(line);
    }
  }
  file.commit();
}

// ---- Reading

std::string line_label(std::int64_t number) { return "Segment list line " + std::to_string(number); }

// The longest line a local file may hold, its line feed not counted: a valid line is one or
// two 64-bit whole numbers and a carriage return, so anything longer fails before more of
// it is read.
constexpr std::size_t longest_local_line = 4096;

// Where the lines of a segment list come from, numbered from 1.
class line_source {
 public:
  struct text_tag {};
  struct file_tag {};

  // Downloaded text.
  line_source(text_tag, std::string text) : text_(std::move(text)), rest_(text_) {}
  // The local file, read in pieces into a buffer of a fixed size.
  line_source(file_tag, const std::string& file_name) : file_name_(file_name) {
    file_ = std::fopen(file_name.c_str(), "re");
    if (file_ == nullptr) throw failure("Cannot open " + file_name + ": " + reason(errno));
    buffer_ = std::make_unique_for_overwrite<char[]>(buffer_size);
  }
  ~line_source() {
    if (file_ != nullptr) std::fclose(file_);
  }
  line_source(const line_source&) = delete;
  line_source& operator=(const line_source&) = delete;

  // The next line without its line feed; nullopt at the end of the local file.
  std::optional<std::string_view> next() {
    ++number_;
    if (file_ == nullptr) {
      const std::size_t end = rest_.find('\n');
      if (end == std::string_view::npos) {
        throw failure("Segment list text: no line feed left for line " + std::to_string(number_));
      }
      const std::string_view line = rest_.substr(0, end);
      rest_.remove_prefix(end + 1);
      return line;
    }
    for (;;) {
      const std::string_view pending(buffer_.get() + start_, end_ - start_);
      const std::size_t feed = pending.find('\n');
      if (feed == std::string_view::npos && !at_end_) {
        check_length(pending.size());
        fill();
        continue;
      }
      if (pending.empty()) return std::nullopt;
      std::string_view line = pending.substr(0, feed);
      check_length(line.size());
      start_ += feed == std::string_view::npos ? line.size() : feed + 1;
      if (line.ends_with('\r')) line.remove_suffix(1);
      return line;
    }
  }

  std::int64_t number() const { return number_; }

 private:
  // Room for the longest line and its line feed many times over.
  static constexpr std::size_t buffer_size = 1 << 16;
  static_assert(buffer_size > 2 * (longest_local_line + 1));

  void check_length(std::size_t length) const {
    if (length > longest_local_line) {
      throw failure(line_label(number_) + ": longer than " + std::to_string(longest_local_line) + " bytes");
    }
  }

  // Moves the unread part of the buffer, at most one line without its line feed, to the front
  // and reads after it.
  void fill() {
    const std::size_t kept = end_ - start_;
    std::memmove(buffer_.get(), buffer_.get() + start_, kept);
    start_ = 0;
    end_ = kept;
    errno = 0;
    const std::size_t got = std::fread(buffer_.get() + end_, 1, buffer_size - end_, file_);
    if (got == 0) {
      if (std::ferror(file_)) throw failure("Cannot read " + file_name_ + ": " + reason(errno));
      at_end_ = true;
    }
    end_ += got;
  }

  std::string text_;
  std::string_view rest_;
  std::string file_name_;
  std::FILE* file_ = nullptr;
  std::unique_ptr<char[]> buffer_;
  std::size_t start_ = 0;  // of the unread bytes in the buffer
  std::size_t end_ = 0;    // of the bytes read into the buffer
  bool at_end_ = false;
  std::int64_t number_ = 0;
};

std::string line_label(const line_source& lines) { return line_label(lines.number()); }

std::int64_t whole_number(std::string_view field, const line_source& lines) {
  const std::optional<std::int64_t> value = parse_int64(field);
  if (!value) {
    constexpr std::size_t shown = 40;
    const std::string text = field.size() > shown ? std::string(field.substr(0, shown)) + "..." : std::string(field);
    throw failure(line_label(lines) + ": \"" + text + "\" is not a 64-bit whole number");
  }
  return *value;
}

std::string_view next_or_incorrect(line_source& lines) {
  const std::optional<std::string_view> line = lines.next();
  if (!line) throw failure(std::string(incorrect_file));
  return *line;
}

chunk_sizes_per_repr read_blocks(line_source& lines, std::int64_t level_count, std::int64_t last_segment_index) {
  chunk_sizes_per_repr table;
  for (;;) {
    const std::string_view block_line = next_or_incorrect(lines);
    // Split at every single blank: the level is the first field, the count the last.
    const std::size_t first_blank = block_line.find(' ');
    const std::string_view first = block_line.substr(0, first_blank);
    const std::string_view last = block_line.substr(block_line.rfind(' ') + 1);
    const std::int64_t count = whole_number(last, lines);
    const std::int64_t level = whole_number(first, lines);
    if (count < last_segment_index) {
      throw failure("total segment number in file is less than the expected number of segments for playing");
    }
    if (count < 0) throw failure(line_label(lines) + ": negative segment count " + std::to_string(count));
    const std::int64_t block_number = lines.number();
    std::vector<std::int64_t> sizes;
    for (std::int64_t segment = 1; segment <= count; ++segment) {
      const std::int64_t size = whole_number(next_or_incorrect(lines), lines);
      if (size < 0) {
        throw failure(line_label(lines) + ": negative size " + std::to_string(size) + " for segment " +
                      std::to_string(segment) + " of level " + std::to_string(level));
      }
      sizes.push_back(size);
    }
    if (!table.emplace(level, std::move(sizes)).second) {
      throw failure(line_label(block_number) + ": level " + std::to_string(level) + " appears a second time");
    }
    if (level >= level_count) return table;
  }
}

}  // namespace

std::string segment_list_file_name(std::string_view link_to_mpd) {
  const std::string_view mpd_name = link_to_mpd.substr(mpd_folder(link_to_mpd, no_mpd_file).size());
  if (mpd_name.find('\0') != std::string_view::npos) throw failure("The MPD file name holds a NUL byte");
  return "segmentlist_" + std::string(mpd_name) + ".txt";
}

asio::awaitable<bool> make_segment_size_file(std::string link_to_mpd, bool persist, std::string preferred_codec,
                                             std::int64_t max_height) {
  std::exception_ptr error;
  try {
    co_await generate(link_to_mpd, persist, std::move(preferred_codec), max_height);
  } catch (...) {
    error = std::current_exception();
  }
  if (!error) co_return true;
  try {
    report_failure(link_to_mpd, error);
    output::flush();
  } catch (...) {
    // Nothing is left to report a failure of the report itself with.
  }
  co_return false;
}

chunk_sizes_per_repr read_segment_size_file(std::optional<std::string> content, std::string_view link_to_mpd,
                                            std::int64_t level_count, std::int64_t last_segment_index) {
  if (content) {
    line_source lines(line_source::text_tag{}, std::move(*content));
    return read_blocks(lines, level_count, last_segment_index);
  }
  line_source lines(line_source::file_tag{}, segment_list_file_name(link_to_mpd));
  return read_blocks(lines, level_count, last_segment_index);
}

}  // namespace kelvo::representation
