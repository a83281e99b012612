// MPD text -> XML tree -> level table and segment count. A rejection must be one of the
// reader's or the table's failures; a table that is built has the keys 1..N in ascending
// bandwidth, holds only representations that pass the height limit and the codec filter,
// gives each the segment duration of a small model (a SegmentTemplate's or a SegmentList's
// duration over its timescale), caps its segment count, and gives segment URLs of the form
// its media promises: a template's text with the number in place of its final "$Number$",
// or the list's entry.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "check.hpp"
#include "numeric.hpp"
#include "output.hpp"
#include "representation.hpp"

namespace rep = kelvo::representation;

namespace {

// The codec filter: which character of the codecs text each preference looks at.
bool passes(std::string_view codec, std::string_view codecs) {
  const auto at = [&](std::size_t i, char c) { return i < codecs.size() && codecs[i] == c; };
  if (codec == "h264") return at(2, 'c');
  if (codec == "h265") return at(2, 'v');
  if (codec == "vp9") return at(0, 'v');
  if (codec == "av1") return at(2, '1');
  return true;
}

bool is_element(pugi::xml_node node, const char* name) {
  return node.type() == pugi::node_element && std::strcmp(node.name(), name) == 0;
}

std::int64_t number(pugi::xml_node element, const char* name) {
  return kelvo::parse_int64(element.attribute(name).value()).value_or(0);
}

// The segment duration of an accepted Representation: a first-child SegmentTemplate's
// duration / timescale when both are non-zero, else the last SegmentList's duration /
// timescale (1 when absent); nullopt when a SegmentList timescale is not a positive integer.
std::optional<std::int64_t> model_segment_duration(pugi::xml_node r) {
  const pugi::xml_node first = r.first_child();
  const bool first_template = is_element(first, "SegmentTemplate");
  const std::int64_t timescale = first_template ? number(first, "timescale") : 0;
  const std::int64_t duration = first_template ? number(first, "duration") : 0;
  std::int64_t list = 0;
  for (pugi::xml_node child : r.children()) {
    if (is_element(child, "SegmentList")) {
      const pugi::xml_attribute scale = child.attribute("timescale");
      const std::optional<std::int64_t> units = scale ? kelvo::parse_int64(scale.value()) : 1;
      if (!units || *units <= 0) return std::nullopt;
      list = number(child, "duration") / *units;
    } else if (is_element(child, "SegmentTemplate")) {
      list = 0;
    }
  }
  return timescale != 0 && duration != 0 ? duration / timescale : list;
}

// The table's segment durations, level 1 first, from the accepted Representations of the last
// Period: ordered by bandwidth, later ones first among equals.
void check_segment_durations(pugi::xml_node mpd, const rep::repr_table& table, std::string_view codec,
                             std::int64_t max_height) {
  pugi::xml_node period;
  for (pugi::xml_node child : mpd.children()) {
    if (is_element(child, "Period")) period = child;
  }
  std::vector<std::pair<std::int64_t, std::int64_t>> accepted;  // bandwidth, segment duration
  for (pugi::xml_node set : period.children()) {
    for (pugi::xml_node r : set.children()) {
      if (!is_element(r, "Representation")) continue;
      if (number(r, "height") > max_height || !passes(codec, r.attribute("codecs").value())) continue;
      const std::optional<std::int64_t> duration = model_segment_duration(r);
      if (!duration) kelvo::fuzz::finding("a table built past a SegmentList timescale that is not positive");
      accepted.emplace_back(number(r, "bandwidth"), *duration);
    }
  }
  std::reverse(accepted.begin(), accepted.end());
  std::stable_sort(accepted.begin(), accepted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  if (accepted.size() != table.size()) kelvo::fuzz::finding("a table of another size than the accepted Representations");
  std::size_t i = 0;
  for (const auto& [key, r] : table) {
    if (r.bandwidth != accepted[i].first || r.segment_duration != accepted[i].second) {
      kelvo::fuzz::finding("a segment duration that is not the MPD's duration / timescale");
    }
    ++i;
  }
}

void check_link(const rep::representation& r, std::int64_t n) {
  const std::string link = rep::link_of_media(r.media, n, r.codecs);
  if (const auto* urls = std::get_if<rep::segment_urls>(&r.media)) {
    if (link != (*urls)[static_cast<std::size_t>(n - 1)]) kelvo::fuzz::finding("a URL that is not the list's entry");
    return;
  }
  const std::string& text = std::get<rep::template_media>(r.media).text;
  const std::string_view extension = text.ends_with(".m4s") ? ".m4s" : ".webm";
  const std::string want =
      text.substr(0, text.size() - extension.size() - 8) + std::to_string(n) + std::string(extension);
  if (link != want) kelvo::fuzz::finding("a URL that is not the template with its number");
}

}  // namespace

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
      if (!passes(codec, r.codecs)) kelvo::fuzz::finding("a representation the codec filter refuses");
      previous_bandwidth = r.bandwidth;
    }
    check_segment_durations(tree.root, table, codec, max_height);
    if (table.empty()) return;
    const std::int64_t count = rep::get_last_segment_index(tree.root, table.at(1).segment_duration, std::nullopt);
    const std::int64_t capped = rep::get_last_segment_index(tree.root, table.at(1).segment_duration, 10);
    if (capped > 10 || (count <= 10 && capped != count)) kelvo::fuzz::finding("the cap is not applied");
    for (std::int64_t n = 1; n <= 3 && n <= count; ++n) {
      for (const auto& entry : table) {
        const rep::representation& r = entry.second;
        kelvo::fuzz::expect_only_failures([&] { check_link(r, n); });
      }
    }
  });
  return 0;
}
