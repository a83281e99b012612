#include "representation.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "output.hpp"

namespace kelvo::representation {

// Readable table differences in failure messages.
void PrintTo(const representation& r, std::ostream* os) {
  *os << "{" << r.width << "x" << r.height << " bw " << r.bandwidth << " ";
  // The media is either a template or a list of URLs, and the two are printed apart so that an
  // empty template and an empty list can be told from each other in a failure message.
  if (const auto* t = std::get_if<template_media>(&r.media)) {
    *os << "template \"" << t->text << "\"";
  } else {
    *os << "urls [";
    const segment_urls& urls = std::get<segment_urls>(r.media);
    for (std::size_t i = 0; i < urls.size(); ++i) *os << " \"" << urls[i] << "\"";
    *os << " ]";
  }
  *os << " codecs \"" << r.codecs << "\" start " << r.start_number << " sd " << r.segment_duration << " fr "
      << r.frame_rate << "}";
}

namespace {

const std::string full_hd_warning =
    "WARNING: this stream contains resolutions greater than full HD (1920x1080) which are not supported by "
    "the ITU P.1203 standard\n";

// The numbers come in as text because the warning rounds the rate to two decimals of a million:
// 1234567 prints as 1.23 and 100 as 0.00. Passing the text keeps that rounding out of the helper.
std::string height_warning(const std::string& size, const std::string& rate, const std::string& max) {
  return "WARNING: WidthxHeigth (" + size + ") of clip @ rate " + rate +
         "Mbps - is greater than defined max_rep height " + max + "\n";
}

// An MPD whose one Period holds `period_body`.
std::string mpd(const std::string& period_body) {
  // The body is pasted in without escaping. The table does not depend on the duration attribute:
  // several cases below write a root without it.
  return R"(<MPD mediaPresentationDuration="PT10M"><Period>)" + period_body + "</Period></MPD>";
}

// The order inside the body matters, since a BaseURL applies to the Representations that follow
// it.
std::string adaptation_set(const std::string& body) { return "<AdaptationSet>" + body + "</AdaptationSet>"; }

// A Representation with the given attributes; its first child is a SegmentTemplate of
// 4-second segments unless other children are given.
std::string rep(const std::string& attributes, const std::string& children =
                                                   R"(<SegmentTemplate timescale="1000" duration="4000" )"
                                                   R"(startNumber="1" media="seg$Number$.m4s"/>)") {
  // With empty children the element has no child at all, which is the condition for the format
  // failure "hd"; a lone text is enough to avoid it.
  return "<Representation " + attributes + ">" + children + "</Representation>";
}

std::string video(std::int64_t width, std::int64_t height, std::int64_t bandwidth,
                  const std::string& codecs = "avc1.64001f", const std::string& media = "seg$Number$.m4s") {
  // The fixed values 4000 / 1000 = 4 s, start number 1 and frame rate 25 are the 1, 4, 25 that
  // video_record expects; a change here needs the same change there.
  return rep("width=\"" + std::to_string(width) + "\" height=\"" + std::to_string(height) + "\" bandwidth=\"" +
                 std::to_string(bandwidth) + "\" codecs=\"" + codecs + "\" frameRate=\"25\"",
             R"(<SegmentTemplate timescale="1000" duration="4000" startNumber="1" media=")" + media + R"("/>)");
}

// The record that video() reads with the BaseURL text `base` current.
representation video_record(std::int64_t width, std::int64_t height, std::int64_t bandwidth,
                            const std::string& codecs = "avc1.64001f", const std::string& base = "",
                            const std::string& media = "seg$Number$.m4s") {
  // Base and media are joined without a separator, so "v/" gives "v/seg$Number$.m4s" and a base
  // needs its own slash.
  return representation{width, height, bandwidth, template_media{base + media}, codecs, 1, 4, 25};
}

// Holds what one call produced, so that a case can check the printed text and the failure
// together. After a failure the table stays empty, because the assignment in build is not reached.
struct outcome {
  repr_table table;
  std::string failure_kind;  // empty on success
  std::string message;
  std::string printed;
};

// The default "none" sets no codec filter, and 2160 is the greatest height accepted unless a case
// says otherwise.
outcome build(const std::string& text, std::string_view codec = "none", std::int64_t max_height = 2160) {
  // Parsed outside the try block, so malformed XML escapes as xml_parse_error instead of turning
  // into an outcome.
  const mpd_tree tree = parse_mpd(text);
  outcome result;
  output::capture capture;
  // The handlers go from special to general. One for plain failure placed first would also take
  // the kinds derived from it, and the case tables could not tell them apart.
  try {
    result.table = repr_table_from_mpd(tree.root, codec, max_height);
  } catch (const format_failure& e) {
    result.failure_kind = "format";
    result.message = e.what();
  } catch (const missing_attribute& e) {
    result.failure_kind = "missing";
    result.message = e.what();
  } catch (const structure_failure& e) {
    result.failure_kind = "structure";
    result.message = e.what();
  } catch (const failure& e) {
    // Failures without a kind of their own land here: a quotient that overflows, a SegmentList
    // timescale that is not positive, an unrecognised codec.
    result.failure_kind = "other";
    result.message = e.what();
  }
  // Read after the handlers, so warnings printed before a failure are kept.
  result.printed = capture.text();
  return result;
}

class LevelTable : public ::testing::Test {
 protected:
  // Without a reset, the outcome would depend on which tests ran before, through a BaseURL left
  // current or a full-HD warning already given.
  void SetUp() override { detail::reset_state_for_tests(); }
};

// Width, height, bandwidth and codecs are read before a Representation is rejected for its height;
// after that its frame rate may be unreadable or its children absent. An accepted one takes its
// start number from a SegmentTemplate that is its first child, while the last SegmentTemplate or
// SegmentList child decides the media. In the row that mixes both, 10 / 2 gives 5 s from the
// first-child template, and the later list supplies just its URL; the list's own 7 is not used.
TEST_F(LevelTable, Cases) {
  const std::string a = "avc1.64001f";
  // Fields left out of a row keep these defaults, which describe a success with an empty table and
  // no output. Designated initialisers must follow the order of declaration, so moving a field
  // here can break the rows.
  struct {
    const char* name;
    // A BaseURL becomes the prefix for templates after it, and a rejection puts back the one
    // before. In the row with A/ and B/, the first rejection returns to A/ and the second leaves
    // it there, so the accepted template is A/seg$Number$.m4s. In the row with the single http
    // BaseURL there was nothing before it, so the third Representation gets no prefix.
    std::string mpd;
    // For h264 and av1 the filter looks at the third character: hvc1 has a c there and passes as
    // h264, hev1 has a v and does not. av01 has a 0 there and is refused for av1. Strings too
    // short for the test, such as av or the empty one, are refused as well.
    const char* codec = "none";
    // The limit itself is allowed: with 720, height 720 passes and 721 is warned about and left
    // out. The comparison and the warning work on 64-bit values.
    std::int64_t max_height = 2160;
    // Levels count from 1 by rising bandwidth, across adaptation sets. For 500000, 300000, 500000
    // the middle one gets level 1, the last level 2 and the first level 3.
    repr_table table = {};
    // Here format means a number that does not parse or an accepted Representation without a
    // child, missing an absent attribute, structure a text directly in a Period, and other a
    // failure without its own kind.
    const char* failure_kind = "";
    const char* message = "";
    // A height warning is expected even in a row that fails, because it is printed before codecs
    // is read.
    std::string printed = "";
  } cases[] = {
      {.name = "the last Period wins",
       .mpd = R"(<MPD><Period>)" + adaptation_set(video(640, 360, 100)) + "</Period><Period>" +
              adaptation_set(video(1280, 720, 200)) + "</Period></MPD>",
       .table = {{1, video_record(1280, 720, 200)}}},
      {.name = "no Period gives the empty table",
       .mpd = "<MPD>" + adaptation_set(video(640, 360, 100)) + "</MPD>"},
      {.name = "the root's name and its text children play no part",
       .mpd = "<Other>words<Period>" + adaptation_set(video(640, 360, 100)) + "</Period>more</Other>",
       .table = {{1, video_record(640, 360, 100)}}},
      {.name = "element names are case-sensitive",
       .mpd = "<MPD><period>" + adaptation_set(video(640, 360, 100)) + "</period><Period><AdaptationSet>" +
              R"(<representation width="1" height="1" bandwidth="1" codecs="avc1" frameRate="1"/>)" +
              "</AdaptationSet></Period></MPD>"},
      {.name = "a text child of the Period fails before any Representation is read",
       .mpd = mpd(adaptation_set(rep(R"(height="1")")) + "stray text"),
       .failure_kind = "structure",
       .message = "Unexpected text directly inside the Period element of the MPD"},
      {.name = "BaseURL, accepted, rejected, accepted: the rejection restores the previous BaseURL",
       .mpd = mpd(adaptation_set("<BaseURL>http://cdn/b/</BaseURL>" + video(640, 360, 100, a, "one$Number$.m4s") +
                                 video(1920, 1440, 900) + video(1280, 720, 300, a, "three$Number$.m4s"))),
       .max_height = 1080,
       .table = {{1, video_record(640, 360, 100, a, "http://cdn/b/", "one$Number$.m4s")},
                 {2, video_record(1280, 720, 300, a, "", "three$Number$.m4s")}},
       .printed = height_warning("1920x1440", "0.00", "1080")},
      {.name = "an adaptation set without BaseURL keeps the BaseURL of the one before",
       .mpd = mpd(adaptation_set("<BaseURL>v/</BaseURL>" + video(640, 360, 100)) +
                  adaptation_set(video(1280, 720, 200))),
       .table = {{1, video_record(640, 360, 100, a, "v/")}, {2, video_record(1280, 720, 200, a, "v/")}}},
      {.name = "rejections restore the BaseURL before the last one, and it stays",
       .mpd = mpd(adaptation_set("<BaseURL>A/</BaseURL><BaseURL>B/</BaseURL>" + video(640, 360, 100, "vp09") +
                                 video(640, 360, 110, "vp09") + video(640, 360, 120))),
       .codec = "h264",
       .table = {{1, video_record(640, 360, 120, a, "A/")}}},
      {.name = "BaseURL elements that are not one text are ignored; CDATA is text",
       .mpd = mpd(adaptation_set("<BaseURL>x/</BaseURL><BaseURL></BaseURL><BaseURL>  </BaseURL>"
                                 "<BaseURL><b>e/</b></BaseURL><BaseURL>t/<b/></BaseURL>"
                                 "<BaseURL>a/<!-- a comment parts two texts -->b/</BaseURL>" +
                                 video(640, 360, 100) + "<BaseURL><![CDATA[c&d/]]></BaseURL>" +
                                 video(640, 360, 200))),
       .table = {{1, video_record(640, 360, 100, a, "x/")}, {2, video_record(640, 360, 200, a, "c&d/")}}},
      {.name = "BaseURL elements outside the adaptation sets are not read",
       .mpd = "<MPD><BaseURL>root/</BaseURL><Period><BaseURL>period/</BaseURL>" +
              adaptation_set(rep(R"(width="640" height="360" bandwidth="100" codecs="avc1.64001f" frameRate="25")",
                                 R"(<BaseURL>rep/</BaseURL><SegmentTemplate media="seg$Number$.m4s"/>)")) +
              "</Period></MPD>",
       .table = {{1, representation{640, 360, 100, template_media{"seg$Number$.m4s"}, a, 1, 0, 25}}}},
      {.name = "equal bandwidths: the later one gets the smaller level",
       .mpd = mpd(adaptation_set(video(1, 1, 500000, a, "first$Number$.m4s") + video(2, 2, 300000) +
                                 video(3, 3, 500000, a, "third$Number$.m4s"))),
       .table = {{1, video_record(2, 2, 300000)},
                 {2, video_record(3, 3, 500000, a, "", "third$Number$.m4s")},
                 {3, video_record(1, 1, 500000, a, "", "first$Number$.m4s")}}},
      {.name = "levels follow bandwidth across adaptation sets",
       .mpd = mpd(adaptation_set(video(1280, 720, 3000000) + video(640, 360, 1000000)) +
                  adaptation_set(video(960, 540, 2000000))),
       .table = {{1, video_record(640, 360, 1000000)},
                 {2, video_record(960, 540, 2000000)},
                 {3, video_record(1280, 720, 3000000)}}},
      {.name = "a height equal to the maximum passes; one more warns and is rejected",
       .mpd = mpd(adaptation_set(video(1280, 720, 1000000) + video(1281, 721, 1234567))),
       .max_height = 720,
       .table = {{1, video_record(1280, 720, 1000000)}},
       .printed = height_warning("1281x721", "1.23", "720")},
      {.name = "the height warning prints 64-bit values",
       .mpd = mpd(adaptation_set(video(5000000000, 6000000000, 9000000000000))),
       .max_height = 4294967296,
       .printed = height_warning("5000000000x6000000000", "9000000.00", "4294967296")},
      {.name = "a rejected height still needs codecs: warning, then the missing attribute",
       .mpd = mpd(adaptation_set(rep(R"(width="2560" height="1440" bandwidth="1000000" frameRate="25")"))),
       .max_height = 1080,
       .failure_kind = "missing",
       .message = "Not_found",
       .printed = height_warning("2560x1440", "1.00", "1080")},
      {.name = "a rejected Representation is not read further",
       .mpd = mpd(adaptation_set(
           rep(R"(width="2560" height="1440" bandwidth="1" codecs="avc1" frameRate="x")", "") +
           rep(R"(width="640" height="360" bandwidth="1" codecs="vp09" frameRate="x")", ""))),
       .codec = "h264",
       .max_height = 1080,
       .printed = height_warning("2560x1440", "0.00", "1080")},
      {.name = "full-HD warning once, not for a rejected Representation",
       .mpd = mpd(adaptation_set(video(2560, 1440, 100, "vp09.00.10.08") + video(1080, 1080, 150) +
                                 video(2560, 1440, 200) + video(3840, 2160, 300))),
       .codec = "h264",
       .table = {{1, video_record(1080, 1080, 150)},
                 {2, video_record(2560, 1440, 200)},
                 {3, video_record(3840, 2160, 300)}},
       .printed = full_hd_warning},
      {.name = "first-child SegmentTemplate gives the duration and start number",
       .mpd = mpd(adaptation_set(rep(R"(width="1" height="2" bandwidth="3" codecs="avc1" frameRate="30")",
                                     R"(<SegmentTemplate timescale="1000" duration="3840" startNumber="0" )"
                                     R"(media="v/$Number$.m4s"/>)"))),
       .table = {{1, representation{1, 2, 3, template_media{"v/$Number$.m4s"}, "avc1", 0, 3, 30}}}},
      {.name = "a SegmentTemplate that is not the first child gives duration 0 and start number 1",
       .mpd = mpd(adaptation_set("<BaseURL>b/</BaseURL>" +
                                 rep(R"(width="1" height="2" bandwidth="3" codecs="avc1" frameRate="30")",
                                     R"(<BaseURL>x</BaseURL><SegmentTemplate media="$Number$.m4s"/>)"))),
       .table = {{1, representation{1, 2, 3, template_media{"b/$Number$.m4s"}, "avc1", 1, 0, 30}}}},
      {.name = "a SegmentList without timescale gives its URLs in order and its duration as seconds",
       .mpd = mpd(adaptation_set(rep(R"(width="1" height="2" bandwidth="3" codecs="avc1" frameRate="30")",
                                     R"(<SegmentList duration="2"><Initialization/>)"
                                     R"(<SegmentURL media="a.m4s"/><SegmentURL media="b.m4s"/>)"
                                     R"(<SegmentURL media="http://h/c.m4s"/></SegmentList>)"))),
       .table = {{1, representation{1, 2, 3, segment_urls{{"a.m4s", "b.m4s", "http://h/c.m4s"}}, "avc1", 1, 2, 30}}}},
      {.name = "the last SegmentList or SegmentTemplate child decides",
       .mpd = mpd(adaptation_set(
           rep(R"(width="1" height="1" bandwidth="1" codecs="avc1" frameRate="1")",
               R"(<SegmentList duration="2"><SegmentURL media="a"/></SegmentList><SegmentTemplate media="t$Number$.m4s"/>)") +
           rep(R"(width="2" height="2" bandwidth="2" codecs="avc1" frameRate="1")",
               R"(<SegmentTemplate timescale="2" duration="10" startNumber="5" media="x"/><Other/>)"
               R"(<SegmentList duration="7"><SegmentURL media="b"/></SegmentList>)"))),
       .table = {{1, representation{1, 1, 1, template_media{"t$Number$.m4s"}, "avc1", 1, 0, 1}},
                 {2, representation{2, 2, 2, segment_urls{{"b"}}, "avc1", 5, 5, 1}}}},
      {.name = "no SegmentList or SegmentTemplate: an empty template",
       .mpd = mpd(adaptation_set(rep(R"(width="1" height="1" bandwidth="1" codecs="avc1" frameRate="1")", "text"))),
       .table = {{1, representation{1, 1, 1, template_media{""}, "avc1", 1, 0, 1}}}},
      {.name = "timescale 0, a negative duration, signs",
       .mpd = mpd(adaptation_set(
           rep(R"(width="+1" height="-1" bandwidth="1" codecs="avc1" frameRate="1")",
               R"(<SegmentTemplate timescale="0" duration="4" startNumber="-3" media="m"/>)") +
           rep(R"(width="2" height="2" bandwidth="2" codecs="avc1" frameRate="1")",
               R"(<SegmentTemplate timescale="1000" duration="-3999" startNumber="1" media="m"/>)"))),
       .table = {{1, representation{1, -1, 1, template_media{"m"}, "avc1", -3, 0, 1}},
                 {2, representation{2, 2, 2, template_media{"m"}, "avc1", 1, -3, 1}}}},
      {.name = "the first attribute of a name counts",
       .mpd = mpd(adaptation_set(
           rep(R"(width="640" width="x" height="360" bandwidth="1" codecs="avc1" codecs="vp09" frameRate="1")",
               "<x/>"))),
       .table = {{1, representation{640, 360, 1, template_media{""}, "avc1", 1, 0, 1}}}},
      {.name = "an accepted Representation without a child is a format failure",
       .mpd = mpd(adaptation_set(rep(R"(width="1" height="1" bandwidth="1" codecs="avc1" frameRate="1")", ""))),
       .failure_kind = "format",
       .message = "hd"},
      {.name = "an audio adaptation set without width fails the call",
       .mpd = mpd(adaptation_set(video(640, 360, 100)) +
                  adaptation_set(rep(R"(bandwidth="128000" codecs="mp4a.40.2")"))),
       .failure_kind = "missing",
       .message = "Not_found"},
      {.name = "a frame rate written as a fraction",
       .mpd = mpd(adaptation_set(rep(R"(width="1" height="1" bandwidth="1" codecs="avc1" frameRate="30000/1001")"))),
       .failure_kind = "format",
       .message = "int_of_string"},
      {.name = "a number that does not fit in 64 bits",
       .mpd = mpd(adaptation_set(rep(R"(width="1" height="1" bandwidth="9223372036854775808" codecs="a")"))),
       .failure_kind = "format",
       .message = "int_of_string"},
      {.name = "only a sign and digits make a number",
       .mpd = mpd(adaptation_set(rep(R"(width=" 1" height="1" bandwidth="1" codecs="a")"))),
       .failure_kind = "format",
       .message = "int_of_string"},
      {.name = "the width is read before a missing height",
       .mpd = mpd(adaptation_set(rep(R"(width="0x10" bandwidth="1")"))),
       .failure_kind = "format",
       .message = "int_of_string"},
      {.name = "a first-child SegmentTemplate needs startNumber",
       .mpd = mpd(adaptation_set(rep(R"(width="1" height="1" bandwidth="1" codecs="avc1" frameRate="1")",
                                     R"(<SegmentTemplate timescale="1" duration="1" media="m"/>)"))),
       .failure_kind = "missing",
       .message = "Not_found"},
      {.name = "every SegmentTemplate child needs media",
       .mpd = mpd(adaptation_set(rep(R"(width="1" height="1" bandwidth="1" codecs="avc1" frameRate="1")",
                                     R"(<x/><SegmentTemplate/><SegmentList duration="1"/>)"))),
       .failure_kind = "missing",
       .message = "Not_found"},
      {.name = "a SegmentList needs its duration",
       .mpd = mpd(adaptation_set(rep(R"(width="1" height="1" bandwidth="1" codecs="avc1" frameRate="1")",
                                     R"(<SegmentList><SegmentURL media="a"/></SegmentList>)"))),
       .failure_kind = "missing",
       .message = "Not_found"},
      {.name = "a SegmentList duration is a number",
       .mpd = mpd(adaptation_set(rep(R"(width="1" height="1" bandwidth="1" codecs="avc1" frameRate="1")",
                                     R"(<SegmentList duration="2.5"><SegmentURL/></SegmentList>)"))),
       .failure_kind = "format",
       .message = "int_of_string"},
      {.name = "a SegmentURL needs media",
       .mpd = mpd(adaptation_set(rep(R"(width="1" height="1" bandwidth="1" codecs="avc1" frameRate="1")",
                                     R"(<SegmentList duration="2"><SegmentURL media="a"/><SegmentURL/></SegmentList>)"))),
       .failure_kind = "missing",
       .message = "Not_found"},
      {.name = "the one duration quotient that does not fit",
       .mpd = mpd(adaptation_set(rep(R"(width="1" height="1" bandwidth="1" codecs="avc1" frameRate="1")",
                                     R"(<SegmentTemplate timescale="-1" duration="-9223372036854775808" )"
                                     R"(startNumber="1" media="m"/>)"))),
       .failure_kind = "other",
       .message = "Integer overflow while computing the SegmentTemplate segment duration (duration / timescale)"},
      {.name = "vp9: avc1 rejected, vp09 accepted",
       .mpd = mpd(adaptation_set(video(1, 1, 1, "avc1.64001f") + video(2, 2, 2, "vp09.00.10.08"))),
       .codec = "vp9",
       .table = {{1, video_record(2, 2, 2, "vp09.00.10.08")}}},
      {.name = "h264 tests the third character: avc1, avc3, hvc1 pass; av and hev1 do not",
       .mpd = mpd(adaptation_set(video(1, 1, 1, "av") + video(2, 2, 2, "avc3") + video(3, 3, 3, "hvc1.1") +
                                 video(4, 4, 4, "hev1.1") + video(5, 5, 5, "avc1"))),
       .codec = "h264",
       .table = {{1, video_record(2, 2, 2, "avc3")},
                 {2, video_record(3, 3, 3, "hvc1.1")},
                 {3, video_record(5, 5, 5, "avc1")}}},
      {.name = "h265: hev1 passes, hvc1 does not",
       .mpd = mpd(adaptation_set(video(1, 1, 1, "hvc1.1") + video(2, 2, 2, "hev1.1"))),
       .codec = "h265",
       .table = {{1, video_record(2, 2, 2, "hev1.1")}}},
      {.name = "av1: '1' as the third character",
       .mpd = mpd(adaptation_set(video(1, 1, 1, "av1") + video(2, 2, 2, "av01.0.08M.08") + video(3, 3, 3, ""))),
       .codec = "av1",
       .table = {{1, video_record(1, 1, 1, "av1")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture resets once per test, not per row. Without this call a BaseURL from one row
    // would prefix templates in the next, and the full-HD warning could be missing from the row
    // that expects it.
    detail::reset_state_for_tests();
    const outcome got = build(c.mpd, c.codec, c.max_height);
    EXPECT_EQ(got.failure_kind, c.failure_kind);
    EXPECT_EQ(got.message, c.message);
    EXPECT_EQ(got.printed, c.printed);
    EXPECT_EQ(got.table, c.table);
  }
}

// The segment duration a SegmentList with these attributes gives, or its failure.
TEST_F(LevelTable, SegmentListDurationCountsInItsTimescale) {
  // The duration is divided by the timescale and cut toward zero: 3999 / 1000 is 3, -3999 / 1000
  // is -3, 2 / 1000 is 0. An absent timescale counts as 1. The duration is read before the sign of
  // the timescale is judged, so a timescale of 0 with no duration is a missing attribute and not
  // the timescale failure.
  struct {
    const char* attributes;
    std::int64_t segment_duration = 0;
    const char* failure_kind = "";
    const char* message = "";
  } cases[] = {
      {R"(timescale="1000000" duration="2000000")", 2},
      {R"(duration="2000000" timescale="1000000")", 2},
      {R"(duration="4")", 4},
      {R"(timescale="1" duration="4")", 4},
      {R"(timescale="1000" duration="3999")", 3},
      {R"(timescale="1000" duration="-3999")", -3},
      {R"(timescale="1000" duration="2")", 0},
      {R"(timescale="+90000" duration="180000")", 2},
      {R"(timescale="0" duration="2")", 0, "other", "SegmentList timescale must be positive: 0"},
      {R"(timescale="-5" duration="2")", 0, "other", "SegmentList timescale must be positive: -5"},
      {R"(timescale="abc" duration="2")", 0, "format", "int_of_string"},
      {R"(timescale="" duration="2")", 0, "format", "int_of_string"},
      {R"(timescale="1e3" duration="2")", 0, "format", "int_of_string"},
      {R"(timescale="0")", 0, "missing", "Not_found"},
      {R"(timescale="0" duration="x")", 0, "format", "int_of_string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attributes);
    // These rows need no reset between them: they set no BaseURL and stay below full HD.
    const outcome got =
        build(mpd(adaptation_set(rep(R"(width="1" height="2" bandwidth="3" codecs="avc1" frameRate="30")",
                                     std::string("<SegmentList ") + c.attributes +
                                         R"(><SegmentURL media="a.m4s"/></SegmentList>)"))));
    EXPECT_EQ(got.failure_kind, c.failure_kind);
    EXPECT_EQ(got.message, c.message);
    if (*c.failure_kind == '\0') {
      EXPECT_EQ(got.table, (repr_table{{1, representation{1, 2, 3, segment_urls{{"a.m4s"}}, "avc1", 1,
                                                          c.segment_duration, 30}}}));
    }
  }

  // A first-child SegmentTemplate's quotient still comes first, and a SegmentList that a later
  // SegmentTemplate replaces is still read whole.
  const std::string attributes = R"(width="1" height="2" bandwidth="3" codecs="avc1" frameRate="30")";
  // The template gives 30 / 10 = 3, against 8000 / 1000 = 8 from the list. The list comes last and
  // still decides the media, here with no URLs.
  EXPECT_EQ(build(mpd(adaptation_set(rep(attributes, R"(<SegmentTemplate timescale="10" duration="30" )"
                                                     R"(startNumber="1" media="t"/><SegmentList )"
                                                     R"(timescale="1000" duration="8000"/>)"))))
                .table,
            (repr_table{{1, representation{1, 2, 3, segment_urls{}, "avc1", 1, 3, 30}}}));
  // The template is last and would decide the media, yet the timescale of 0 in the list before it
  // fails the call.
  const outcome replaced = build(mpd(adaptation_set(
      rep(attributes, R"(<SegmentList timescale="0" duration="2"/><SegmentTemplate media="t$Number$.m4s"/>)"))));
  EXPECT_EQ(replaced.message, "SegmentList timescale must be positive: 0");
}

// Every level must last one whole second at least; the first one that does not is named.
TEST_F(LevelTable, SegmentDurationsUnderOneSecondAreRefused) {
  const std::string tail = " whole seconds: segments must last at least one second";
  struct {
    const char* name;
    std::vector<std::int64_t> durations;  // levels 1, 2, ... at 100000 bit/s per level
    std::string message;                  // empty: accepted
  } cases[] = {
      {"no level", {}, ""},
      {"one second", {1}, ""},
      {"levels of 4, 2 and 1 seconds", {4, 2, 1}, ""},
      {"level 1 under one second", {0}, "Level 1 (bandwidth 100000 bit/s) has a segment duration of 0" + tail},
      {"level 2 first of two", {2, 0, 0}, "Level 2 (bandwidth 200000 bit/s) has a segment duration of 0" + tail},
      {"only the highest level", {4, 4, 0}, "Level 3 (bandwidth 300000 bit/s) has a segment duration of 0" + tail},
      {"negative", {4, -3}, "Level 2 (bandwidth 200000 bit/s) has a segment duration of -3" + tail},
  };
  for (const auto& c : cases) {
    repr_table table;
    for (std::size_t i = 0; i < c.durations.size(); ++i) {
      const auto level = static_cast<std::int64_t>(i + 1);
      table.emplace(level, representation{320, 180, level * 100000, template_media{"s$Number$.m4s"}, "avc1", 1,
                                          c.durations[i], 24});
    }
    std::string message;
    try {
      check_segment_durations(table);
    } catch (const failure& e) {
      message = e.what();
    }
    EXPECT_EQ(message, c.message) << c.name;
  }

  // From an MPD: 999 ms counts as 0 whole seconds, also at a level that is not the first.
  const outcome got = build(mpd(adaptation_set(
      video(640, 360, 100) + rep(R"(width="1280" height="720" bandwidth="900" codecs="avc1" frameRate="25")",
                                 R"(<SegmentTemplate timescale="1000" duration="999" startNumber="1" media="s"/>)"))));
  ASSERT_EQ(got.failure_kind, "");
  try {
    check_segment_durations(got.table);
    ADD_FAILURE() << "a level of 999 ms accepted";
  } catch (const failure& e) {
    EXPECT_EQ(std::string(e.what()), "Level 2 (bandwidth 900 bit/s) has a segment duration of 0" + tail);
  }
}

TEST_F(LevelTable, BaseUrlCarriesOverToTheNextCall) {
  build(mpd(adaptation_set("<BaseURL>first/</BaseURL>" + video(640, 360, 100))));
  // This document has no BaseURL, so the prefix first/ can come only from the call before, which
  // was made for that effect alone.
  const outcome second = build(mpd(adaptation_set(video(640, 360, 100))));
  EXPECT_EQ(second.table, (repr_table{{1, video_record(640, 360, 100, "avc1.64001f", "first/")}}));
}

TEST_F(LevelTable, FailedCallKeepsItsChangesAndWarnings) {
  // The last Representation lacks codecs and frameRate. By then the BaseURL is set and the full-HD
  // warning printed, and the failure undoes neither.
  const outcome failed = build(mpd(adaptation_set("<BaseURL>kept/</BaseURL>" + video(2560, 1440, 100) +
                                                  rep(R"(width="1" height="1" bandwidth="1")"))));
  EXPECT_EQ(failed.failure_kind, "missing");
  EXPECT_EQ(failed.printed, full_hd_warning);
  const outcome next = build(mpd(adaptation_set(video(3840, 2160, 100))));
  // 3840x2160 would set off the warning after a reset; silence shows that the failed call used it
  // up.
  EXPECT_EQ(next.printed, "");
  EXPECT_EQ(next.table, (repr_table{{1, video_record(3840, 2160, 100, "avc1.64001f", "kept/")}}));
}

TEST_F(LevelTable, FullHdWarningOncePerProcess) {
  const std::string text = mpd(adaptation_set(video(2560, 1440, 100) + video(3840, 2160, 200)));
  EXPECT_EQ(build(text).printed, full_hd_warning);
  EXPECT_EQ(build(text).printed, "");
  // The height warning has no such once-only limit. At 1440 the first Representation passes in
  // silence and the second is rejected; its bandwidth of 200 prints as 0.00.
  EXPECT_EQ(build(text, "h264", 1440).printed, height_warning("3840x2160", "0.00", "1440"));
}

TEST_F(LevelTable, UnknownCodecPreferenceIsRefused) {
  // The Period is empty, so the refusal comes from the name itself and not from a comparison with
  // a Representation. Names are matched by case: h264 is known, H264 is not.
  const outcome got = build(mpd(""), "H264");
  EXPECT_EQ(got.failure_kind, "other");
  EXPECT_EQ(got.message, "Unrecognised codec H264");
}

TEST(MpdReader, RefusesTextThatIsNotOneXmlDocument) {
  struct {
    const char* name;
    // The NUL row gives its length, since a plain literal would end at the NUL: 6 characters of
    // the MPD element, the NUL and 2 more make 9.
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"blank", " \n\t"},
      {"plain text", "404 Not Found"},
      {"unclosed element", "<MPD><Period></MPD>"},
      {"unquoted attribute", "<MPD a=1/>"},
      {"two root elements", "<MPD/><MPD/>"},
      {"text after the root", "<MPD/>trailing"},
      {"text before the root", "Error<MPD/>"},
      {"CDATA outside the root", "<MPD/><![CDATA[x]]>"},
      {"NUL character", std::string("<MPD/>\0<x", 9)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(parse_mpd(c.text), xml_parse_error);
  }
}

TEST(MpdReader, DeliversElementsAndTextsOnly) {
  // The text starts with the UTF-8 byte order mark, which must not count as text before the root.
  const mpd_tree tree = parse_mpd(
      "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- head -->\n<!DOCTYPE MPD>\n"
      "<MPD a=\"1\" a=\"2\">\n  <!-- c --> <?pi x?>\n  <P>x<!-- c -->y<![CDATA[ ]]></P>\r\n</MPD>\n<!-- tail -->\n");
  EXPECT_STREQ(tree.root.name(), "MPD");
  EXPECT_STREQ(tree.root.attribute("a").value(), "1");
  // White space between elements, comments and processing instructions are not children;
  // a comment ends a text; a CDATA section is a text, even when blank.
  std::vector<std::string> children;
  // A text child has an empty name, so a stray one would show up as an extra empty entry.
  for (pugi::xml_node child : tree.root.children()) children.push_back(child.name());
  EXPECT_EQ(children, std::vector<std::string>{"P"});
  std::vector<std::string> texts;
  for (pugi::xml_node child : tree.root.child("P").children()) {
    EXPECT_TRUE(child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata);
    texts.push_back(child.value());
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"x", "y", " "}));
}

// `count` copies of `piece`.
std::string repeated(const std::string& piece, std::size_t count) {
  std::string text;
  text.reserve(piece.size() * count);
  for (std::size_t i = 0; i < count; ++i) text += piece;
  return text;
}

// The same text in UTF-16LE with its byte-order mark (ASCII text only).
std::string utf16le(const std::string& ascii) {
  std::string text = "\xFF\xFE";
  for (char c : ascii) text += std::string{c, '\0'};
  return text;
}

// A tree that would take more memory than its limit is refused with a text that names the
// MPD and the limit; meanwhile the tree never holds more than the limit.
TEST(MpdReader, TreeMemoryStopsAtItsLimit) {
  const std::string tail = " bytes of memory";
  const struct {
    const char* name;
    std::string text;
    std::string url;
    std::size_t limit;
    std::string message;
  } cases[] = {
      {"empty elements", "<MPD>" + repeated("<a/>", 200000) + "</MPD>", "http://127.0.0.1/a.mpd", 1 << 20,
       "The XML tree of the MPD http://127.0.0.1/a.mpd takes more than the limit of 1048576" + tail},
      {"attributes", "<MPD" + repeated(" a=\"\"", 100000) + "/>", "http://user:secret@127.0.0.1/b.mpd", 1 << 19,
       "The XML tree of the MPD http://user:<password>@127.0.0.1/b.mpd takes more than the limit of 524288" + tail},
      {"no URL", "<MPD>" + repeated("<a/>", 10000) + "</MPD>", "", 1 << 16,
       "The XML tree of the MPD takes more than the limit of 65536" + tail},
      // The text converted to UTF-8 is the tree's memory too.
      {"UTF-16 text", utf16le("<MPD><!--" + std::string(1 << 20, 'x') + "--></MPD>"), "http://127.0.0.1/c.mpd",
       1 << 18, "The XML tree of the MPD http://127.0.0.1/c.mpd takes more than the limit of 262144" + tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Within the default limit the text parses, into more memory than the case allows.
    EXPECT_NO_THROW(parse_mpd(c.text, c.url));
    EXPECT_GT(detail::last_tree_peak_for_tests(), c.limit);
    try {
      parse_mpd(c.text, c.url, c.limit);
      ADD_FAILURE() << "parsed within " << c.limit << " bytes";
    } catch (const xml_parse_error& e) {
      ADD_FAILURE() << "refused as no XML: " << e.what();
    } catch (const failure& e) {
      EXPECT_EQ(e.message(), c.message);
    }
    EXPECT_LE(detail::last_tree_peak_for_tests(), c.limit);
  }
}

// The limit is exact: a tree parses within its own peak and is refused one byte below it.
// Parses before and after, and pugixml memory outside a parse, are not counted.
TEST(MpdReader, TreeMemoryLimitIsExact) {
  const std::string text = "<MPD>" + repeated("<a b=\"1\"/>", 50000) + "</MPD>";
  parse_mpd(text);
  const std::size_t peak = detail::last_tree_peak_for_tests();
  ASSERT_GT(peak, 0U);
  pugi::xml_document built;  // outside a parse: not counted, not refused
  for (int i = 0; i < 50000; ++i) built.append_child("a").append_attribute("b") = 1;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_NO_THROW(parse_mpd(text, "", peak));
    EXPECT_EQ(detail::last_tree_peak_for_tests(), peak);
    EXPECT_THROW(parse_mpd(text, "", peak - 1), failure);
    EXPECT_LE(detail::last_tree_peak_for_tests(), peak - 1);
  }
}

// The level table's memory stops at its limit however the MPD makes it grow: a BaseURL copied
// into every template after it, long codecs texts, a long SegmentList. Within the default
// limit the same MPD builds.
TEST_F(LevelTable, TableMemoryStopsAtItsLimit) {
  const std::string base = "<BaseURL>" + std::string(100000, 'b') + "/</BaseURL>";
  std::string many_templates;
  for (int i = 0; i < 100; ++i) many_templates += video(640, 360, 100 + i);
  std::string long_codecs;
  for (int i = 0; i < 100; ++i) long_codecs += video(640, 360, 100 + i, "avc1." + std::string(20000, 'c'));
  const std::string list = rep(R"(width="640" height="360" bandwidth="100" codecs="avc1" frameRate="25")",
                               R"(<SegmentList duration="4">)" + repeated(R"(<SegmentURL media="s.m4s"/>)", 100000) +
                                   "</SegmentList>");
  const struct {
    const char* name;
    std::string text;
    std::string url;
    std::size_t limit;
  } cases[] = {
      {"a BaseURL copied into a hundred templates", mpd(adaptation_set(base + many_templates)),
       "http://user:secret@127.0.0.1/a.mpd", 1 << 20},
      {"long codecs texts", mpd(adaptation_set(long_codecs)), "http://127.0.0.1/b.mpd", 1 << 20},
      {"a long SegmentList", mpd(adaptation_set(list)), "", 1 << 19},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const mpd_tree tree = parse_mpd(c.text);
    output::capture quiet;
    detail::reset_state_for_tests();
    EXPECT_FALSE(repr_table_from_mpd(tree.root, "none", 2160, c.url).empty());
    detail::reset_state_for_tests();
    const std::string mpd_name = c.url.empty() ? "the MPD" : "the MPD " + client::masked_url(c.url);
    try {
      repr_table_from_mpd(tree.root, "none", 2160, c.url, c.limit);
      ADD_FAILURE() << "built within " << c.limit << " bytes";
    } catch (const failure& e) {
      EXPECT_EQ(e.message(), "The level table of " + mpd_name + " takes more than the limit of " +
                                 std::to_string(c.limit) + " bytes of memory");
    }
  }
}

TEST_F(LevelTable, CommentsAndBlanksInsidePeriodAreNoText) {
  // Line breaks and comments around the adaptation set must not trigger the structure failure that
  // real text causes.
  const outcome with_comment =
      build(mpd("\n  <!-- video -->\n  " + adaptation_set(video(640, 360, 100)) + "\n  <!-- end -->\n"));
  EXPECT_EQ(with_comment.failure_kind, "");
  EXPECT_EQ(with_comment.table.size(), 1U);
  // A blank written as CDATA is a text node, and text directly in a Period is refused even when
  // blank.
  const outcome with_cdata = build(mpd("<![CDATA[ ]]>" + adaptation_set(video(640, 360, 100))));
  EXPECT_EQ(with_cdata.failure_kind, "structure");
}

}  // namespace
}  // namespace kelvo::representation
