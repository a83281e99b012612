// The segment download loop: the buffer-full wait, the level choice, the "-no-segs" stop,
// the segment request with one reconnect, the segment file, and the measurements of each
// segment up to its log line.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "adapt_algo.hpp"
#include "http/client.hpp"
#include "playback/log_file.hpp"
#include "representation.hpp"
#include "segm_result.hpp"

namespace kelvo::playback {

namespace asio = boost::asio;

// Everything the loop carries from one segment to the next.
struct loop_state {
  client::connection connection;  // null: a fresh connection per request
  std::string connection_url;     // a URL of the server that the kept connection goes to
  log_channel log = nullptr;
  std::string mpd_folder;  // the MPD URL up to and including its last "/"
  std::shared_ptr<const representation::repr_table> levels;  // shared with the run, never null
  segm_result::results results;
  std::int64_t start_time = 0;  // steady_now_us() just before segment 1
  double buffer = 0.0;          // s
  std::int64_t segment_number = 1;
  double initial_buffer = 0.0;  // segments; 0.0 once reached
  double max_buffer = 0.0;      // s
  adapt_algo::adapt_method method;
  std::int64_t last_segment_index = 0;
  std::int64_t segment_duration = 0;  // whole seconds, level 1's
  bool persist = true;
  bool extended = false;
  std::int64_t no_segs = 0;
};

// Plays segments state.segment_number .. state.last_segment_index; completes after the
// last one, at once when there is none. At the "-no-segs" count it prints the summary and
// ends the process. A segment answered outside 2xx fails ("Segment N: the server answered
// ...") before its file is made; one whose body comes short of its framing or of the size
// its head announced fails ("Segment N was cut short: ...") after its file was written.
asio::awaitable<void> playback(loop_state state);

// A GET of the URL on the connection (a fresh one when null): the response once its head
// has arrived, or nothing when the server had closed the connection before answering.
// Any other failure is thrown.
asio::awaitable<std::optional<client::exchange>> try_request_next_chunk(client::connection connection,
                                                                          std::string url);

// The number of segment responses so far; seg-N.m4s is the file of the N-th.
std::int64_t segment_file_counter() noexcept;

}  // namespace kelvo::playback
