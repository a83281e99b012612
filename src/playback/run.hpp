// The playback run: the set-up from the algorithm check to the first segment, the
// segment sizes, the maximum buffer, and the run's single failure boundary.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "adapt_algo.hpp"
#include "http/client.hpp"
#include "playback/command.hpp"
#include "representation.hpp"

namespace kelvo::playback {

namespace asio = boost::asio;

// The playback mode. Reports any failure of the run through handle_run_error; completes
// with the exit status: 0 after the summary, 1 after a failure. The three MPD checks and
// the "-no-segs" end end the process from inside.
asio::awaitable<int> run_client(play_options options);

// The segment-list generator mode; completes with the exit status.
asio::awaitable<int> generate_segment_list(play_options options);

// Throws failure("The chosen adaptation algorithm is not supported, please check help")
// unless the name is one of "conv", "bba-0", "bba-1", "bba-2", "arbiter".
void check_input_algorithm_existence(const std::string& name);

// True for the size-aware algorithms "bba-1", "bba-2" and "arbiter".
bool check_requirement_for_chunk_sizes(const std::string& name);

// The segment sizes of the run and their per-level averages (both empty when the
// algorithm does not use them).
struct segment_sizes {
  std::shared_ptr<const representation::chunk_sizes_per_repr> chunk_sizes;
  std::shared_ptr<const representation::average_chunk_size_per_repr> averages;
};

// The sizes for the algorithm: none for the algorithms that do not need them, nor when no
// segment is to be played (a count of 0 or below: no request, no file read); else by the
// "-segmentlist" value: "remote" (the segment-list file next to the MPD; an answer outside
// 2xx is a failure "Segment list: the server answered ..."), "local" (the file in the
// working directory) or, for any other value, one HEAD request per segment and level on
// fresh connections.
// `levels` is shared, never copied: a SegmentList level holds every segment's URL.
asio::awaitable<segment_sizes> chunk_sizes(std::string adapt, std::string segmentlist, std::string link_to_mpd,
                                           std::shared_ptr<const representation::repr_table> levels,
                                           std::int64_t last_segment_index,
                                           std::string mpd_folder, std::string mpd_name,
                                           client::connection connection);

// The run's maximum buffer in whole seconds: "-maxbuf" for conv, else the algorithm's own.
std::int64_t get_max_muf(std::int64_t maxbuf, const adapt_algo::adapt_method& method);

// Prints the report of a failed run (nothing for a null error) and gives the exit status:
// the failure as a human-readable S-expression, or, when that text mentions a connection
// attempt timeout, "Connection attempt timeout (10 sec default) to " + the MPD URL.
int handle_run_error(const std::string& link_to_mpd, const std::exception_ptr& error);


}  // namespace kelvo::playback
