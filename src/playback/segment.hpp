// The measurements of one segment: the size its response head announces and whether the
// bytes that came fall short of it, the buffer model with its stall and the buffer-full
// wait, and the codec of its level.
#pragma once

#include <boost/beast/http/message.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "representation.hpp"

namespace kelvo::playback {

namespace http = boost::beast::http;

// The size a response head announces for its body, and the header that announces it.
struct announced_size {
  std::int64_t bytes = 0;
  std::string_view header;  // "Content-Length" or "Content-Range"
  bool operator==(const announced_size&) const = default;
};

// The Content-Length read as a 64-bit integer, when it reads as one and is not negative;
// without a Content-Length field, the span end - start + 1 of a Content-Range
// "bytes start-end/total" with end < total, start <= total, start >= 0, total >= 0 and
// start <= end; nothing in every other case.
std::optional<announced_size> announced_size_of(const http::response_header<>& head);
// The span of a Content-Range value, 0 when it gives none.
std::int64_t size_from_content_range(std::string_view value);

// How a segment's body ended, as its body stream tells it.
struct body_end {
  bool cut_short = false;  // the server closed before the end its framing announced
  // The length its framing gave (0 for a response that has no body); nothing when the body
  // is chunked or runs until the server closes.
  std::optional<std::uint64_t> framed_length;
  bool chunked = false;  // the body was framed as chunked
};

// Why a segment with `received` body bytes is not the body its head announced: incomplete
// ("Segment N was cut short: ..."), because its body ended at the server's close before the
// end of its framing or fewer bytes came than its head announced; or longer ("Segment N sent
// more than the L bytes its Content-Range announced"). Nothing for a complete segment, whose
// size is `received`.
std::optional<std::string> body_mismatch_text(std::int64_t segment_number, const http::response_header<>& head,
                                              const body_end& end, std::int64_t received);

// One segment's step of the buffer model, with the buffer b before it (s), the segment
// duration T (s), the initial buffering threshold (segments) and the download time (s).
struct buffer_step {
  double next_initial_buffer = 0.0;  // 0.0 once the threshold has been reached
  bool playing = false;
  double remaining_buffer = 0.0;    // s left after the download
  std::int64_t stall_duration = 0;  // ms
  bool operator==(const buffer_step&) const = default;
};
buffer_step buffer_model(double buffer, std::int64_t segment_duration, double initial_buffer,
                         double download_time);

// True when the buffer holds more than the maximum minus one segment duration.
bool is_buffer_full(double buffer, double max_buffer, std::int64_t segment_duration) noexcept;

// One 100 ms round of the buffer-full wait: the buffer after it (0.1 s less, never below 0),
// or nothing when no round is due, because the buffer is not full or is already empty.
std::optional<double> buffer_after_wait_round(double buffer, double max_buffer,
                                              std::int64_t segment_duration) noexcept;

// The record's codec: the name of the codecs text's family ("h264", "h265", "vp9", "av1"), or
// the codecs text itself.
std::string record_codec(std::string_view codecs);

}  // namespace kelvo::playback
