/*
 * Checks how the command line becomes either a set of play options or an exit status, and what is
 * printed on the way. The parse helper runs the parser with both output streams captured and
 * returns the outcome together with the two texts. The tests then look at the variant first:
 * options mean playback can go on, while an int means the parser has already answered, with 1 for
 * a rejection on stderr and 0 for a request such as help on standard output.
 */
#include "playback/command.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "output.hpp"

namespace kelvo::playback {
namespace {

// The three texts are what -help begins with and what -version and -build-info print, so each
// request can be told apart by its output.
const command_group group{"Modes: play", "0.1.19", "a build note"};

struct parsed {
  parse_outcome outcome;
  std::string out;
  std::string err;
};

// Both captures must be in place before the parser runs. Keeping the streams apart lets a test
// show that a rejection leaves standard output empty and that help leaves stderr empty.
parsed parse(std::vector<const char*> args) {
  output::capture capture;
  ::testing::internal::CaptureStderr();
  parse_outcome outcome = parse_command_line(group, args);
  // This also ends the redirection of stderr. It has to happen before the next parse, because
  // googletest allows only one active capture of a stream.
  std::string err = ::testing::internal::GetCapturedStderr();
  return {std::move(outcome), capture.text(), std::move(err)};
}

// Builds the full text around a parser message. Errors found within play point to its own help,
// while a missing or unknown subcommand points to the top-level help and so passes its own second
// argument.
std::string rejection(const std::string& message, const std::string& help = "kelvo play -help") {
  return "Error parsing command line:\n\n  " + message + "\n\nFor usage information, run\n\n  " + help + "\n\n";
}

TEST(CommandLine, DefaultsOfEveryFlag) {
  const auto result = parse({"play", "http://h/x.mpd"});
  ASSERT_TRUE(std::holds_alternative<play_options>(result.outcome)) << result.err;
  const auto& o = std::get<play_options>(result.outcome);
  EXPECT_EQ(o.link_to_mpd, "http://h/x.mpd");
  EXPECT_EQ(o.adapt, "conv");
  EXPECT_EQ(o.initb, 2);
  EXPECT_EQ(o.maxbuf, 60);
  EXPECT_TRUE(o.persist);
  EXPECT_FALSE(o.turnlogon);
  EXPECT_EQ(o.logname, "now");
  EXPECT_EQ(o.v, "99");
  EXPECT_EQ(o.r, "0");
  EXPECT_EQ(o.subfolder, "");
  // The only option here without a default value: unset stays distinguishable from any index.
  EXPECT_FALSE(o.lastsegmindex.has_value());
  EXPECT_FALSE(o.gensegmfile);
  EXPECT_EQ(o.segmentlist, "head");
  EXPECT_FALSE(o.extended);
  // The value is above 4294967295, the largest 32-bit unsigned number, so the field needs a wider
  // type.
  EXPECT_EQ(o.no_segs, 9999999999);
  EXPECT_EQ(o.preferred_codec, "none");
  EXPECT_EQ(o.max_rep_height, 2160);
}

// Each value differs from the default, so a flag that is accepted but not stored fails its check.
// The -1 after -initb shows that an argument starting with a dash is still taken as the value and
// not as another flag.
TEST(CommandLine, EveryFlagTakesTheNextArgument) {
  const auto result = parse({"play", "-adapt", "bba-1", "-initb", "-1", "-maxbuf", "30", "-persist", "false",
                             "-turnlogon", "true", "-logname", "demo", "-v", "7", "-r", "3", "-subfolder", "a/b",
                             "-lastsegmindex", "10", "-gensegmfile", "true", "-segmentlist", "remote", "-extended",
                             "true", "-no-segs", "4", "-preferred-codec", "h265", "-max-rep-height", "720", "URL"});
  ASSERT_TRUE(std::holds_alternative<play_options>(result.outcome)) << result.err;
  const auto& o = std::get<play_options>(result.outcome);
  EXPECT_EQ(o.link_to_mpd, "URL");
  EXPECT_EQ(o.adapt, "bba-1");
  EXPECT_EQ(o.initb, -1);
  EXPECT_EQ(o.maxbuf, 30);
  EXPECT_FALSE(o.persist);
  EXPECT_TRUE(o.turnlogon);
  EXPECT_EQ(o.logname, "demo");
  EXPECT_EQ(o.v, "7");
  EXPECT_EQ(o.r, "3");
  EXPECT_EQ(o.subfolder, "a/b");
  EXPECT_EQ(o.lastsegmindex, 10);
  EXPECT_TRUE(o.gensegmfile);
  EXPECT_EQ(o.segmentlist, "remote");
  EXPECT_TRUE(o.extended);
  EXPECT_EQ(o.no_segs, 4);
  EXPECT_EQ(o.preferred_codec, "h265");
  EXPECT_EQ(o.max_rep_height, 720);
}

// The lower edge of the range: 0 passes, while -1 is among the rejections below.
TEST(CommandLine, AMaximumBufferOf0IsAccepted) {
  const auto result = parse({"play", "-maxbuf", "0", "URL"});
  ASSERT_TRUE(std::holds_alternative<play_options>(result.outcome)) << result.err;
  EXPECT_EQ(std::get<play_options>(result.outcome).maxbuf, 0);
}

TEST(CommandLine, RejectionsPrintTheParsersMessageWithStatus1) {
  // Twenty nines do not fit a signed 64-bit integer, whose largest value is 9223372036854775807,
  // so they get the plain "is invalid" text. The smallest 64-bit value does fit and is refused for
  // being negative instead. Booleans take neither "yes" nor "True". Flags must be spelled in full
  // with one dash: -adap is not completed to -adapt, and --adapt is unknown.
  struct {
    std::vector<const char*> args;
    std::string err;
  } cases[] = {
      {{}, rejection("missing subcommand", "kelvo -help")},
      {{"replay", "U"}, rejection("unknown subcommand replay", "kelvo -help")},
      {{"-verbose"}, rejection("unknown flag -verbose", "kelvo -help")},
      {{"play"}, rejection("missing anonymous argument: LINK_TO_MPD")},
      {{"play", "U", "V"}, rejection("too many anonymous arguments: V")},
      {{"play", "-persist", "yes", "U"}, rejection("the argument ('yes') for option '-persist' is invalid")},
      {{"play", "-extended", "True", "U"}, rejection("the argument ('True') for option '-extended' is invalid")},
      {{"play", "-initb", "1.5", "U"}, rejection("the argument ('1.5') for option '-initb' is invalid")},
      {{"play", "-no-segs", "99999999999999999999", "U"},
       rejection("the argument ('99999999999999999999') for option '-no-segs' is invalid")},
      {{"play", "-lastsegmindex", "", "U"}, rejection("the argument for option '-lastsegmindex' is invalid")},
      {{"play", "U", "-maxbuf"}, rejection("the required argument for option '-maxbuf' is missing")},
      {{"play", "-maxbuf", "-1", "U"}, rejection("the argument ('-1') for option '-maxbuf' is invalid: it cannot be negative")},
      {{"play", "-maxbuf", "-9223372036854775808", "U"},
       rejection("the argument ('-9223372036854775808') for option '-maxbuf' is invalid: it cannot be negative")},
      {{"play", "-maxbuf", "x", "U"}, rejection("the argument ('x') for option '-maxbuf' is invalid")},
      {{"play", "-maxbuf", "1", "-maxbuf", "2", "U"}, rejection("option '-maxbuf' cannot be specified more than once")},
      {{"play", "-adap", "conv", "U"}, rejection("unrecognised option '-adap'")},
      {{"play", "--adapt", "conv", "U"}, rejection("unrecognised option '--adapt'")},
      {{"play", "-initb", "1", "-initb", "2", "U"}, rejection("option '-initb' cannot be specified more than once")},
  };
  for (const auto& c : cases) {
    const auto result = parse(c.args);
    // The joined arguments label a failing row. Joining also works for the first row, which has no
    // arguments and so no front element to show.
    std::string line;
    for (const char* a : c.args) line += std::string(a) + " ";
    ASSERT_TRUE(std::holds_alternative<int>(result.outcome)) << line;
    EXPECT_EQ(std::get<int>(result.outcome), 1) << line;
    EXPECT_EQ(result.err, c.err) << line;
    EXPECT_EQ(result.out, "") << line;
  }
}

// These requests end with status 0 and yield no options. Help after play is answered without a
// link as well as after one, so it comes ahead of the check for the missing argument.
TEST(CommandLine, RequestsAnsweredByTheParser) {
  struct {
    std::vector<const char*> args;
    std::string out_start;
  } cases[] = {
      {{"-version"}, "0.1.19\n"},
      {{"-build-info"}, "a build note\n"},
      {{"-help"}, "Modes: play\n"},
      {{"play", "-help"}, "Dash simulation client\n"},
      {{"play", "U", "-help"}, "Dash simulation client\n"},
  };
  for (const auto& c : cases) {
    const auto result = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<int>(result.outcome)) << c.args.front();
    EXPECT_EQ(std::get<int>(result.outcome), 0) << c.args.front();
    // Only the start is compared, because the help texts continue with their list of flags.
    EXPECT_EQ(result.out.substr(0, c.out_start.size()), c.out_start) << c.args.front();
    EXPECT_EQ(result.err, "");
  }
}

TEST(CommandLine, PlayHelpShowsTheUsageAndEveryFlagWithItsHelpText) {
  const std::string out = parse({"play", "-help"}).out;
  // The usage line is looked up in two pieces, which leaves the host between them unchecked.
  EXPECT_NE(out.find("Usage example: ./kelvo.native play http://"), std::string::npos);
  EXPECT_NE(out.find("/bbb.mpd [-adapt conv] [-extended false] [-initb 2] [-maxbuf 60] [-persist true] "
                     "[-turnlogon true] [-logname now] [-v 20] [-subfolder qwe] [-no_segs 999999999]\n"),
            std::string::npos);
  // The blanks are part of the expected text, so a change in column width or wrapping fails here.
  // Each entry is searched on its own, which leaves their order open.
  const char* lines[] = {
      "[-adapt TEXT (=conv)]            adaptation algorithm [conv; bba-0; bba-1; bba-2; arbiter]\n",
      "[-no-segs INT (=9999999999)]     the number of segment files to download (999999999 (default) for all)\n",
      "[-lastsegmindex INT]             last segment index for the playback\n",
      "[-segmentlist TEXT (=head)]      get segment sizes from \n"
      "                                   local - local segmentlist_%mpd_name%.txt file \n",
      "[-max-rep-height INT (=2160)]    the maximum resolution height to stream at\n",
  };
  for (const char* line : lines) EXPECT_NE(out.find(line), std::string::npos) << line;
}

// The match is exact: an upper-case H264 and a trailing blank are both refused.
TEST(PreferredCodec, AcceptsExactlyFiveValues) {
  struct {
    const char* value;
    bool accepted;
  } cases[] = {{"h264", true}, {"h265", true}, {"vp9", true}, {"av1", true}, {"none", true},
               {"H264", false}, {"x", false}, {"", false}, {"h264 ", false}};
  for (const auto& c : cases) {
    // A new capture for each row, so that the text compared below comes from this call alone.
    output::capture capture;
    EXPECT_EQ(check_preferred_codec(c.value), c.accepted) << c.value;
    EXPECT_EQ(capture.text(), c.accepted ? "" : std::string("Error: Unrecognised codec ") + c.value + "\n") << c.value;
  }
}

}  // namespace
}  // namespace kelvo::playback
