#include "playback/segment.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

#include "numeric.hpp"

namespace kelvo::playback {
namespace {

// A scanner over "bytes %Ld-%Ld/%Ld": blanks after "bytes" are skipped, numbers are an
// optional sign and digits, and whatever follows the total is ignored.
struct scanner {
  // The unread tail; a literal that does not match, or a number without digits, leaves it where it
  // was.
  std::string_view rest;

  bool literal(std::string_view text) {
    if (!rest.starts_with(text)) return false;
    rest.remove_prefix(text.size());
    return true;
  }
  void blanks() {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t' || rest.front() == '\n' ||
                             rest.front() == '\r')) {
      rest.remove_prefix(1);
    }
  }
  std::optional<std::int64_t> number() {
    std::size_t n = 0;
    if (n < rest.size() && (rest[n] == '+' || rest[n] == '-')) ++n;
    const std::size_t digits_start = n;
    while (n < rest.size() && std::isdigit(static_cast<unsigned char>(rest[n])) != 0) ++n;
    if (n == digits_start) return std::nullopt;
    const auto value = parse_int64(rest.substr(0, n));
    rest.remove_prefix(n);
    return value;
  }
};

}  // namespace

std::int64_t size_from_content_range(std::string_view value) {
  scanner in{value};
  if (!in.literal("bytes")) return 0;
  in.blanks();
  const auto start = in.number();
  if (!start || !in.literal("-")) return 0;
  const auto end = in.number();
  if (!end || !in.literal("/")) return 0;
  const auto total = in.number();
  if (!total) return 0;
  // A range that ends before it starts would give a size of 0 or less: no usable size either.
  if (*end < *total && *start <= *total && *start >= 0 && *total >= 0 && *start <= *end) return *end - *start + 1;
  return 0;
}

std::optional<announced_size> announced_size_of(const http::response_header<>& head) {
  if (const auto length = head.find(http::field::content_length); length != head.end()) {
    // A length that is no number, or a negative one, announces no size a body can have.
    const auto bytes = parse_int64(length->value());
    if (!bytes || *bytes < 0) return std::nullopt;
    return announced_size{*bytes, "Content-Length"};
  }
  if (const auto range = head.find(http::field::content_range); range != head.end()) {
    if (const std::int64_t bytes = size_from_content_range(range->value()); bytes > 0) {
      return announced_size{bytes, "Content-Range"};
    }
  }
  return std::nullopt;
}

std::optional<std::string> body_mismatch_text(std::int64_t segment_number, const http::response_header<>& head,
                                              const body_end& end, std::int64_t received) {
  const std::string segment = "Segment " + std::to_string(segment_number);
  const std::string cut = segment + " was cut short: ";
  const std::string after = std::to_string(received);
  if (end.cut_short) {
    if (end.framed_length) {
      return cut + "the server closed the connection after " + after + " of the " +
             std::to_string(*end.framed_length) + " bytes its Content-Length announced";
    }
    return cut + "the server closed the connection after " + after + " bytes, before the end of its chunked body";
  }
  const auto announced = announced_size_of(head);
  if (!announced || received == announced->bytes) return std::nullopt;
  if (received > announced->bytes) {
    return segment + " sent more than the " + std::to_string(announced->bytes) + " bytes its " +
           std::string(announced->header) + " announced";
  }
  const std::string of = " of the " + std::to_string(announced->bytes) + " bytes its " +
                         std::string(announced->header) + " announced";
  // A complete body of a length other than the announced one: a response that has no body.
  if (end.framed_length) {
    return cut + "a " + std::to_string(head.result_int()) + " response has no body, but its " +
           std::string(announced->header) + " announced " + std::to_string(announced->bytes) + " bytes";
  }
  if (end.chunked) return cut + "its chunked body ended after " + after + of;
  return cut + "the server closed the connection after " + after + of;
}

// With 4 s segments and a threshold of 2, a buffer of 4 s is below 8 s, so playback waits and the
// buffer is kept. At 8 s the threshold drops to 0 for good if the caller passes it back in, and a
// 10 s download then leaves 0 s and a stall of 2000 ms. The new segment's own duration is not
// added here.
buffer_step buffer_model(double buffer, std::int64_t segment_duration, double initial_buffer,
                         double download_time) {
  const double t = static_cast<double>(segment_duration);
  buffer_step step;
  step.next_initial_buffer = buffer >= t * initial_buffer ? 0.0 : initial_buffer;
  step.playing = buffer > t * step.next_initial_buffer;
  if (step.playing) {
    step.remaining_buffer = download_time >= buffer ? 0.0 : buffer - download_time;
    if (download_time > buffer) step.stall_duration = to_int((download_time - buffer) * 1000.0);
  } else {
    step.remaining_buffer = buffer;
  }
  return step;
}

bool is_buffer_full(double buffer, double max_buffer, std::int64_t segment_duration) noexcept {
  return buffer > max_buffer - static_cast<double>(segment_duration);
}

std::optional<double> buffer_after_wait_round(double buffer, double max_buffer,
                                              std::int64_t segment_duration) noexcept {
  // A segment longer than the maximum buffer makes even an empty buffer full: the wait ends
  // there instead of running the buffer below 0.
  if (!is_buffer_full(buffer, max_buffer, segment_duration) || buffer <= 0.0) return std::nullopt;
  return std::max(buffer - 0.1, 0.0);
}

std::string record_codec(std::string_view codecs) {
  const representation::codec_family* family = representation::codec_family_of(codecs);
  return std::string(family != nullptr ? family->name : codecs);
}

}  // namespace kelvo::playback

