#include "representation.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "output.hpp"

namespace kelvo::representation {
namespace {

// The link, or the failure's message.
std::string link_or_failure(const media& m, std::int64_t n, const std::string& codecs) {
  // Turning the exception into text lets one EXPECT_EQ cover both outcomes, and the prefix keeps a
  // message from passing for a link. An exception of another type is not caught here and fails the
  // test.
  try {
    return link_of_media(m, n, codecs);
  } catch (const failure& e) {
    return std::string("failure: ") + e.what();
  }
}

TEST(LinkOfMedia, Cases) {
  // Segment numbers count from 1 into this list: 1 gives "a.m4s", 3 gives "c.webm", while 0 and 4
  // are refused. The mixed extensions show that a list entry is not checked against the codecs.
  const media list = segment_urls{{"a.m4s", "http://other/b.m4s", "c.webm"}};
  // For templates, codecs starting with "avc" or "hev" here require the ending "$Number$.m4s"; the
  // other codecs in the table, the empty one included, require "$Number$.webm". That ending is
  // swapped for the number and the extension, so "a$Number$/b$Number$.m4s" with 5 becomes
  // "a$Number$/b5.m4s" and the earlier identifier stays as text.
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
    // The cases share one EXPECT_EQ, so the trace is what tells which of them failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(link_or_failure(c.m, c.n, c.codecs), c.link);
  }
}

TEST(SegmentUrl, AbsoluteTailsStandAndRelativeOnesFollowTheBase) {
  const std::string base = "http://origin:8080/video/";
  struct {
    const char* tail;
    std::string url;
  } cases[] = {
      {"http://cdn/a/1.m4s", "http://cdn/a/1.m4s"},
      {"https://cdn/a/1.m4s", "https://cdn/a/1.m4s"},
      {"HTTPS://CDN/a/1.m4s", "HTTPS://CDN/a/1.m4s"},
      {"Http://cdn/1.m4s", "Http://cdn/1.m4s"},
      {"seg-1.m4s", base + "seg-1.m4s"},
      {"rep1/seg-1.m4s", base + "rep1/seg-1.m4s"},
      {"/root/seg-1.m4s", base + "/root/seg-1.m4s"},
      {"//cdn/seg-1.m4s", base + "//cdn/seg-1.m4s"},
      {"http:/cdn/1.m4s", base + "http:/cdn/1.m4s"},
      {" http://cdn/1.m4s", base + " http://cdn/1.m4s"},
      {"http://", "http://"},
      {"http:", base + "http:"},
      {"", base},
      // Any scheme makes an absolute URL; the request refuses those it does not speak.
      {"httpx://cdn/1.m4s", "httpx://cdn/1.m4s"},
      {"ftp://cdn/1.m4s", "ftp://cdn/1.m4s"},
      {"FTP://cdn/1.m4s", "FTP://cdn/1.m4s"},
      {"file:///srv/1.m4s", "file:///srv/1.m4s"},
      // Except a Unix-domain socket, which only the command line may name.
      {"httpunix://%2Ftmp%2Fs/1.m4s",
       "failure: The URL httpunix://%2Ftmp%2Fs/1.m4s has the scheme httpunix, which is not http or https"},
      {"HttpUnix://%2Ftmp%2Fs/1.m4s",
       "failure: The URL HttpUnix://%2Ftmp%2Fs/1.m4s has the scheme HttpUnix, which is not http or https"},
      {"svn+ssh://cdn/1.m4s", "svn+ssh://cdn/1.m4s"},
      {"a.b-c+9://cdn/1.m4s", "a.b-c+9://cdn/1.m4s"},
      {"x://", "x://"},
      // Not a scheme: it starts with no letter, holds another character, or is empty.
      {"1ftp://cdn/1.m4s", base + "1ftp://cdn/1.m4s"},
      {"+ftp://cdn/1.m4s", base + "+ftp://cdn/1.m4s"},
      {"://cdn/1.m4s", base + "://cdn/1.m4s"},
      {"ft_p://cdn/1.m4s", base + "ft_p://cdn/1.m4s"},
      {"ft p://cdn/1.m4s", base + "ft p://cdn/1.m4s"},
      {"rep1/ftp://cdn/1.m4s", base + "rep1/ftp://cdn/1.m4s"},
      {"seg:1.m4s", base + "seg:1.m4s"},
      {"ftp:/cdn/1.m4s", base + "ftp:/cdn/1.m4s"},
      {"\xc3\xa9://cdn/1.m4s", base + "\xc3\xa9://cdn/1.m4s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail);
    try {
      EXPECT_EQ(segment_url(base, c.tail), c.url);
    } catch (const failure& e) {
      EXPECT_EQ(std::string("failure: ") + e.what(), c.url);
    }
  }
}

// Level 1 of an MPD whose AdaptationSet gives this BaseURL, with the template s$Number$.m4s.
representation level_under_base_url(const std::string& base_url) {
  detail::reset_state_for_tests();
  output::capture quiet;
  const mpd_tree tree = parse_mpd(
      R"(<MPD mediaPresentationDuration="PT4S"><Period><AdaptationSet><BaseURL>)" + base_url + "</BaseURL>" +
      R"(<Representation width="1" height="1" bandwidth="1" codecs="avc1" frameRate="1">)"
      R"(<SegmentTemplate timescale="1" duration="2" startNumber="1" media="s$Number$.m4s"/>)"
      R"(</Representation></AdaptationSet></Period></MPD>)");
  const repr_table table = repr_table_from_mpd(tree.root, "none", 2160);
  detail::reset_state_for_tests();
  return table.at(1);
}

// The URL of a segment from the table's media, as the download loop and the HEAD collection
// form it: a list entry or a template whose BaseURL is absolute is taken as it stands,
// whatever its scheme.
TEST(SegmentUrl, FromTheLevelTable) {
  const std::string base = "http://origin/dir/";
  const media list = segment_urls{"https://cdn/x/1.m4s", "2.m4s", "file:///srv/3.m4s", "ftp://cdn/4.m4s"};
  const char* expected[] = {"https://cdn/x/1.m4s", "http://origin/dir/2.m4s", "file:///srv/3.m4s", "ftp://cdn/4.m4s"};
  for (std::int64_t n = 1; n <= 4; ++n) {
    EXPECT_EQ(segment_url(base, link_of_media(list, n, "avc1")), expected[n - 1]);
  }

  for (const std::string base_url : {"http://cdn/v/", "ftp://cdn/v/", "file:///srv/v/"}) {
    const representation level = level_under_base_url(base_url);
    EXPECT_EQ(segment_url(base, link_of_media(level.media, 2, level.codecs)), base_url + "s2.m4s");
  }
}

}  // namespace
}  // namespace kelvo::representation
