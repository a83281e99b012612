// Stream description: the MPD's level table, the segment count, segment URLs, segment
// sizes and the segment-list file.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <pugixml.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "failure.hpp"
#include "http/client.hpp"

namespace kelvo::representation {

namespace asio = boost::asio;

// Segment URLs from a SegmentTemplate: the BaseURL text current when the Representation
// was read, followed by the template's "media" attribute.
struct template_media {
  std::string text;
  bool operator==(const template_media&) const = default;
};

// Segment URLs from a SegmentList: the SegmentURL "media" values in document order. A list
// can hold millions of entries, so they share one text buffer instead of one string each.
class segment_urls {
 public:
  segment_urls() = default;
  segment_urls(std::initializer_list<std::string_view> urls) {
    for (std::string_view url : urls) push_back(url);
  }

  void reserve(std::size_t entries, std::size_t text_size) {
    ends_.reserve(entries);
    text_.reserve(text_size);
  }
  void push_back(std::string_view url) {
    text_.append(url);
    ends_.push_back(text_.size());
  }
  std::size_t size() const noexcept { return ends_.size(); }
  bool empty() const noexcept { return ends_.empty(); }
  // Entry i, counted from 0; i < size().
  std::string_view operator[](std::size_t i) const noexcept {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(begin, ends_[i] - begin);
  }

  bool operator==(const segment_urls&) const = default;

 private:
  std::string text_;               // the entries one after another
  std::vector<std::size_t> ends_;  // where each entry ends in text_
};

using media = std::variant<template_media, segment_urls>;

// One accepted MPD Representation.
struct representation {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t bandwidth = 0;  // bit/s
  kelvo::representation::media media;
  std::string codecs;
  std::int64_t start_number = 1;
  std::int64_t segment_duration = 0;  // whole seconds
  std::int64_t frame_rate = 0;
  bool operator==(const representation&) const = default;
};

// Level (1..N, ascending bandwidth) to representation; iterates in ascending key order.
using repr_table = std::map<std::int64_t, representation>;

// Level to that level's segment sizes in bytes, segment 1 first.
using chunk_sizes_per_repr = std::map<std::int64_t, std::vector<std::int64_t>>;

// Average segment size in bytes of each level, level 1 first.
using average_chunk_size_per_repr = std::vector<std::int64_t>;

// ---- The MPD as an XML tree

// The MPD text is not well-formed XML (the run reports it as "no MPD found").
struct xml_parse_error : failure {
  using failure::failure;
};

// A parsed MPD. `root` is the document element and stays valid while `document` lives.
// Children of an element are elements and texts only: white space between elements,
// comments, processing instructions and the DOCTYPE are not delivered (a comment between
// two texts leaves two text children); a CDATA section is delivered as a text child.
struct mpd_tree {
  std::shared_ptr<const pugi::xml_document> document;
  pugi::xml_node root;
};

// The most heap memory an MPD's tree may take: about five million SegmentURL entries (four
// million take some 400 MiB). With the text it is parsed in (up to client::max_document_bytes)
// an MPD holds at most 1 GiB while it is read. The text's cap alone does not bound the tree:
// a tree can take 16 times its text (an empty element of 4 bytes takes a 64-byte node).
inline constexpr std::size_t max_tree_bytes = std::size_t{512} << 20;  // 512 MiB

// The most heap memory the level table built from an MPD may take, so that the text, its
// tree and the table stay well within 2 GiB together: a BaseURL is copied into every
// template after it, so the table can take far more than the text.
inline constexpr std::size_t max_table_bytes = std::size_t{384} << 20;  // 384 MiB

// Parses MPD text in place: the tree's names and values point into the text, which the tree
// keeps, so no second copy of an MPD is ever made. Pass the text with std::move (a copy made
// at the call would double the memory of a large MPD for as long as the tree lives). When the
// last copy of the tree goes, the heap memory it freed is handed back to the system. Throws
// xml_parse_error unless the text holds exactly one root element and nothing but white space,
// comments and declarations outside it. The tree's heap memory (its nodes, and the text
// converted to UTF-8 when it comes in another encoding) never passes `tree_limit`: the parse
// stops there and throws failure("The XML tree of the MPD URL takes more than the limit of N
// bytes of memory"), the URL's password masked ("of the MPD" alone without a URL).
mpd_tree parse_mpd(std::string text, std::string_view url = {}, std::size_t tree_limit = max_tree_bytes);

// ---- The level table

// Builds the level table from the MPD's root element: the representations of the last
// Period that pass the height filter (height <= max_height) and the codec filter of
// `preferred_codec` ("none", "h264", "h265", "vp9" or "av1"), keyed 1..N by ascending
// bandwidth (later in the document first among equal bandwidths). Prints the height and
// full-HD warnings. Updates the process-wide BaseURL, codec and warning cells.
// A level's segment duration is its first-child SegmentTemplate's duration / timescale when
// both are non-zero, else the last SegmentList's duration / timescale (timescale 1 when
// absent), whole seconds truncated toward zero.
// Throws format_failure ("int_of_string", "hd"), missing_attribute ("Not_found") or
// structure_failure; a plain failure for a preference outside the five, for a SegmentList
// timescale of 0 or less ("SegmentList timescale must be positive: N") and for the one
// SegmentTemplate duration/timescale quotient that does not fit in 64 bits.
// The table's heap memory (its entries, codecs texts, templates with their BaseURL, and
// SegmentURL lists), counted as it is built, never passes `table_limit`: the build stops there
// and throws failure("The level table of the MPD URL takes more than the limit of N bytes of
// memory"), the URL's password masked ("of the MPD" alone without a URL).
repr_table repr_table_from_mpd(pugi::xml_node mpd, std::string_view preferred_codec,
                               std::int64_t max_height, std::string_view url = {},
                               std::size_t table_limit = max_table_bytes);

// Refuses a level table that has a level whose segment duration is below one whole second
// (0 for a duration under one second or for one the MPD does not give, or negative): throws
// failure("Level L (bandwidth B bit/s) has a segment duration of D whole seconds: segments
// must last at least one second") for the first such level. The run and the generator check
// the table before the segment count is taken from it and before any segment is requested.
void check_segment_durations(const repr_table& table);

// ---- Presentation duration and segment count

// The MPD root's "mediaPresentationDuration" (an ISO 8601 duration P[nY][nM][nD][T[nH][nM][nS]])
// in seconds. Throws failure("mediaPresentationDuration attribute was not found"),
// failure("Incorrect mediaPresentationDuration attribute") or, for a value whose seconds
// (a number, a product or their sum) exceed the double range, failure("mediaPresentationDuration
// V is out of range"), V being the value, or its first 30 and last 10 characters around "..."
// when it is longer than 40.
double media_presentation_duration_from_mpd(pugi::xml_node mpd);

// The number of the last segment to request: the presentation duration divided by
// `segment_duration`, rounded up (0 when the quotient is not finite, which only a
// `segment_duration` of 0 gives), at most `cap`; beyond 64 bits it saturates. Throws the
// failures of the presentation duration.
std::int64_t get_last_segment_index(pugi::xml_node mpd, std::int64_t segment_duration,
                                    std::optional<std::int64_t> cap);

// ---- Codec families

// What the first characters of a codecs text tell: the name of its family in the records and
// the summary, whether it is AVC (the one family P.1203 scores), and whether its template
// segments end in ".m4s" (else ".webm").
struct codec_family {
  std::string_view prefix;
  std::string_view name;
  bool avc;
  bool m4s;
};
inline constexpr codec_family codec_families[] = {
    {"avc", "h264", true, true},
    {"hev", "h265", false, true},
    {"vp", "vp9", false, false},
    {"av1", "av1", false, false},
};

// The family whose prefix begins `codecs` (case-sensitive); null for none.
const codec_family* codec_family_of(std::string_view codecs) noexcept;

// ---- Segment URLs

// The MPD URL's folder: its text up to and including its last "/", in front of relative
// segment URLs and of the remote segment-list file's name. Throws failure(`missing` followed
// by the URL, its password masked) for a URL without "/".
std::string mpd_folder(std::string_view link_to_mpd, std::string_view missing);

// The URL tail of segment `n` (from 1): the template with its final "$Number$" replaced by
// n, or the n-th SegmentURL. Throws a failure for a template without the ending of its
// kind ("$Number$.m4s" for codecs beginning "avc" or "hev", else "$Number$.webm") and for
// an index outside the URL list.
std::string link_of_media(const media& m, std::int64_t n, std::string_view codecs);

// The URL of a segment from the base (the MPD's folder followed by "/") and the URL tail of
// `link_of_media`: the tail as it stands when it is an absolute URL (it begins with a URI
// scheme, a letter and then letters, digits, "+", "-" or ".", followed by "://", as in
// "http://", "HTTPS://" or "ftp://"), else the base followed by the tail. A scheme that the
// HTTP client does not speak is refused by the request, before anything connects; an absolute
// tail of the scheme "httpunix" (a Unix-domain socket, any case) is refused here, with "The URL
// U has the scheme S, which is not http or https".
std::string segment_url(std::string_view base, std::string_view tail);

// ---- Failure report

// Prints a failure of a run or of the generator: "Connection attempt timeout (10 sec
// default) to " and the MPD URL (its password masked) when the rendered failure holds
// "connection attempt timeout", else the rendered failure; then a newline.
void report_failure(std::string_view link_to_mpd, const std::exception_ptr& error);

// ---- Segment sizes and the connection opener

// The size of every segment 1..last_segment_index of every level, by one HEAD request per
// segment (level 1 segment 1 first), one at a time, each on a fresh connection when `conn`
// is null. A segment's URL is `segment_url` of the base and its `link_of_media`. Prints
// "Starting of downloading headers for representation I" before level I.
// Throws "Size of segment N of level L: the server answered CODE REASON for URL" for a status
// outside 2xx, "Server does not include content-length field" for a response without a
// Content-Length, "int_of_string" for one that is not an integer, "Size of segment N of
// level L: negative Content-Length -5" for a negative one, and the failures of the segment
// URL and of the request.
boost::asio::awaitable<chunk_sizes_per_repr> download_chunk_sizes_per_repr(
    client::connection conn, std::string base_url, std::shared_ptr<const repr_table> table,
    std::int64_t last_segment_index);

// The average segment size of each level 1..L (L = number of entries), truncated. Throws a
// failure for a level without an entry, for a level without sizes and for a level whose
// sizes sum beyond 64 bits.
average_chunk_size_per_repr calculate_average_chunk_size_per_repr(const chunk_sizes_per_repr& sizes);

// A kept connection to the MPD's server when `persist`, else none (nothing is resolved).
boost::asio::awaitable<client::connection> open_connection(std::string link_to_mpd, bool persist);

// ---- The segment-list file
//
// For each level 1..N, a line "LEVEL COUNT" and then COUNT lines of one segment size each,
// every line ended by a line feed.

// "segmentlist_" + the MPD URL's text after its last "/" + ".txt" (a name in the working
// directory). Throws a failure for a URL without "/" and for a name holding a NUL byte.
std::string segment_list_file_name(std::string_view link_to_mpd);

// The generator mode: fetches the MPD (on a kept connection when `persist`), builds its level
// table, collects every segment's size by HEAD requests and writes the segment-list file.
// Prints the progress lines and "All segment sizes were successfully downloaded". The file
// is written under a temporary name in the working directory and renamed over the segment-list
// file only once it is complete, so a failed run leaves an existing file as it was and creates
// none; SIGINT, SIGTERM, SIGHUP and SIGPIPE meanwhile remove the temporary file and end the
// process by that signal (a signal ignored when the process started stays ignored). A failure
// is printed (rendered, or "Connection attempt timeout (10 sec default) to URL" for a connect
// time-out) and gives false; the step itself never fails.
boost::asio::awaitable<bool> make_segment_size_file(std::string link_to_mpd, bool persist,
                                                    std::string preferred_codec, std::int64_t max_height);

// Reads segment-list blocks until the first block whose level is not below `level_count`,
// from `content` (downloaded text: every line needed must end with a line feed, a carriage
// return stays part of its line) or, without it, from the file `segment_list_file_name`
// in the working directory (one carriage return at a line's end is dropped, a last line
// without a line feed counts). Throws "Incorrect segmentlist.txt" when a block line or a size
// line is missing from the file, "total segment number in file is less than the expected
// number of segments for playing" for a count below `last_segment_index`, "Segment list line
// K: negative size -5 for segment S of level L" for a negative size, and failures of their
// own for a field that is no whole number, a negative count, a repeated level, downloaded
// text without a line feed left and a file that cannot be opened or read.
chunk_sizes_per_repr read_segment_size_file(std::optional<std::string> content, std::string_view link_to_mpd,
                                            std::int64_t level_count, std::int64_t last_segment_index);

// Debugging aid: every level's key, width, height, bandwidth, template text (or
// "list_based_mpd"), start number and segment duration, one per line, then an empty line
// after each level.
void print_reprs(const repr_table& table);

namespace detail {
// Puts the process-wide cells of the level table back to their start values (tests only).
void reset_state_for_tests();
// The most heap memory the tree of this thread's last parse_mpd call held at once, in bytes
// as its limit counts them (tests only).
std::size_t last_tree_peak_for_tests();
}  // namespace detail

}  // namespace kelvo::representation
