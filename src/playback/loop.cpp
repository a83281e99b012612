#include "playback/loop.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <string_view>
#include <utility>

#include "failure.hpp"
#include "numeric.hpp"
#include "output.hpp"
#include "playback.hpp"
#include "playback/extended.hpp"
#include "playback/files.hpp"
#include "playback/runtime.hpp"
#include "playback/segment.hpp"
#include "playback/stats.hpp"

namespace kelvo::playback {
namespace {

std::int64_t file_counter = 0;

// The segment's response, with the connection that the following segments go on with.
struct segment_response {
  client::exchange exchange;
  client::connection connection;
};

// The first request of a segment and, when the server had closed the connection, one
// retry on a new connection to the server of `server_url`.
asio::awaitable<segment_response> reconnect_and_retry(client::connection connection, std::string url,
                                                      std::string server_url, bool persist) {
  if (auto first = co_await try_request_next_chunk(connection, url)) {
    co_return segment_response{std::move(*first), std::move(connection)};
  }
  client::connection fresh = co_await representation::open_connection(server_url, persist);
  if (auto second = co_await try_request_next_chunk(fresh, url)) {
    co_return segment_response{std::move(*second), std::move(fresh)};
  }
  throw failure("The second disconnect in a raw");
}

// Copies the body into the segment file as it arrives, then closes the file; gives the
// number of bytes that came. A body that brings more than `at_most` bytes is not read on:
// the file gets its first `at_most` bytes, and the number given is beyond `at_most`.
asio::awaitable<std::int64_t> read_from_pipe(client::body_stream& body, append_file& file,
                                             std::optional<std::int64_t> at_most) {
  std::int64_t copied = 0;
  while (auto piece = co_await body.next()) {
    const auto size = static_cast<std::int64_t>(piece->size());
    if (at_most && size > *at_most - copied) {
      file.append(piece->substr(0, static_cast<std::size_t>(*at_most - copied)));
      copied += size;
      body.close();
      break;
    }
    file.append(*piece);
    copied += size;
  }
  file.close();
  co_return copied;
}

// A segment whose body came short of its framing or of the size its head announced would be
// measured on bytes that never came, and one that brought more on bytes that are not the
// segment announced: the run ends instead of printing figures for them.
void check_complete(const client::exchange& exchange, std::int64_t segment_number, std::int64_t received) {
  const body_end end{exchange.body.cut_short(), exchange.body.content_length(), exchange.body.chunked()};
  if (auto text = body_mismatch_text(segment_number, exchange.head, end, received)) throw failure(*text);
}

// An answer outside 2xx is no segment: the run ends before a segment file is made for it.
void check_segment_status(client::exchange& exchange, std::int64_t segment_number, const std::string& url) {
  if (client::is_success(exchange.head)) return;
  exchange.body.close();
  client::check_status(exchange.head, "Segment " + std::to_string(segment_number), url);
}

// The time from just before a GET of the URL on a fresh connection until its response
// head, in seconds; the probe's body is not read.
asio::awaitable<double> rtt_probe(std::string url) {
  const std::int64_t t0 = steady_now_us();
  client::exchange probe = co_await client::get(nullptr, client::parse_url(url));
  const std::int64_t t1 = steady_now_us();
  probe.body.close();
  co_return static_cast<double>(t1 - t0) / 1e6;
}

// The buffer-full wait: 100 ms per round, 0.1 s off the buffer each time, until the buffer
// is no longer full or is empty.
asio::awaitable<double> wait_while_buffer_full(double buffer, double max_buffer, std::int64_t segment_duration) {
  auto next = buffer_after_wait_round(buffer, max_buffer, segment_duration);
  if (!next) co_return buffer;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (; next; next = buffer_after_wait_round(buffer, max_buffer, segment_duration)) {
    timer.expires_after(std::chrono::milliseconds(100));
    co_await timer.async_wait(asio::use_awaitable);
    buffer = *next;
  }
  co_return buffer;
}

}  // namespace

std::int64_t segment_file_counter() noexcept { return file_counter; }

asio::awaitable<std::optional<client::exchange>> try_request_next_chunk(client::connection connection,
                                                                          std::string url) {
  std::exception_ptr error;
  try {
    co_return co_await client::get(std::move(connection), client::parse_url(url));
  } catch (...) {
    error = std::current_exception();
  }
  if (render_failure(error).find("Connection closed by remote host") != std::string::npos) co_return std::nullopt;
  std::rethrow_exception(error);
}

asio::awaitable<void> playback(loop_state s) {
  if (s.levels == nullptr) throw failure("The playback has no level table");
  // A count of 0 or below plays no segment.
  if (s.segment_number > s.last_segment_index) co_return;
  const representation::repr_table& levels = *s.levels;
  run_statistics& stats = statistics();
  const std::int64_t t = s.segment_duration;
  const double t_float = static_cast<double>(t);
  // The server of the kept connection, known once instead of parsed again for every segment.
  std::string kept_server = s.persist ? client::net::server_of(client::parse_url(s.connection_url)) : std::string();
  for (;;) {
    s.buffer = co_await wait_while_buffer_full(s.buffer, s.max_buffer, t);

    const std::int64_t segment_start = steady_now_us();
    const std::int64_t level = next_repr_number(levels, s.results, s.last_segment_index, s.method);
    const representation::representation& repr = checked_at(levels, level, "repr_table");
    const representation::codec_family* family = representation::codec_family_of(repr.codecs);

    if (stats.segments_done == s.no_segs) {
      print_summary(stats, in_loop_order, repr.codecs, t, s.extended);
      output::exit(0);
    }

    const std::string segment_url = representation::segment_url(
        s.mpd_folder, representation::link_of_media(repr.media, s.segment_number, repr.codecs));
    // A kept connection goes to one server: a segment with an absolute URL on another server
    // takes the kept connection there (and the following segments on that server keep it).
    if (s.persist) {
      if (std::string server = client::net::server_of(client::parse_url(segment_url)); server != kept_server) {
        s.connection = co_await representation::open_connection(segment_url, true);
        s.connection_url = segment_url;
        kept_server = std::move(server);
      }
    }
    segment_response response =
        co_await reconnect_and_retry(std::move(s.connection), segment_url, s.connection_url, s.persist);
    s.connection = std::move(response.connection);
    check_segment_status(response.exchange, s.segment_number, segment_url);
    // The segment's size is the body bytes that came and were written to its file.
    std::int64_t segment_size = 0;
    {
      ++file_counter;
      append_file file(run_dir() + "/seg-" + std::to_string(file_counter) + ".m4s");
      const auto announced = announced_size_of(response.exchange.head);
      segment_size = co_await read_from_pipe(response.exchange.body, file,
                                             announced ? std::optional(announced->bytes) : std::nullopt);
      check_complete(response.exchange, s.segment_number, segment_size);
    }

    // The segment's measurements, in their fixed order.
    const std::int64_t segment_end = steady_now_us();
    const std::int64_t time_for_delivery = segment_end - segment_start;
    const double download_time = static_cast<double>(time_for_delivery) / 1e6;
    const buffer_step step = buffer_model(s.buffer, t, s.initial_buffer, download_time);
    note_stall(stats, step.stall_duration);
    scoring_input scored{s.segment_number, t, step.stall_duration, &repr, stats.timeline_position,
                         stats.current_stall, s.extended};
    score_file score = co_await scoring_step(std::move(scored));
    advance_timeline(stats, t);
    check_time_limit(stats, t);
    note_size_and_resolution(stats, segment_size, repr.width, repr.height);
    check_codec(stats, family != nullptr && family->avc);
    const double rtt = co_await rtt_probe(segment_url);
    note_rtt(stats, rtt);
    check_resolution(stats, repr.width);
    note_delivery(stats, step.stall_duration, delivery_rate(segment_size, time_for_delivery), repr.bandwidth);

    segm_result::segm_result record;
    record.segment_number = s.segment_number;
    record.arrival_time = segment_end - s.start_time;
    record.time_for_delivery = time_for_delivery;
    record.stall_duration = step.stall_duration;
    record.representation_rate = repr.bandwidth;
    const std::string act_rate = "Act_Rate of segment " + std::to_string(s.segment_number);
    record.actual_representation_rate = checked_div(checked_mul(segment_size, 8, act_rate), t, act_rate);
    record.segment_size = segment_size;
    record.buffer_level = t_float + step.remaining_buffer;
    record.representation_level = level;
    record.codec = record_codec(repr.codecs);
    record.width = repr.width;
    record.height = repr.height;
    record.frame_rate = repr.frame_rate;
    record.segment_duration = t_float;
    record.rtt = rtt;
    record.qoe = qoe_text(stats);

    s.results.push_front(std::move(record));
    score.reset();
    count_segment(stats);
    const segm_result::segm_result& newest = s.results.newest();
    segm_result::print_result(newest, s.extended, nullptr);
    if (s.log != nullptr) segm_result::print_result(newest, s.extended, s.log);
    output::flush();

    if (s.segment_number >= s.last_segment_index) co_return;
    s.buffer = t_float + step.remaining_buffer;
    s.segment_number += 1;
    s.initial_buffer = step.next_initial_buffer;
  }
}

}  // namespace kelvo::playback
