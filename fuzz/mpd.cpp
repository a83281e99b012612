// MPD text -> XML tree -> level table and segment count. A rejection must be one of the
// reader's or the table's failures; a table that is built has the keys 1..N in ascending
// bandwidth, later representations first among equal bandwidths.
#include <cstddef>
#include <cstdint>
#include <string>

#include "check.hpp"
#include "output.hpp"
#include "representation.hpp"

namespace rep = kelvo::representation;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the codec preference and the height limit; the rest is the MPD.
  static const char* const codecs[] = {"none", "h264", "h265", "vp9", "av1"};
  const char* codec = codecs[data[0] % 5];
  const std::int64_t max_height = (data[0] & 0x80) != 0 ? 2160 : 720;
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

  kelvo::output::capture quiet;  // the table's warnings
  kelvo::fuzz::expect_only_failures([&] {
    const rep::mpd_tree tree = rep::parse_mpd(std::move(text));
    const rep::repr_table table = rep::repr_table_from_mpd(tree.root, codec, max_height);
    std::int64_t expected_key = 1;
    std::int64_t previous_bandwidth = INT64_MIN;
    for (const auto& [key, r] : table) {
      if (key != expected_key++) kelvo::fuzz::finding("level keys are not 1..N");
      if (r.bandwidth < previous_bandwidth) kelvo::fuzz::finding("bandwidths are not ascending");
      if (r.height > max_height) kelvo::fuzz::finding("a representation above the height limit");
      previous_bandwidth = r.bandwidth;
    }
    if (table.empty()) return;
    const std::int64_t count = rep::get_last_segment_index(tree.root, table.at(1).segment_duration, std::nullopt);
    const std::int64_t capped = rep::get_last_segment_index(tree.root, table.at(1).segment_duration, 10);
    if (capped > 10 || (count <= 10 && capped != count)) kelvo::fuzz::finding("the cap is not applied");
    for (std::int64_t n = 1; n <= 3 && n <= count; ++n) {
      for (const auto& entry : table) {
        const rep::representation& r = entry.second;
        kelvo::fuzz::expect_only_failures([&] { (void)rep::link_of_media(r.media, n, r.codecs); });
      }
    }
  });
  return 0;
}
