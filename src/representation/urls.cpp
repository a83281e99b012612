// Segment URLs from a representation's media.
#include "representation.hpp"

#include <string>

namespace kelvo::representation {

// Only the tail of a template is replaced, and it must match the extension that codecs selects:
// with codecs "avc1" and n = 7, "video$Number$.m4s" gives "video7.m4s", while "video$Number$.webm"
// fails.
std::string link_of_media(const media& m, std::int64_t n, std::string_view codecs) {
  if (const auto* t = std::get_if<template_media>(&m)) {
    const bool m4s = codecs.starts_with("avc") || codecs.starts_with("hev");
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
  // n = 0 needs the first test: it would pass the size comparison, and n - 1 would then become a
  // huge index.
  if (n < 1 || static_cast<std::uint64_t>(n) > urls.size()) {
    throw failure("No SegmentURL for segment " + std::to_string(n) + ": the SegmentList holds " +
                  std::to_string(urls.size()) + " entries");
  }
  return std::string(urls[static_cast<std::size_t>(n - 1)]);
}

namespace {
// Only text is lowered, and only A to Z, so prefix must be given in lower case.
bool starts_with_no_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
    if (c != prefix[i]) return false;
  }
  return true;
}
}  // namespace

// An absolute tail drops base. Otherwise the two are joined as they are, with no slash added:
// "a/b" and "c" give "a/bc".
std::string segment_url(std::string_view base, std::string_view tail) {
  if (starts_with_no_case(tail, "http://") || starts_with_no_case(tail, "https://")) return std::string(tail);
  std::string url(base);
  url += tail;
  return url;
}

}  // namespace kelvo::representation
