// URL text: parsing a text into a URI and showing one with its password masked.
#include <boost/url/parse.hpp>
#include <cctype>
#include <cstring>

#include "http/client.hpp"

namespace kelvo::client {
namespace {

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Where the authority of a URL text ends ("//" at its start or after the scheme), or 0.
std::pair<std::size_t, std::size_t> authority_span(std::string_view text) {
  std::size_t start = 0;
  const auto colon = text.find(':');
  const auto delim = text.find_first_of("/?#");
  if (colon != std::string_view::npos && (delim == std::string_view::npos || colon < delim)) {
    start = colon + 1;
  }
  if (text.substr(start, 2) != "//") return {0, 0};
  start += 2;
  const auto end = text.find_first_of("/?#", start);
  return {start, end == std::string_view::npos ? text.size() : end};
}

}  // namespace

std::string masked_url(std::string_view text) {
  const auto [start, end] = authority_span(text);
  const auto authority = text.substr(start, end - start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  const auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, start + colon + 1)) + std::string(net::password_mask) +
         std::string(text.substr(start + at));
}

urls::url parse_url(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  const auto [auth_start, auth_end] = authority_span(text);
  std::string fixed;
  fixed.reserve(text.size());
  bool in_fragment = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool in_authority = i >= auth_start && i < auth_end;
    bool escape = c <= 0x20 || c >= 0x7f || std::strchr("\"<>\\^`{|}", c) != nullptr;
    if (c == '%') escape = !(i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2]));
    if ((c == '[' || c == ']') && !in_authority) escape = true;
    if (c == '#') {
      escape = in_fragment;
      in_fragment = true;
    }
    if (escape) {
      fixed += '%';
      fixed += hex[c >> 4];
      fixed += hex[c & 15];
    } else {
      fixed += static_cast<char>(c);
    }
  }
  auto parsed = urls::parse_uri_reference(fixed);
  if (!parsed) throw failure("Invalid URI " + masked_url(text) + ": " + parsed.error().message());
  // The parser takes "h:8x/" for port 8 and path "x/"; after an authority a path starts with '/'.
  const auto path = parsed->encoded_path();
  if (parsed->has_authority() && !path.empty() && path.front() != '/') {
    throw failure("Invalid URI " + masked_url(text) + ": bad port");
  }
  return urls::url(*parsed);
}

}  // namespace kelvo::client
