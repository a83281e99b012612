// Segment results: the record every downloaded segment leaves, the run's list of them,
// and their log lines (screen and log-file layouts, normal and extended) with the header.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvo::segm_result {

// The factor between adjacent time units (ms -> us, s -> ms), integer and double.
inline constexpr std::int64_t us = 1000;
inline constexpr double us_float = 1000.0;

// One downloaded segment, built once by the playback loop and never changed.
struct segm_result {
  std::int64_t segment_number = 0;              // from 1
  std::int64_t arrival_time = 0;                // us since the start of playback
  std::int64_t time_for_delivery = 0;           // us
  std::int64_t stall_duration = 0;              // ms, 0 = no stall
  std::int64_t representation_rate = 0;         // bit/s, declared bandwidth
  std::int64_t actual_representation_rate = 0;  // bit/s
  std::int64_t segment_size = 0;                // bytes
  double buffer_level = 0.0;                    // s
  std::int64_t representation_level = 0;        // key of the level table
  std::string codec;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t frame_rate = 0;
  double segment_duration = 0.0;  // s
  double rtt = 0.0;               // s
  std::string qoe;                // text of a decimal number, or empty

  bool operator==(const segm_result&) const = default;
};

// The run's records, newest first: position 0 is the newest record, position size() - 1
// the record of segment 1. Records are stored oldest first, so adding one never moves the
// others' order and reading position i is one subtraction.
class results {
 public:
  using value_type = segm_result;
  using const_iterator = std::vector<segm_result>::const_reverse_iterator;

  results() = default;
  // From records listed newest first (tests and small fixtures).
  results(std::initializer_list<segm_result> newest_first);

  std::size_t size() const noexcept { return oldest_first_.size(); }
  bool empty() const noexcept { return oldest_first_.empty(); }
  // Position i, newest first; i < size().
  const segm_result& operator[](std::size_t i) const noexcept {
    return oldest_first_[oldest_first_.size() - 1 - i];
  }
  const segm_result& newest() const noexcept { return oldest_first_.back(); }
  // Newest first.
  const_iterator begin() const noexcept { return oldest_first_.crbegin(); }
  const_iterator end() const noexcept { return oldest_first_.crend(); }

  // Puts a completed segment's record at the front.
  void push_front(segm_result record) { oldest_first_.push_back(std::move(record)); }

 private:
  std::vector<segm_result> oldest_first_;
};

inline constexpr std::array<std::string_view, 10> column_names = {
    "Seg_#",    "Arr_time", "Del_Time",  "Stall_Dur",  "Rep_Level",
    "Del_Rate", "Act_Rate", "Byte_Size", "Buff_Level", "RTT   "};

inline constexpr std::array<std::string_view, 17> column_names_extended = {
    "Seg_#",    "Arr_time",  "Del_Time",   "Stall_Dur", "Rep_Level",  "Del_Rate",
    "Act_Rate", "Byte_Size", "Buff_Level", "RTT   ",    "  Codec",    " Width",
    " Height ", "FPS ",      "Seg_Dur",    " Start",    " P.1203 QoE"};

// Writes the decimal text of n to the console, right-aligned in width characters; a
// longer text is written whole.
void print_int_zeros(std::int64_t n, int width);

// One segment line: on the console in the screen layout when log_file is null, else into
// log_file in the file layout, which is flushed after the line. A failed write or flush
// throws a failure; a qoe text that is not a decimal number throws a failure.
void print_result(const segm_result& record, bool extended, std::FILE* log_file);

// The names joined by two blanks, then a newline: on the console, or into the log file
// (not flushed; nothing without a log file).
void print_log_header_on_screen(std::span<const std::string_view> names);
void print_log_header_into_file(std::span<const std::string_view> names, std::FILE* log_file);

// The delivery rate column in kbit/s: 0 when time_for_delivery is 0.
std::int64_t delivery_rate_kbit(const segm_result& record) noexcept;

// The score column: 0.0 for an empty text, else the text read as a decimal number.
double score_of(const std::string& qoe);

namespace detail {
// Sets the four start-time and stall accumulators back to 0.0 (tests only).
void reset_accumulators() noexcept;
}  // namespace detail

}  // namespace kelvo::segm_result
