// The segment-list reader, on downloaded text and on a local file, checked against a small
// model of the format. The first byte picks the level count and the source, the second the
// number of segments to play; the rest is the list. Whatever the model accepts, the reader
// must give the same table; where the model fails with one of the reader's two worded
// messages, a negative size or an over-long local line, the reader must fail with that
// message; every other rejection is a failure of the reader's own. A table that is built
// holds exactly one level at or above the level count (the block that ended the reading), no
// list shorter than the segments to play and no negative size.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "check.hpp"
#include "representation.hpp"

namespace rep = kelvo::representation;

namespace {

constexpr std::string_view incorrect = "Incorrect segmentlist.txt";
constexpr std::string_view too_few =
    "total segment number in file is less than the expected number of segments for playing";
const std::string mpd_link = "http://127.0.0.1/fuzz.mpd";

// An optional sign and decimal digits that fit in 64 bits.
std::optional<std::int64_t> whole(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  unsigned __int128 value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > (static_cast<unsigned __int128>(1) << 63)) return std::nullopt;
  }
  if (!negative && value == (static_cast<unsigned __int128>(1) << 63)) return std::nullopt;
  return negative ? static_cast<std::int64_t>(-static_cast<__int128>(value)) : static_cast<std::int64_t>(value);
}

// The lines as the reader should see them. Downloaded text: only lines ended by a line feed
// exist, and asking past them is a failure. A file: a last line without a line feed counts,
// one carriage return at a line's end is dropped, a line of more than 4096 bytes before its
// line feed fails with its number, and past the end there is no line.
struct model_lines {
  std::string_view rest;
  bool file;
  std::int64_t number = 0;  // of the line last asked for, from 1

  // A line; nullopt at the end of a file. Throws the message due for an over-long line of a
  // file, "" for downloaded text without a line feed.
  std::optional<std::string_view> next() {
    ++number;
    const std::size_t end = rest.find('\n');
    std::string_view line;
    if (end == std::string_view::npos) {
      if (!file) throw std::string();
      if (rest.empty()) return std::nullopt;
      line = rest;
      rest = {};
    } else {
      line = rest.substr(0, end);
      rest.remove_prefix(end + 1);
    }
    if (file && line.size() > 4096) throw "Segment list line " + std::to_string(number) + ": longer than 4096 bytes";
    if (file && line.ends_with('\r')) line.remove_suffix(1);
    return line;
  }
};

// The table, or the message expected ("" for a failure the reader words itself). No size in a
// table is negative: a negative size fails with its line, segment and level.
std::variant<rep::chunk_sizes_per_repr, std::string> model(model_lines lines, std::int64_t level_count,
                                                           std::int64_t last_segment_index) {
  try {
    rep::chunk_sizes_per_repr table;
    for (;;) {
      const std::optional<std::string_view> block = lines.next();
      if (!block) return std::string(incorrect);
      const auto count = whole(block->substr(block->rfind(' ') + 1));
      const auto level = whole(block->substr(0, block->find(' ')));
      if (!count || !level) return std::string();
      if (*count < last_segment_index) return std::string(too_few);
      if (*count < 0) return std::string();
      std::vector<std::int64_t> sizes;
      for (std::int64_t i = 0; i < *count; ++i) {
        const std::optional<std::string_view> line = lines.next();
        if (!line) return std::string(incorrect);
        const auto size = whole(*line);
        if (!size) return std::string();
        if (*size < 0) {
          return "Segment list line " + std::to_string(lines.number) + ": negative size " + std::to_string(*size) +
                 " for segment " + std::to_string(i + 1) + " of level " + std::to_string(*level);
        }
        sizes.push_back(*size);
      }
      if (!table.emplace(*level, std::move(sizes)).second) return std::string();
      if (*level >= level_count) return table;
    }
  } catch (const std::string& message) {
    return message;
  }
}

void check_table(const rep::chunk_sizes_per_repr& table, std::int64_t level_count, std::int64_t last_segment_index) {
  std::size_t at_or_above = 0;
  for (const auto& [level, sizes] : table) {
    if (level >= level_count) ++at_or_above;
    if (static_cast<std::int64_t>(sizes.size()) < last_segment_index) {
      kelvo::fuzz::finding("a level with fewer sizes than segments to play");
    }
    for (std::int64_t size : sizes) {
      if (size < 0) kelvo::fuzz::finding("a negative size in the table");
    }
  }
  if (at_or_above != 1) kelvo::fuzz::finding("not exactly one level at or above the level count");
}

char work_dir[] = "/tmp/kelvo-fuzz-segment-list-XXXXXX";

void remove_work_dir() {
  (void)std::remove(rep::segment_list_file_name(mpd_link).c_str());
  (void)::rmdir(work_dir);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The local file is read from the working directory: give the target one of its own.
  if (::mkdtemp(work_dir) == nullptr || ::chdir(work_dir) != 0) std::abort();
  std::atexit(remove_work_dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::int64_t level_count = data[0] % 8;
  const bool from_file = (data[0] & 0x80) != 0;
  const std::int64_t last_segment_index = data[1] % 16;
  const std::string text(reinterpret_cast<const char*>(data) + 2, size - 2);

  std::optional<std::string> content;
  if (from_file) {
    std::FILE* file = std::fopen(rep::segment_list_file_name(mpd_link).c_str(), "wb");
    if (file == nullptr) std::abort();
    if (std::fwrite(text.data(), 1, text.size(), file) != text.size() || std::fclose(file) != 0) std::abort();
  } else {
    content = text;
  }

  const auto expected = model(model_lines{text, from_file}, level_count, last_segment_index);
  try {
    const rep::chunk_sizes_per_repr table =
        rep::read_segment_size_file(std::move(content), mpd_link, level_count, last_segment_index);
    check_table(table, level_count, last_segment_index);
    const auto* want = std::get_if<rep::chunk_sizes_per_repr>(&expected);
    if (want == nullptr) kelvo::fuzz::finding("a table where the format has none");
    if (*want != table) kelvo::fuzz::finding("a table that differs from the text");
  } catch (const kelvo::failure& f) {
    const auto* message = std::get_if<std::string>(&expected);
    if (message == nullptr) kelvo::fuzz::finding("a failure where the format gives a table");
    const std::string_view got = f.what();
    if (!message->empty() && got != *message) kelvo::fuzz::finding("a failure with the wrong message");
    if (message->empty() && (got == incorrect || got == too_few)) {
      kelvo::fuzz::finding("a worded message for a failure of another kind");
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fuzz finding: unexpected exception: %s\n", e.what());
    std::abort();
  }
  return 0;
}
