// The segment-list file: the generator that writes it and the reader of a local or a
// downloaded copy.
#include "representation.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <utility>

#include "http/client.hpp"
#include "numeric.hpp"
#include "output.hpp"

namespace kelvo::representation {

namespace asio = boost::asio;

namespace {

constexpr std::string_view incorrect_file = "Incorrect segmentlist.txt";

std::string reason(int error) { return std::strerror(error); }

// ---- Writing

// A new file that takes the place of `target` only once it is complete: written under a
// temporary name in the same directory, then renamed over `target`. Until commit() the
// temporary is removed when the object goes.
class staged_file {
 public:
  explicit staged_file(std::string target) : target_(std::move(target)) {
    // Refuse what could not be written in place (a read-only file, a directory) before any
    // work is done, and give the new file the old one's permission bits.
    std::optional<mode_t> old_mode;
    struct stat st{};
    if (::stat(target_.c_str(), &st) == 0) {
      const int probe = ::open(target_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (probe < 0) fail("Cannot write " + target_);
      ::close(probe);
      old_mode = st.st_mode & 07777;
    }
    // A name of the target's plus a random suffix when it fits in a directory entry.
    const std::string stem = target_.size() + 7 <= NAME_MAX ? target_ : std::string("segmentlist");
    std::random_device random;
    for (int attempt = 0; fd_ < 0; ++attempt) {
      temp_ = stem + "." + std::to_string(random() % 1000000);
      // 0666 so that the umask (and a default ACL) apply as to any new file.
      fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd_ < 0 && (errno != EEXIST || attempt == 100)) fail("Cannot create " + target_);
    }
    if (old_mode && ::fchmod(fd_, *old_mode) != 0) {
      const int error = errno;
      ::close(fd_);
      ::unlink(temp_.c_str());
      errno = error;
      fail("Cannot create " + target_);
    }
  }
  ~staged_file() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(temp_.c_str());
  }
  staged_file(const staged_file&) = delete;
  staged_file& operator=(const staged_file&) = delete;

  void write(std::string_view text) {
    buffer_.append(text);
    if (buffer_.size() >= 1 << 16) drain();
  }

  // Writes everything out, makes it durable and renames the file over the target.
  void commit() {
    drain();
    if (::fsync(fd_) != 0) fail("Cannot write " + target_);
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) fail("Cannot write " + target_);
    if (::rename(temp_.c_str(), target_.c_str()) != 0) fail("Cannot rename " + temp_ + " to " + target_);
    committed_ = true;
  }

 private:
  [[noreturn]] static void fail(const std::string& what) { throw failure(what + ": " + reason(errno)); }

  void drain() {
    std::string_view rest = buffer_;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd_, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail("Cannot write " + target_);
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    buffer_.clear();
  }

  std::string target_;
  std::string temp_;
  int fd_ = -1;
  bool committed_ = false;
  std::string buffer_;
};

asio::awaitable<void> generate(std::string link_to_mpd, bool persist, std::string preferred_codec,
                               std::int64_t max_height) {
  staged_file file(segment_list_file_name(link_to_mpd));
  const client::connection conn = co_await open_connection(link_to_mpd, persist);
  client::exchange mpd = co_await client::get(conn, client::parse_url(link_to_mpd));
  const mpd_tree tree = parse_mpd(co_await client::read_all(mpd.body));
  const auto table =
      std::make_shared<const repr_table>(repr_table_from_mpd(tree.root, preferred_codec, max_height));
  if (table->empty()) throw failure("The level table is empty: the MPD holds no accepted representation");
  const std::int64_t last_segment_index =
      get_last_segment_index(tree.root, table->begin()->second.segment_duration, std::nullopt);
  const std::string base_url = link_to_mpd.substr(0, link_to_mpd.rfind('/') + 1);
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

// Where the lines of a segment list come from, numbered from 1.
class line_source {
 public:
  struct text_tag {};
  struct file_tag {};

  // Downloaded text.
  line_source(text_tag, std::string text) : text_(std::move(text)), rest_(text_) {}
  // The local file.
  line_source(file_tag, const std::string& file_name) : file_name_(file_name) {
    file_ = std::fopen(file_name.c_str(), "re");
    if (file_ == nullptr) throw failure("Cannot open " + file_name + ": " + reason(errno));
  }
  ~line_source() {
    if (file_ != nullptr) std::fclose(file_);
    std::free(line_);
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
    errno = 0;
    const ssize_t length = ::getline(&line_, &capacity_, file_);
    if (length < 0) {
      if (std::ferror(file_)) throw failure("Cannot read " + file_name_ + ": " + reason(errno));
      return std::nullopt;
    }
    std::string_view line(line_, static_cast<std::size_t>(length));
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
  }

  std::int64_t number() const { return number_; }

 private:
  std::string text_;
  std::string_view rest_;
  std::string file_name_;
  std::FILE* file_ = nullptr;
  char* line_ = nullptr;
  std::size_t capacity_ = 0;
  std::int64_t number_ = 0;
};

std::string line_label(const line_source& lines) { return "Segment list line " + std::to_string(lines.number()); }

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
    for (std::int64_t i = 0; i < count; ++i) sizes.push_back(whole_number(next_or_incorrect(lines), lines));
    if (!table.emplace(level, std::move(sizes)).second) {
      throw failure("Segment list line " + std::to_string(block_number) + ": level " + std::to_string(level) +
                    " appears a second time");
    }
    if (level >= level_count) return table;
  }
}

}  // namespace

std::string segment_list_file_name(std::string_view link_to_mpd) {
  const std::size_t slash = link_to_mpd.rfind('/');
  if (slash == std::string_view::npos) {
    throw failure("The MPD URL has no slash, so it names no MPD file: " + client::masked_url(link_to_mpd));
  }
  const std::string_view mpd_name = link_to_mpd.substr(slash + 1);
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
