// Stream description: the MPD's level table, the segment count, segment URLs, segment
// sizes and the segment-list file.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace kelvo::representation {

// Segment URLs from a SegmentTemplate: the BaseURL text current when the Representation
// was read, followed by the template's "media" attribute.
struct template_media {
  std::string text;
  bool operator==(const template_media&) const = default;
};

// Segment URLs from a SegmentList: the SegmentURL "media" values in document order.
struct segment_urls {
  std::vector<std::string> urls;
  bool operator==(const segment_urls&) const = default;
};

using media = std::variant<template_media, segment_urls>;

// One accepted MPD Representation.
struct representation {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t bandwidth = 0;  // bit/s
  kelvo::representation::media media;
  std::string codecs;
  std::int64_t start_number = 1;
  std::int64_t segment_duration = 0;  // whole seconds
  std::int64_t frame_rate = 0;
  bool operator==(const representation&) const = default;
};

// Level (1..N, ascending bandwidth) to representation; iterates in ascending key order.
using repr_table = std::map<std::int64_t, representation>;

// Level to that level's segment sizes in bytes, segment 1 first.
using chunk_sizes_per_repr = std::map<std::int64_t, std::vector<std::int64_t>>;

// Average segment size in bytes of each level, level 1 first.
using average_chunk_size_per_repr = std::vector<std::int64_t>;

}  // namespace kelvo::representation
