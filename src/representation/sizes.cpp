// Segment sizes by HEAD requests, their per-level averages, and the connection opener.
#include "representation.hpp"

#include <algorithm>
#include <cinttypes>

#include "http/client.hpp"
#include "numeric.hpp"
#include "output.hpp"

namespace kelvo::representation {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

// The size that a HEAD response gives for segment `n` of `level`.
std::int64_t segment_size(const client::response& head, std::int64_t n, std::int64_t level, const std::string& url) {
  // Named only when a failure needs it: this runs for every HEAD.
  auto what = [&] { return "Size of segment " + std::to_string(n) + " of level " + std::to_string(level); };
  if (!client::is_success(head)) client::check_status(head, what(), url);
  // A HEAD answer carries no body, so this header is the sole source of the size; without it the
  // download stops instead of recording a guess.
  const auto it = head.find(http::field::content_length);
  if (it == head.end()) throw failure("Server does not include content-length field");
  const std::optional<std::int64_t> size = parse_int64(it->value());
  if (!size) throw failure("int_of_string");
  // Zero passes: an empty segment is a valid size and counts in the average.
  if (*size < 0) throw failure(what() + ": negative Content-Length " + std::to_string(*size));
  return *size;
}

}  // namespace

// The parameters are taken by value because the coroutine outlives the call expression; its own
// shared_ptr keeps the table alive while the loop is suspended in a request. Requests run strictly
// one after another over `conn`, and a failure in one discards the sizes gathered so far.
asio::awaitable<chunk_sizes_per_repr> download_chunk_sizes_per_repr(client::connection conn,
                                                                    std::string base_url,
                                                                    std::shared_ptr<const repr_table> table,
                                                                    std::int64_t last_segment_index) {
  chunk_sizes_per_repr sizes;
  for (const auto& [level, repr] : *table) {
    output::printf("Starting of downloading headers for representation %" PRId64 "\n", level);
    output::flush();
    // The lower clamp keeps a negative last_segment_index from becoming a huge size_t. The upper
    // one limits just the first allocation: with 100000 segments, 65536 slots are reserved and the
    // list still grows to 100000.
    std::vector<std::int64_t> list;
    // A presentation of very many segments grows the list as the answers come.
    list.reserve(static_cast<std::size_t>(std::clamp<std::int64_t>(last_segment_index, 0, 1 << 16)));
    // Segments count from 1, so the size of segment n lands at list[n - 1]. An index below 1
    // leaves the list empty, which calculate_average_chunk_size_per_repr rejects.
    for (std::int64_t n = 1; n <= last_segment_index; ++n) {
      const std::string url = segment_url(base_url, link_of_media(repr.media, n, repr.codecs));
      const client::response head = co_await client::head(conn, client::parse_url(url));
      list.push_back(segment_size(head, n, level, url));
    }
    sizes.emplace_hint(sizes.end(), level, std::move(list));
  }
  co_return sizes;
}

average_chunk_size_per_repr calculate_average_chunk_size_per_repr(const chunk_sizes_per_repr& sizes) {
  average_chunk_size_per_repr averages;
  averages.reserve(sizes.size());
  const auto levels = static_cast<std::int64_t>(sizes.size());
  // Looks levels up by number, so the keys must run 1..N without gaps; the average of level k then
  // sits at averages[k - 1].
  for (std::int64_t level = 1; level <= levels; ++level) {
    const std::vector<std::int64_t>& list = checked_at(sizes, level, "Segment-size table");
    if (list.empty()) {
      throw failure("Segment sizes of level " + std::to_string(level) +
                    ": no segments to average (division by zero)");
    }
    const std::string what = "the average segment size of level " + std::to_string(level);
    std::int64_t sum = 0;
    try {
      for (std::int64_t size : list) sum = checked_add(sum, size, what);
    } catch (const failure&) {
      // Replaces the arithmetic failure with one that names the level and the cause.
      throw failure("Segment sizes of level " + std::to_string(level) + ": their sum does not fit in 64 bits");
    }
    averages.push_back(checked_div(sum, static_cast<std::int64_t>(list.size()), what));
  }
  return averages;
}

// Without `persist` the result is a null connection, and the link is not even parsed.
asio::awaitable<client::connection> open_connection(std::string link_to_mpd, bool persist) {
  if (!persist) co_return nullptr;
  co_return co_await client::net::connect_uri(client::parse_url(link_to_mpd));
}

void print_reprs(const repr_table& table) {
  for (const auto& [level, r] : table) {
    const auto* t = std::get_if<template_media>(&r.media);
    // The escaped text is a temporary that lives until the end of this full expression, so its
    // c_str() stays valid throughout the call.
    output::printf("%" PRId64 "\n%" PRId64 "\n%" PRId64 "\n%" PRId64 "\n%s\n%" PRId64 "\n%" PRId64 "\n", level,
                   r.width, r.height, r.bandwidth, t != nullptr ? escape_controls(t->text).c_str() : "list_based_mpd",
                   r.start_number, r.segment_duration);
    output::print("\n");
  }
}

}  // namespace kelvo::representation
