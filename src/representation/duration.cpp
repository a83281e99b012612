// The presentation duration of the MPD and the number of segments to request.
#include "representation.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <initializer_list>

#include "numeric.hpp"

namespace kelvo::representation {
namespace {

constexpr const char* not_found_message = "mediaPresentationDuration attribute was not found";
constexpr const char* incorrect_message = "Incorrect mediaPresentationDuration attribute";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal digits with an optional fractional part ("12", "0.5"; not "1." or ".5") starting
// at `pos`, which moves past them. nullopt when no number starts there.
std::optional<double> decimal_number(std::string_view text, std::size_t& pos) {
  const std::size_t start = pos;
  auto digits = [&] {
    const std::size_t from = pos;
    while (pos < text.size() && is_digit(text[pos])) ++pos;
    return pos > from;
  };
  if (!digits()) return std::nullopt;
  const std::size_t integer_end = pos;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    if (!digits()) return std::nullopt;
  }
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data() + start, text.data() + pos, value, std::chars_format::fixed);
  if (ec == std::errc::result_out_of_range) {
    // Too large for a double (infinity), or too small (zero).
    const bool nonzero_integer = text.substr(start, integer_end - start).find_first_not_of('0') != std::string_view::npos;
    return nonzero_integer ? HUGE_VAL : 0.0;
  }
  if (ec != std::errc{} || end != text.data() + pos) return std::nullopt;
  return value;
}

struct designator {
  char letter;
  std::initializer_list<double> factors;  // applied left to right
};

constexpr designator date_designators[] = {
    {'Y', {365, 24, 60, 60}},
    {'M', {30, 24, 60, 60}},
    {'D', {24, 60, 60}},
};
constexpr designator time_designators[] = {
    {'H', {60, 60}},
    {'M', {60}},
    {'S', {}},
};

// P[nY][nM][nD][T[nH][nM][nS]] in seconds; nullopt when the text has another form.
std::optional<double> iso8601_seconds(std::string_view text) {
  if (text.empty() || text[0] != 'P') return std::nullopt;
  std::size_t pos = 1;
  double total = 0;
  int components = 0;

  // Components of one section, designators in their order, until `stop` or the end.
  auto section = [&](const auto& designators, char stop) -> bool {
    std::size_t next = 0;  // the first designator still allowed
    while (pos < text.size() && text[pos] != stop) {
      std::optional<double> number = decimal_number(text, pos);
      if (!number || pos >= text.size()) return false;
      const char letter = text[pos++];
      std::size_t i = next;
      while (i < std::size(designators) && designators[i].letter != letter) ++i;
      if (i == std::size(designators)) return false;
      next = i + 1;
      double seconds = *number;
      for (double factor : designators[i].factors) seconds *= factor;
      total += seconds;
      ++components;
    }
    return true;
  };

  if (!section(date_designators, 'T')) return std::nullopt;
  if (pos < text.size()) {  // at the 'T'
    ++pos;
    const int date_components = components;
    if (!section(time_designators, '\0') || components == date_components) return std::nullopt;
  }
  if (components == 0) return std::nullopt;
  return total;
}

}  // namespace

double media_presentation_duration_from_mpd(pugi::xml_node mpd) {
  const pugi::xml_attribute attribute = mpd.attribute("mediaPresentationDuration");
  if (std::strcmp(mpd.name(), "MPD") != 0 || !attribute) throw failure(not_found_message);
  const std::string_view value = attribute.value();
  std::optional<double> seconds = iso8601_seconds(value);
  if (!seconds) throw failure(incorrect_message);
  // A component, a product or the sum beyond the double range is infinite: no segment count
  // can come from it.
  if (!std::isfinite(*seconds)) {
    // A long value keeps its start and its end (with the last designator) around "...".
    std::string shown(value);
    if (shown.size() > 40) shown = std::string(value.substr(0, 30)) + "..." + std::string(value.substr(value.size() - 10));
    throw failure("mediaPresentationDuration " + shown + " is out of range");
  }
  return *seconds;
}

std::int64_t get_last_segment_index(pugi::xml_node mpd, std::int64_t segment_duration,
                                    std::optional<std::int64_t> cap) {
  const double duration = media_presentation_duration_from_mpd(mpd);
  const double quotient = duration / static_cast<double>(segment_duration);
  const std::int64_t count = to_int(std::ceil(quotient));
  return cap ? std::min(*cap, count) : count;
}

}  // namespace kelvo::representation
