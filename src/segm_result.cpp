#include "segm_result.hpp"

#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "failure.hpp"
#include "numeric.hpp"
#include "output.hpp"

namespace kelvo::segm_result {
namespace {

// Start column state, one pair per layout: the summed durations and stalls of the lines
// already written, and the stall seconds not yet folded into that sum.
struct start_column {
  double start_accumulator = 0.0;
  double stall_accumulator = 0.0;

  // With segments of 2 s and a stall of 0.5 s before the second, the lines show 0.0, then 2.0 +
  // 0.5 = 2.5, then 4.5.
  double start() const noexcept { return start_accumulator + stall_accumulator; }
  // Called after start() has been read for the line; folding first would show the segment's end in
  // place of its start.
  void fold(double segment_duration) noexcept {
    start_accumulator = start_accumulator + segment_duration + stall_accumulator;
    stall_accumulator = 0.0;
  }
};

// Kept apart because a run may print the same record in both layouts, and one shared sum would
// then count each segment twice.
start_column screen_column;
start_column file_column;

[[noreturn]] void throw_log_write_failure(int error) {
  throw failure(std::string("Failed to write the log file: ") + std::strerror(error));
}

// Writes formatted pieces to the log file; the first failed write ends the line.
class file_writer {
 public:
  // Borrows the file: it is neither opened nor closed here.
  explicit file_writer(std::FILE* file) noexcept : file_(file) {}

  [[gnu::format(printf, 2, 3)]] void piece(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    // Cleared first so that an error left by an earlier call is not reported as this one's. A
    // write that fails without setting errno is reported as EIO.
    errno = 0;
    int n = std::vfprintf(file_, format, args);
    va_end(args);
    if (n < 0) throw_log_write_failure(errno != 0 ? errno : EIO);
  }

  // A count of zero or less writes nothing, so a number too long for its field just pushes the
  // rest of the line to the right.
  void blanks(std::int64_t count) {
    for (std::int64_t i = 0; i < count; ++i) piece(" ");
  }

  void flush() {
    errno = 0;
    if (std::fflush(file_) != 0) throw_log_write_failure(errno != 0 ? errno : EIO);
  }

 private:
  std::FILE* file_;
};

// Appends printf-formatted text to a screen line.
[[gnu::format(printf, 2, 3)]] void append(std::string& line, const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  line += output::vformat(format, args);
  va_end(args);
}

void append_int(std::string& line, std::int64_t n, int width) {
  append(line, "%*" PRId64, width, n);
}

double stall_seconds(const segm_result& r) noexcept {
  return static_cast<double>(r.stall_duration) * 0.001;
}

// Counts characters, so a minus sign is included: -12 has length 3.
std::int64_t decimal_length(std::int64_t n) {
  return static_cast<std::int64_t>(std::to_string(n).size());
}

void print_on_screen(const segm_result& r, bool extended) {
  // Read before anything is written, so that a bad score leaves no partial line.
  const double score = extended ? score_of(r.qoe) : 0.0;
  std::string line;
  line.reserve(extended ? 200 : 120);
  append_int(line, r.segment_number, 5);
  line += "  ";
  append_int(line, r.arrival_time / us, 8);
  line += "  ";
  append_int(line, r.time_for_delivery / us, 8);
  line += "  ";
  append(line, "%10.6f", stall_seconds(r));
  screen_column.stall_accumulator += stall_seconds(r);
  line += "  ";
  append_int(line, r.representation_rate / us, 9);
  line += "  ";
  append_int(line, delivery_rate_kbit(r), 8);
  line += "  ";
  append_int(line, r.actual_representation_rate / us, 8);
  line += "  ";
  append_int(line, r.segment_size, 8);
  append(line, "%10.3f", r.buffer_level);
  append(line, "%10.6f", r.rtt);
  if (extended) {
    line += "     ";
    // A codecs text of no known family comes from the MPD as it stands.
    line += escape_controls(r.codec);
    append_int(line, r.width, 8);
    append_int(line, r.height, 8);
    line += "    ";
    append(line, "%" PRId64, r.frame_rate);
    append(line, "%10.3f", r.segment_duration);
    append(line, "%10.3f", screen_column.start());
    screen_column.fold(r.segment_duration);
    append(line, " %10.6f  ", score);
  }
  line += "\n";
  output::print(line);
}

void print_into_file(const segm_result& r, bool extended, std::FILE* file) {
  // The first segment has no score yet in the log file.
  const double score = extended && r.segment_number != 1 ? score_of(r.qoe) : 0.0;
  file_writer out(file);
  out.piece("%5" PRId64 "  ", r.segment_number);
  out.piece("%8" PRId64 "  ", r.arrival_time / us);
  out.piece("%8" PRId64 "  ", r.time_for_delivery / us);
  out.piece("%9f  ", stall_seconds(r));
  file_column.stall_accumulator += stall_seconds(r);
  out.piece("%9" PRId64 "  ", r.representation_rate / us);
  out.piece("%8" PRId64 "  ", delivery_rate_kbit(r));
  out.piece("%8" PRId64 "  ", r.actual_representation_rate / us);
  out.piece("%9" PRId64 "  ", r.segment_size);
  out.piece("%10.3f  ", r.buffer_level);
  out.piece("%7.6f  ", r.rtt);
  if (extended) {
    out.piece("%s    ", escape_controls(r.codec).c_str());
    // Width and height left-aligned in fields of 8 and 9 characters.
    out.piece("%" PRId64 " ", r.width);
    out.blanks(7 - decimal_length(r.width));
    out.piece("%" PRId64 "  ", r.height);
    out.blanks(7 - decimal_length(r.height));
    out.piece("%" PRId64, r.frame_rate);
    out.piece("%10.3f", r.segment_duration);
    out.piece("%10.3f", file_column.start());
    out.piece(" %10.6f  ", score);
    file_column.fold(r.segment_duration);
  }
  out.piece("\n");
  out.flush();
}

}  // namespace

// The list comes newest first and storage is oldest first, so it is copied back to front.
results::results(std::initializer_list<segm_result> newest_first)
    : oldest_first_(std::rbegin(newest_first), std::rend(newest_first)) {}

void print_int_zeros(std::int64_t n, int width) { output::printf("%*" PRId64, width, n); }

std::int64_t delivery_rate_kbit(const segm_result& r) noexcept {
  // Bits per microsecond times 1000 is kbit/s: 125000 bytes in 1000000 us give 1000000 x 1000 /
  // 1000000 = 1000. The division is done in double, so a zero time gives an infinity, or NaN for
  // zero bytes, and no integer division by zero; to_int then turns that into the result.
  double rate = ((static_cast<double>(r.segment_size) * 8.0 * us_float) /
                 static_cast<double>(r.time_for_delivery)) *
                us_float / us_float;
  return to_int(rate);
}

double score_of(const std::string& qoe) {
  if (qoe.empty()) return 0.0;
  double value = 0.0;
  const char* first = qoe.data();
  const char* last = first + qoe.size();
  auto [end, ec] = std::from_chars(first, last, value);
  // The whole text must be used up, so "3.5 " fails for its trailing blank, and from_chars takes
  // no leading blank or plus sign. Out of range is let through here: "1e400" becomes infinity
  // below.
  if ((ec != std::errc{} && ec != std::errc::result_out_of_range) || end != last) {
    throw failure("The P.1203 score is not a decimal number: \"" + qoe + "\"");
  }
  // from_chars leaves the value alone when it is out of range; strtod gives the nearest
  // one (an infinity or a denormal), as the text was read in full above.
  if (ec == std::errc::result_out_of_range) value = std::strtod(qoe.c_str(), nullptr);
  return value;
}

void print_result(const segm_result& record, bool extended, std::FILE* log_file) {
  if (log_file == nullptr) {
    print_on_screen(record, extended);
  } else {
    print_into_file(record, extended, log_file);
  }
}

void print_log_header_on_screen(std::span<const std::string_view> names) {
  std::string line;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) line += "  ";
    line += names[i];
  }
  line += "\n";
  output::print(line);
}

void print_log_header_into_file(std::span<const std::string_view> names, std::FILE* log_file) {
  if (log_file == nullptr) return;
  file_writer out(log_file);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out.piece("  ");
    // A string_view need not end in a null character, so the length is passed as the precision.
    out.piece("%.*s", static_cast<int>(names[i].size()), names[i].data());
  }
  out.piece("\n");
}

namespace detail {
void reset_accumulators() noexcept {
  screen_column = {};
  file_column = {};
}
}  // namespace detail

}  // namespace kelvo::segm_result
