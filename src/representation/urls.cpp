// Segment URLs from a representation's media, and the codec families that shape them.
#include "representation.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/url/grammar/alnum_chars.hpp>
#include <boost/url/grammar/alpha_chars.hpp>
#include <boost/url/grammar/charset.hpp>
#include <boost/url/grammar/lut_chars.hpp>

#include <string>

namespace kelvo::representation {

namespace beast = boost::beast;

const codec_family* codec_family_of(std::string_view codecs) noexcept {
  for (const codec_family& family : codec_families) {
    if (codecs.starts_with(family.prefix)) return &family;
  }
  return nullptr;
}

std::string mpd_folder(std::string_view link_to_mpd, std::string_view missing) {
  const std::size_t slash = link_to_mpd.rfind('/');
  if (slash == std::string_view::npos) throw failure(std::string(missing) + client::masked_url(link_to_mpd));
  return std::string(link_to_mpd.substr(0, slash + 1));
}

std::string link_of_media(const media& m, std::int64_t n, std::string_view codecs) {
  if (const auto* t = std::get_if<template_media>(&m)) {
    const codec_family* family = codec_family_of(codecs);
    const bool m4s = family != nullptr && family->m4s;
    const std::string_view extension = m4s ? ".m4s" : ".webm";
    const std::string ending = "$Number$" + std::string(extension);
    if (!t->text.ends_with(ending)) {
      throw failure("Segment template \"" + t->text + "\" does not end with \"" + ending + "\"");
    }
    std::string link(t->text, 0, t->text.size() - ending.size());
    link += std::to_string(n);
    link += extension;
    return link;
  }
  const segment_urls& urls = std::get<segment_urls>(m);
  if (n < 1 || static_cast<std::uint64_t>(n) > urls.size()) {
    throw failure("No SegmentURL for segment " + std::to_string(n) + ": the SegmentList holds " +
                  std::to_string(urls.size()) + " entries");
  }
  return std::string(urls[static_cast<std::size_t>(n - 1)]);
}

namespace {

namespace grammar = boost::urls::grammar;

// Begins with a URI scheme (a letter, then letters, digits, "+", "-" or ".") and "://".
bool is_absolute(std::string_view text) {
  static constexpr grammar::lut_chars scheme_chars = grammar::lut_chars(grammar::alnum_chars) + "+-.";
  if (text.empty() || !grammar::alpha_chars(text.front())) return false;
  const char* scheme_end = grammar::find_if_not(text.data() + 1, text.data() + text.size(), scheme_chars);
  return text.substr(static_cast<std::size_t>(scheme_end - text.data())).starts_with("://");
}

}  // namespace

std::string segment_url(std::string_view base, std::string_view tail) {
  if (is_absolute(tail)) {
    // A Unix-domain socket is the user's to name on the command line: a URL of the MPD must
    // not make the client open a local socket of its choosing.
    const std::string_view scheme = tail.substr(0, tail.find(':'));
    if (beast::iequals(scheme, "httpunix")) {
      throw failure("The URL " + client::masked_url(tail) + " has the scheme " + std::string(scheme) +
                    ", which is not http or https");
    }
    return std::string(tail);
  }
  std::string url(base);
  url += tail;
  return url;
}

}  // namespace kelvo::representation
