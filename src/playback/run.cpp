/*
 * Takes a playback from parsed options to an exit status. The set-up runs strictly in sequence:
 * algorithm check, directories, log file, connection, MPD, level table, segment sizes, adaptation
 * method, column header. What it gathers moves into one loop_state, which the download loop
 * consumes, and the summary follows once the loop returns. Failures thrown on the way surface in
 * run_client, which turns them into a report and status 1, while the MPD errors exit directly and
 * skip that report. The level table is held by shared pointer, because size lookup, loop and
 * summary all read it.
 */
#include "playback/run.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>

#include "failure.hpp"
#include "numeric.hpp"
#include "output.hpp"
#include "playback.hpp"
#include "playback/log_file.hpp"
#include "playback/loop.hpp"
#include "playback/runtime.hpp"
#include "playback/stats.hpp"
#include "segm_result.hpp"

namespace kelvo::playback {
namespace {

// Serves two cases in play: an answer outside 2xx, and a body that does not parse as XML.
constexpr std::string_view no_mpd_line =
    "Error: No MPD file was found at the location you specified. Check if it has been moved or is "
    "unavailable and check that it consists of valid XML.";

// Ends the process after one of the three fatal MPD errors: the line and nothing else.
[[noreturn]] void mpd_error(std::string_view line) {
  output::print(line);
  output::print("\n");
  output::exit(1);
}

// Takes the options by value, so they live in the coroutine's own frame across every suspension.
// The algorithm name is checked first, so a wrong one fails before a directory, a log file or a
// request is made.
asio::awaitable<void> play(play_options o) {
  check_input_algorithm_existence(o.adapt);
  if (!o.subfolder.empty()) {
    // A missing directory shows up later, when a file is created in it.
    auto make_subfolder = [dir = o.subfolder] {
      // The error_code overload reports through its argument instead of throwing, so a failed
      // creation does not end the run here.
      std::error_code ignored;
      std::filesystem::create_directories(dir, ignored);
    };
    co_await on_worker(std::move(make_subfolder));
  }
  // Awaited before the log file is created, since without a subfolder the log goes into this very
  // directory.
  co_await run_shell("mkdir -p " + run_dir() + " && touch " + run_dir() + "/temp.tmp");
  // The tags are built here: a version value of "99" gives "-V99", the tag for which log_file_name
  // uses the bare log name, unless that name is "now".
  const log_channel log = create_log_channel(o.logname, log_directory(o.subfolder), "-V" + o.v, "-R" + o.r, o.turnlogon);
  client::connection connection = co_await representation::open_connection(o.link_to_mpd, o.persist);

  // The MPD text and its tree live only until the level table and the segment count are
  // taken from them; the playback holds neither.
  std::shared_ptr<const representation::repr_table> levels;
  std::int64_t segment_duration = 0;
  std::int64_t last_segment_index = 0;
  {
    client::exchange mpd_response = co_await client::get(connection, client::parse_url(o.link_to_mpd));
    // An error page is no MPD, whatever it holds.
    if (!client::is_success(mpd_response.head)) mpd_error(no_mpd_line);
    std::string mpd_text = co_await client::read_all(mpd_response.body, o.link_to_mpd);

    representation::mpd_tree tree;
    try {
      tree = representation::parse_mpd(std::move(mpd_text), o.link_to_mpd);
    } catch (const representation::xml_parse_error&) {
      // Only a parse error gets this line; any other exception from the parser passes on to
      // run_client.
      mpd_error(no_mpd_line);
    }
    representation::repr_table table;
    try {
      table = representation::repr_table_from_mpd(tree.root, o.preferred_codec, o.max_rep_height, o.link_to_mpd);
    } catch (const format_failure&) {
      mpd_error("Error: The MPD file you specified is invalid or incorrectly formatted.");
    }
    // Must come before the lookup of level 1 below, which needs at least one level.
    if (table.empty()) mpd_error("Error: The codec you specified was not found in this mpd file");
    representation::check_segment_durations(table);

    // Levels are numbered from 1. Level 1's duration stands for the whole run, and the segment
    // count is worked out from it.
    segment_duration = checked_at(table, 1, "repr_table").segment_duration;
    last_segment_index = representation::get_last_segment_index(tree.root, segment_duration, o.lastsegmindex);
    levels = std::make_shared<const representation::repr_table>(std::move(table));
  }

  std::string mpd_folder = representation::mpd_folder(o.link_to_mpd, "The MPD URL has no \"/\": ");
  // The folder keeps its last "/", so "x/y/a.mpd" splits into "x/y/" and "a.mpd".
  const std::string mpd_name = o.link_to_mpd.substr(mpd_folder.size());

  const segment_sizes sizes = co_await chunk_sizes(o.adapt, o.segmentlist, o.link_to_mpd, levels, last_segment_index,
                                                   mpd_folder, mpd_name, connection);
  adapt_algo::adapt_method method = new_adapt_method(sizes.chunk_sizes, sizes.averages, o.adapt);

  // Both branches become the same span type, so the header calls below take either list. The
  // choice must follow the same flag as the loop's result lines, or headings and values would not
  // match.
  const std::span<const std::string_view> columns =
      o.extended ? std::span<const std::string_view>(segm_result::column_names_extended)
                 : std::span<const std::string_view>(segm_result::column_names);
  segm_result::print_log_header_on_screen(columns);
  segm_result::print_log_header_into_file(columns, log);
  // The header shows at once, not only with the first segment's line.
  output::flush();
  // Read from the method before it is moved into the state below.
  const std::int64_t max_buffer = get_max_muf(o.maxbuf, method);

  loop_state state;
  state.connection = std::move(connection);
  state.connection_url = o.link_to_mpd;
  state.log = log;
  state.mpd_folder = std::move(mpd_folder);
  // Copied, not moved: the summary after the loop still dereferences this pointer.
  state.levels = levels;
  state.buffer = 0.0;
  state.segment_number = 1;
  state.initial_buffer = static_cast<double>(o.initb);
  state.max_buffer = static_cast<double>(max_buffer);
  state.method = std::move(method);
  state.last_segment_index = last_segment_index;
  state.segment_duration = segment_duration;
  state.persist = o.persist;
  state.extended = o.extended;
  state.no_segs = o.no_segs;
  // Set last, because arrival times are counted from here; the time spent on the MPD and the
  // segment sizes stays out of them.
  state.start_time = steady_now_us();
  co_await playback(std::move(state));

  // Also reached when there was no segment to play, as the loop then returns at once; not reached
  // after the "-no-segs" stop, which exits inside the loop.
  post_playback_summary(o.extended, log, *levels, segment_duration);
}

}  // namespace

void check_input_algorithm_existence(const std::string& name) {
  if (adapt_algo::algorithm_named(name) == nullptr) {
    throw failure("The chosen adaptation algorithm is not supported, please check help");
  }
}

// An unknown name gives false here rather than a failure.
bool check_requirement_for_chunk_sizes(const std::string& name) {
  const adapt_algo::algorithm_name* known = adapt_algo::algorithm_named(name);
  return known != nullptr && known->needs_sizes;
}

asio::awaitable<segment_sizes> chunk_sizes(std::string adapt, std::string segmentlist, std::string link_to_mpd,
                                           std::shared_ptr<const representation::repr_table> levels,
                                           std::int64_t last_segment_index,
                                           std::string mpd_folder, [[maybe_unused]] std::string mpd_name,
                                           client::connection connection) {
  // Without a segment to play the algorithm is never asked, and there is nothing to average.
  if (!check_requirement_for_chunk_sizes(adapt) || last_segment_index <= 0) {
    // Empty tables rather than null pointers, so both members can be dereferenced whichever way
    // the function returns.
    co_return segment_sizes{std::make_shared<const representation::chunk_sizes_per_repr>(),
                            std::make_shared<const representation::average_chunk_size_per_repr>()};
  }
  if (levels == nullptr) throw failure("The segment sizes need the level table");
  representation::chunk_sizes_per_repr table;
  // Taken now because the last branch below moves the pointer away.
  const auto level_count = static_cast<std::int64_t>(levels->size());
  if (segmentlist == "remote") {
    // The segment-list file next to the MPD ("segmentlist_" + mpd_name + ".txt"), on the
    // run's connection when it keeps one.
    const std::string url = mpd_folder + representation::segment_list_file_name(link_to_mpd);
    client::exchange list = co_await client::get(std::move(connection), client::parse_url(url));
    client::check_status(list.head, "Segment list", url);
    std::string text = co_await client::read_all(list.body, url);
    table = representation::read_segment_size_file(std::move(text), link_to_mpd, level_count, last_segment_index);
  } else if (segmentlist == "local") {
    // The same file in the working directory.
    table = representation::read_segment_size_file(std::nullopt, link_to_mpd, level_count, last_segment_index);
  } else {
    // The cost grows with both counts: 5 levels of 60 segments take 300 requests.
    table = co_await representation::download_chunk_sizes_per_repr(nullptr, mpd_folder, std::move(levels),
                                                                    last_segment_index);
  }
  // Computed before the table is moved into its shared pointer on the next statement.
  auto averages = representation::calculate_average_chunk_size_per_repr(table);
  co_return segment_sizes{std::make_shared<const representation::chunk_sizes_per_repr>(std::move(table)),
                          std::make_shared<const representation::average_chunk_size_per_repr>(std::move(averages))};
}

// An algorithm's own maximum wins even when "-maxbuf" is smaller; "-maxbuf" counts only when the
// method has none.
std::int64_t get_max_muf(std::int64_t maxbuf, const adapt_algo::adapt_method& method) {
  const std::optional<double> own = adapt_algo::max_buffer(method);
  return own ? to_int(*own) : maxbuf;
}

int handle_run_error(const std::string& link_to_mpd, const std::exception_ptr& error) {
  if (!error) return 0;
  representation::report_failure(link_to_mpd, error);
  return 1;
}

asio::awaitable<int> run_client(play_options options) {
  std::exception_ptr error;
  try {
    // Passes a copy, since the report below still needs the MPD URL from these options.
    co_await play(options);
  } catch (...) {
    error = std::current_exception();
  }
  co_return handle_run_error(options.link_to_mpd, error);
}

// Nothing is caught here: a false result becomes status 1, while an exception goes on to the
// awaiting caller.
asio::awaitable<int> generate_segment_list(play_options options) {
  // Always on fresh connections and up to 2160 lines, for every segment of the presentation:
  // "-persist", "-max-rep-height" and "-lastsegmindex" do not apply to the file.
  const bool written =
      co_await representation::make_segment_size_file(options.link_to_mpd, false, options.preferred_codec, 2160);
  co_return written ? 0 : 1;
}

}  // namespace kelvo::playback
