// MPD reading at scale: SegmentList MPDs of 10k, 100k and 1M SegmentURL entries. For each
// size, the time of pugixml's parse alone beside the time of kelvo's reader and of the level
// table built from its tree, best of several rounds.
#include <pugixml.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>
#include <string>
#include <vector>

#include "output.hpp"
#include "representation.hpp"

namespace {

namespace rep = kelvo::representation;

constexpr int representations = 4;

std::string segment_list_mpd(int entries) {
  std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" type=\"static\" mediaPresentationDuration=\"PT100H\">\n"
      "  <Period>\n    <AdaptationSet mimeType=\"video/mp4\">\n      <BaseURL>video/</BaseURL>\n";
  const int per_rep = entries / representations;
  char line[512];
  for (int r = 1; r <= representations; ++r) {
    std::snprintf(line, sizeof line,
                  "      <Representation id=\"%d\" width=\"%d\" height=\"%d\" bandwidth=\"%d\" "
                  "codecs=\"avc1.64001f\" frameRate=\"25\">\n        <SegmentList timescale=\"1000\" duration=\"4000\">\n",
                  r, 320 * r, 180 * r, 500000 * r);
    text += line;
    for (int s = 1; s <= per_rep; ++s) {
      std::snprintf(line, sizeof line, "          <SegmentURL media=\"rep%d/seg-%07d.m4s\"/>\n", r, s);
      text += line;
    }
    text += "        </SegmentList>\n      </Representation>\n";
  }
  text += "    </AdaptationSet>\n  </Period>\n</MPD>\n";
  return text;
}

using clock_type = std::chrono::steady_clock;

double ms_between(clock_type::time_point from, clock_type::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

struct figures {
  double pugixml = 1e300;  // pugixml's parse of the text alone
  double reader = 1e300;   // kelvo's reader (the same parse, in place, plus its checks)
  double table = 1e300;    // the level table from the parsed tree
  double total = 1e300;    // reader + table in one round
};

// One round: the results are destroyed after the clocks stop, since what counts is reading,
// not tearing down; each round meets the allocator in the same state.
void round(const std::string& text, std::size_t urls_per_level, figures& best) {
  {
    const auto start = clock_type::now();
    pugi::xml_document document;
    const pugi::xml_parse_result result =
        document.load_buffer(text.data(), text.size(), pugi::parse_default | pugi::parse_fragment);
    const auto end = clock_type::now();
    if (!result) {
      std::fprintf(stderr, "parse: %s at %td\n", result.description(), result.offset);
      std::abort();
    }
    best.pugixml = std::min(best.pugixml, ms_between(start, end));
  }
  std::string body = text;  // the caller owns the downloaded body and hands it over
  const auto start = clock_type::now();
  const rep::mpd_tree tree = rep::parse_mpd(std::move(body));
  const auto parsed = clock_type::now();
  const rep::repr_table table = rep::repr_table_from_mpd(tree.root, "none", 2160);
  const auto end = clock_type::now();
  if (std::get<rep::segment_urls>(table.at(1).media).size() != urls_per_level) std::abort();
  best.reader = std::min(best.reader, ms_between(start, parsed));
  best.table = std::min(best.table, ms_between(parsed, end));
  best.total = std::min(best.total, ms_between(start, end));
}

}  // namespace

int main() {
  kelvo::output::printf("%9s %8s %14s %14s %14s %14s %7s\n", "entries", "MB", "pugixml (ms)", "reader (ms)",
                        "table (ms)", "total (ms)", "ratio");
  bool ok = true;
  for (int entries : {10000, 100000, 1000000}) {
    const std::string text = segment_list_mpd(entries);
    figures best;
    for (int i = 0; i < std::max(5, 2000000 / entries); ++i) round(text, entries / representations, best);
    const double ratio = best.total / best.pugixml;
    kelvo::output::printf("%9d %8.1f %14.2f %14.2f %14.2f %14.2f %7.2f\n", entries,
                          static_cast<double>(text.size()) / 1e6, best.pugixml, best.reader, best.table, best.total,
                          ratio);
    ok = ok && ratio <= 2.0 && (entries < 1000000 || best.total < 1000.0);
  }
  kelvo::output::printf("%s: total/pugixml at most 2, 1M entries under 1 s\n", ok ? "target met" : "TARGET MISSED");
  kelvo::output::flush();
  return ok ? 0 : 1;
}
