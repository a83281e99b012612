// The program's command line, run as a user runs it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/run_kelvo.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::testing {
namespace {

TEST(Cli, RejectedCommandLinesCreateNothingAndEndWithStatus1) {
  const std::vector<std::vector<std::string>> lines = {
      {},
      {"play"},
      {"play", "-persist", "yes", "http://127.0.0.1:9/x.mpd"},
      {"play", "-bogus", "1", "http://127.0.0.1:9/x.mpd"},
      {"play", "-initb", "two", "http://127.0.0.1:9/x.mpd"},
      {"play", "-maxbuf", "-3", "http://127.0.0.1:9/x.mpd"},
  };
  for (const auto& args : lines) {
    temp_dir dir;
    const program_run run = run_kelvo(args, dir.path());
    std::string line;
    for (const auto& a : args) line += a + " ";
    EXPECT_EQ(run.status, 1) << line;
    EXPECT_EQ(run.out, "") << line;
    EXPECT_NE(run.err.find("Error parsing command line:"), std::string::npos) << line << run.err;
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << line;
  }
}

TEST(Cli, AnUnrecognisedCodecIsRefusedBeforeEitherMode) {
  for (const bool generator : {false, true}) {
    temp_dir dir;
    std::vector<std::string> args = {"play", "-preferred-codec", "H264", "http://127.0.0.1:9/x.mpd"};
    // Inserted after "play", which must stay the first argument: play -gensegmfile true
    // -preferred-codec H264 and the URL.
    if (generator) args.insert(args.begin() + 1, {"-gensegmfile", "true"});
    const program_run run = run_kelvo(args, dir.path());
    // Unlike a parsing error, this report goes to standard output, and the exact match means
    // nothing else is printed there.
    EXPECT_EQ(run.out, "Error: Unrecognised codec H264\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  }
}

TEST(Cli, VersionAndHelp) {
  temp_dir dir;
  const program_run version = run_kelvo({"-version"}, dir.path());
  EXPECT_EQ(version.out, "0.1.19\n");
  EXPECT_EQ(version.status, 0);
  const program_run help = run_kelvo({"play", "-help"}, dir.path());
  EXPECT_EQ(help.status, 0);
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // rest of the text free.
  EXPECT_EQ(help.out.rfind("Dash simulation client\n", 0), 0U) << help.out;
  const program_run group = run_kelvo({"-help"}, dir.path());
  EXPECT_EQ(group.out.rfind("Modes: play\n", 0), 0U) << group.out;
  const program_run note = run_kelvo({"-build-info"}, dir.path());
  EXPECT_EQ(note.out.rfind("kelvo 0.1.19 (", 0), 0U) << note.out;
  // The four runs share one directory, so this single check covers them all.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace kelvo::testing
