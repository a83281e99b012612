// The presentation duration reader: any attribute text gives a finite duration that is not
// negative, the reader's message for a malformed value, or the out-of-range failure. The
// segment count of an accepted duration is its quotient rounded up, never negative, and the
// cap holds.
// The input's leading number (digits with an optional fraction) also goes into forms
// whose value is known: "PT<n>S" must read as n seconds and "P<n>D" as n days.
#include <pugixml.hpp>

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "numeric.hpp"
#include "representation.hpp"

namespace rep = kelvo::representation;

namespace {

constexpr const char* incorrect = "Incorrect mediaPresentationDuration attribute";

constexpr std::string_view out_of_range_start = "mediaPresentationDuration ";
constexpr std::string_view out_of_range_end = " is out of range";

enum class rejection { none, incorrect, out_of_range };

// The duration of an MPD root carrying this attribute text, or nullopt for the reader's two
// messages (which one in `why`); any other failure is a finding.
std::optional<double> read(const std::string& value, pugi::xml_document& document, rejection& why) {
  document.reset();
  pugi::xml_node mpd = document.append_child("MPD");
  mpd.append_attribute("mediaPresentationDuration").set_value(value.c_str());
  why = rejection::none;
  try {
    return rep::media_presentation_duration_from_mpd(mpd);
  } catch (const kelvo::failure& f) {
    const std::string_view text = f.what();
    if (text == incorrect) {
      why = rejection::incorrect;
    } else if (text.starts_with(out_of_range_start) && text.ends_with(out_of_range_end)) {
      why = rejection::out_of_range;
    } else {
      kelvo::fuzz::finding(f.what());
    }
    return std::nullopt;
  }
}

// The longest leading "digits[.digits]" of the text, "" when it does not start with a digit.
std::string leading_number(const std::string& text) {
  std::size_t n = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
  if (n == 0) return {};
  std::size_t with_fraction = n;
  if (with_fraction < text.size() && text[with_fraction] == '.') {
    ++with_fraction;
    std::size_t digits = with_fraction;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits > with_fraction) n = digits;
  }
  return text.substr(0, n);
}

void check_known_forms(const std::string& number, pugi::xml_document& document) {
  if (number.empty()) return;
  double value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value,
                                         std::chars_format::fixed);
  if (ec != std::errc{} || end != number.data() + number.size()) return;  // out of range: left to the raw check
  rejection why = rejection::none;
  const std::optional<double> seconds = read("PT" + number + "S", document, why);
  if (!seconds || *seconds != value) kelvo::fuzz::finding("PT<n>S does not read as n seconds");
  const double expected_days = value * 24 * 60 * 60;
  const std::optional<double> days = read("P" + number + "D", document, why);
  if (std::isfinite(expected_days) ? !days || *days != expected_days : why != rejection::out_of_range) {
    kelvo::fuzz::finding("P<n>D does not read as n days");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string value(reinterpret_cast<const char*>(data), size);
  if (value.find('\0') != std::string::npos) return 0;  // not an attribute text
  pugi::xml_document document;
  check_known_forms(leading_number(value), document);

  rejection why = rejection::none;
  const std::optional<double> seconds = read(value, document, why);
  if (!seconds) return 0;
  if (!(*seconds >= 0.0)) kelvo::fuzz::finding("a negative or NaN duration");
  if (!std::isfinite(*seconds)) kelvo::fuzz::finding("an infinite duration");
  const pugi::xml_node mpd = document.child("MPD");
  kelvo::fuzz::expect_only_failures([&] {
    for (std::int64_t segment : {INT64_MIN, std::int64_t{-1}, std::int64_t{0}, std::int64_t{1}, std::int64_t{7}}) {
      const std::int64_t count = rep::get_last_segment_index(mpd, segment, std::nullopt);
      if (segment == 0 && count != 0) kelvo::fuzz::finding("a count for segment duration 0");
      if (segment > 0) {
        if (count < 0) kelvo::fuzz::finding("a negative segment count");
        if (count != kelvo::to_int(std::ceil(*seconds / static_cast<double>(segment)))) {
          kelvo::fuzz::finding("a count that is not the quotient rounded up");
        }
        if (rep::get_last_segment_index(mpd, segment, 3) != std::min<std::int64_t>(3, count)) {
          kelvo::fuzz::finding("the cap is not applied");
        }
      }
    }
  });
  return 0;
}
