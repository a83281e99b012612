// The presentation duration reader: any attribute text gives a duration that is not
// negative, or the reader's one message for a malformed value.
#include <pugixml.hpp>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "check.hpp"
#include "representation.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string value(reinterpret_cast<const char*>(data), size);
  if (value.find('\0') != std::string::npos) return 0;  // not an attribute text
  pugi::xml_document document;
  pugi::xml_node mpd = document.append_child("MPD");
  mpd.append_attribute("mediaPresentationDuration").set_value(value.c_str());
  try {
    const double seconds = kelvo::representation::media_presentation_duration_from_mpd(mpd);
    if (!(seconds >= 0.0)) kelvo::fuzz::finding("a negative or NaN duration");
    for (std::int64_t segment : {INT64_MIN, std::int64_t{-1}, std::int64_t{0}, std::int64_t{1}, std::int64_t{7}}) {
      const std::int64_t count = kelvo::representation::get_last_segment_index(mpd, segment, std::nullopt);
      if (segment == 0 && count != 0) kelvo::fuzz::finding("a count for segment duration 0");
    }
  } catch (const kelvo::failure& f) {
    if (std::strcmp(f.what(), "Incorrect mediaPresentationDuration attribute") != 0) {
      kelvo::fuzz::finding(f.what());
    }
  }
  return 0;
}
