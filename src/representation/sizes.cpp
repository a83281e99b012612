#include <string>
#include <utility>

#include "numeric.hpp"
#include "output.hpp"
#include "representation.hpp"

namespace kelvo::representation {

asio::awaitable<chunk_sizes_per_repr> download_chunk_sizes_per_repr(client::connection connection,
                                                                    std::string base_url, repr_table levels,
                                                                    std::int64_t last_segment_index) {
  chunk_sizes_per_repr sizes;
  const auto level_count = static_cast<std::int64_t>(levels.size());
  for (std::int64_t level = 1; level <= level_count; ++level) {
    const representation& repr = checked_at(levels, level, "repr_table");
    output::print("Starting of downloading headers for representation " + std::to_string(level) + "\n");
    output::flush();
    std::vector<std::int64_t> list;
    list.reserve(static_cast<std::size_t>(std::max<std::int64_t>(last_segment_index, 0)));
    for (std::int64_t n = 1; n <= last_segment_index; ++n) {
      const std::string url = base_url + link_of_media(repr.media, n, repr.codecs);
      const client::response head = co_await client::head(connection, client::parse_url(url));
      const auto length = head.find(client::http::field::content_length);
      if (length == head.end()) throw failure("Server does not include content-length field");
      const auto size = parse_int64(length->value());
      if (!size) throw failure("int_of_string");
      list.push_back(*size);
    }
    sizes.emplace(level, std::move(list));
  }
  co_return sizes;
}

average_chunk_size_per_repr calculate_average_chunk_size_per_repr(const chunk_sizes_per_repr& sizes) {
  average_chunk_size_per_repr averages;
  const auto level_count = static_cast<std::int64_t>(sizes.size());
  for (std::int64_t level = 1; level <= level_count; ++level) {
    const std::vector<std::int64_t>& list = checked_at(sizes, level, "chunk_sizes_per_repr");
    std::int64_t sum = 0;
    for (const std::int64_t size : list) sum = checked_add(sum, size);
    averages.push_back(checked_div(sum, static_cast<std::int64_t>(list.size())));
  }
  return averages;
}

asio::awaitable<client::connection> open_connection(std::string link_to_mpd, bool persist) {
  if (!persist) co_return nullptr;
  co_return co_await client::net::connect_uri(client::parse_url(link_to_mpd));
}

}  // namespace kelvo::representation
