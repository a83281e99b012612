#include "representation.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace kelvo::representation {
namespace {

// The link, or the failure's message.
std::string link_or_failure(const media& m, std::int64_t n, const std::string& codecs) {
  try {
    return link_of_media(m, n, codecs);
  } catch (const failure& e) {
    return std::string("failure: ") + e.what();
  }
}

TEST(LinkOfMedia, Cases) {
  const media list = segment_urls{{"a.m4s", "http://other/b.m4s", "c.webm"}};
  struct {
    const char* name;
    media m;
    std::int64_t n;
    std::string codecs;
    std::string link;
  } cases[] = {
      {"m4s kind (avc)", template_media{"video/seg-$Number$.m4s"}, 7, "avc1.64001f", "video/seg-7.m4s"},
      {"m4s kind (hev)", template_media{"seg$Number$.m4s"}, 120, "hev1.1.6.L93.B0", "seg120.m4s"},
      {"webm kind", template_media{"chunk-$Number$.webm"}, 12, "vp09.00.10.08", "chunk-12.webm"},
      {"hvc1 is of the webm kind", template_media{"s$Number$.webm"}, 3, "hvc1.1.6.L93.B0", "s3.webm"},
      {"hvc1 with an m4s template", template_media{"s$Number$.m4s"}, 3, "hvc1.1.6.L93.B0",
       "failure: Segment template \"s$Number$.m4s\" does not end with \"$Number$.webm\""},
      {"empty codecs is of the webm kind", template_media{"$Number$.webm"}, 1, "", "1.webm"},
      {"two-character codecs is of the webm kind", template_media{"$Number$.m4s"}, 1, "av",
       "failure: Segment template \"$Number$.m4s\" does not end with \"$Number$.webm\""},
      {"the kind is case-sensitive", template_media{"$Number$.m4s"}, 1, "AVC1",
       "failure: Segment template \"$Number$.m4s\" does not end with \"$Number$.webm\""},
      {"only the final $Number$ is replaced", template_media{"a$Number$/b$Number$.m4s"}, 5, "avc1",
       "a$Number$/b5.m4s"},
      {"a template that is only the ending", template_media{"$Number$.m4s"}, 1, "avc1", "1.m4s"},
      {"an absolute template is kept whole", template_media{"http://cdn/v/$Number$.m4s"}, 2, "avc1",
       "http://cdn/v/2.m4s"},
      {"a formatted identifier", template_media{"seg$Number%05d$.m4s"}, 1, "avc1",
       "failure: Segment template \"seg$Number%05d$.m4s\" does not end with \"$Number$.m4s\""},
      {"a $Time$ identifier", template_media{"seg$Time$.m4s"}, 1, "avc1",
       "failure: Segment template \"seg$Time$.m4s\" does not end with \"$Number$.m4s\""},
      {"another extension", template_media{"seg$Number$.mp4"}, 1, "avc1",
       "failure: Segment template \"seg$Number$.mp4\" does not end with \"$Number$.m4s\""},
      {"the empty template", template_media{""}, 1, "avc1",
       "failure: Segment template \"\" does not end with \"$Number$.m4s\""},
      {"a large number", template_media{"$Number$.m4s"}, std::numeric_limits<std::int64_t>::max(), "avc1",
       "9223372036854775807.m4s"},
      {"list entry 1", list, 1, "avc1", "a.m4s"},
      {"list entries are taken as stored, whatever the codecs", list, 2, "", "http://other/b.m4s"},
      {"the last list entry", list, 3, "avc1", "c.webm"},
      {"past the end of the list", list, 4, "avc1", "failure: No SegmentURL for segment 4: the SegmentList holds 3 entries"},
      {"segment 0 of a list", list, 0, "avc1", "failure: No SegmentURL for segment 0: the SegmentList holds 3 entries"},
      {"the smallest number", list, std::numeric_limits<std::int64_t>::min(), "avc1",
       "failure: No SegmentURL for segment -9223372036854775808: the SegmentList holds 3 entries"},
      {"an empty list", segment_urls{}, 1, "avc1", "failure: No SegmentURL for segment 1: the SegmentList holds 0 entries"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(link_or_failure(c.m, c.n, c.codecs), c.link);
  }
}

}  // namespace
}  // namespace kelvo::representation
