// The measurements of one segment: its size from the response head, the buffer model with
// its stall, and the codec of its level.
#pragma once

#include <boost/beast/http/message.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "representation.hpp"

namespace kelvo::playback {

namespace http = boost::beast::http;

// Content-Length read as a 64-bit integer (0 when it does not read as one or is negative);
// without it the span end - start + 1 of a Content-Range "bytes start-end/total" with
// end < total, start <= total, start >= 0, total >= 0 and start <= end; 0 in every other case.
std::int64_t segment_size_of(const http::response_header<>& head);
std::int64_t size_from_content_range(std::string_view value);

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

// Which family a codecs text names, by its first characters.
struct codec_flags {
  bool is_avc = false;
  bool is_hev = false;
  bool is_vp = false;
  bool is_av1 = false;
};
codec_flags codec_flags_of(std::string_view codecs) noexcept;

// The record's codec: "h264", "h265", "vp9", "av1", or the codecs text itself.
std::string record_codec(const codec_flags& flags, const std::string& codecs);

}  // namespace kelvo::playback
