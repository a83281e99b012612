/*
 * Checks how a playback log gets its name and directory, and how its file is created. The name
 * comes from the log name, the -V and -R texts and a time stamp; create_log_channel then opens
 * that file in the directory, or returns null when logging is off. An open channel is used as a C
 * stream and ended with close_log_channel.
 */
#include "playback/log_file.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "failure.hpp"
#include "playback/runtime.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::playback {
namespace {

TEST(LogFileName, FollowsTheFirstRuleThatMatches) {
  const std::string stamp = "2024-05-06_07-08-09.012345";
  // "now" wins over everything and gives the bare stamp. Next, a v of exactly "99" gives the log
  // name unchanged; any other v gives the long trace name. Both are compared as text, so "099" and
  // "Now" do not count as matches.
  struct {
    const char* logname;
    const char* v;
    const char* r;
    std::string name;
  } cases[] = {
      {"now", "99", "0", stamp},
      {"now", "7", "3", stamp},
      {"demo", "99", "3", "demo"},
      {"demo", "7", "3", "trace-" + stamp + "-demo-V7-R3.res"},
      {"demo", "099", "0", "trace-" + stamp + "-demo-V099-R0.res"},
      {"Now", "99", "0", "Now"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(log_file_name(c.logname, std::string("-V") + c.v, std::string("-R") + c.r, stamp), c.name)
        << c.logname << " " << c.v << " " << c.r;
  }
}

TEST(LogDirectory, IsTheRunDirectoryOrTheSubfolder) {
  EXPECT_EQ(log_directory(""), run_dir());
  EXPECT_EQ(log_directory("a/b"), "a/b");
}

TEST(CreateLogChannel, TurnedOffCreatesNothing) {
  testing::temp_dir dir;
  EXPECT_EQ(create_log_channel("x", dir.path().string(), "-V1", "-R1", false), nullptr);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(CreateLogChannel, CreatesOrTruncatesWithTheStampOfNow) {
  testing::temp_dir dir;
  const std::string directory = dir.path().string();
  {
    std::ofstream old(dir.path() / "fixed");
    old << "old content";
  }
  log_channel log = create_log_channel("fixed", directory, "-V99", "-R0", true);
  ASSERT_NE(log, nullptr);
  // The shell commands of the run inherit no log file.
  EXPECT_NE(::fcntl(::fileno(log), F_GETFD) & FD_CLOEXEC, 0);
  std::fputs("header\n", log);
  // Closing writes out the buffered header, so the file can be read back below.
  close_log_channel(log);
  std::ifstream in(dir.path() / "fixed");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "header\n");

  close_log_channel(create_log_channel("now", directory, "-V99", "-R0", true));
  close_log_channel(create_log_channel("run", directory, "-V5", "-R2", true));
  const std::regex stamp(R"(\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.\d{6})");
  const std::regex trace(R"(trace-\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.\d{6}-run-V5-R2\.res)");
  int stamps = 0;
  int traces = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    // The whole name has to match, so the stamp inside the trace name is not counted as a stamp
    // file.
    stamps += std::regex_match(name, stamp) ? 1 : 0;
    traces += std::regex_match(name, trace) ? 1 : 0;
    if (name != "fixed") {
      // The name uses the time at which the log is created, not the stamp taken at the start.
      EXPECT_NE(name, start_stamp()) << "a second reading of the clock";
    }
  }
  EXPECT_EQ(stamps, 1);
  EXPECT_EQ(traces, 1);
}

TEST(CreateLogChannel, FailsNamingThePathWhenTheDirectoryIsMissing) {
  testing::temp_dir dir;
  const std::string directory = (dir.path() / "missing").string();
  try {
    create_log_channel("log", directory, "-V99", "-R0", true);
    FAIL() << "no failure";
  } catch (const failure& e) {
    EXPECT_EQ(std::string(e.what()), directory + "/log: No such file or directory");
  }
}

}  // namespace
}  // namespace kelvo::playback
