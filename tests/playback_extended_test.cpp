/*
 * Covers the scoring side of extended playback: number formatting, the P.1203 warnings, the shell
 * commands, and reading a score back into the run statistics. The early tests take these steps one
 * at a time on local statistics. The ScoringStep tests run them together: the segment is renamed,
 * a script writes a score file, and its first word becomes p1203_qoe. Those tests use the
 * process-wide statistics and the working directory, so their fixture saves and restores both.
 */
#include "playback/extended.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "failure.hpp"
#include "output.hpp"
#include "playback/runtime.hpp"
#include "support/run_kelvo.hpp"
#include "support/scripted_server.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::playback {
namespace {

// The text has at most 12 significant digits, which turns 0.1 + 0.2 into "0.3". A point is added
// only if the text would otherwise read as an integer: 2 becomes "2.", while "1e+15" and "inf"
// stay as they are.
TEST(FloatText, AppendsAPointToPlainIntegers) {
  struct {
    double value;
    const char* text;
  } cases[] = {
      {2.0, "2."},
      {0.0, "0."},
      {-3.0, "-3."},
      {4.25, "4.25"},
      {4.3127, "4.3127"},
      {0.1 + 0.2, "0.3"},
      {1e15, "1e+15"},
      {123456789012.0, "123456789012."},
      {1.0 / 3.0, "0.333333333333"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(float_text(c.value), c.text) << c.text;
  // Only the missing point is checked, as the spelling and sign of a NaN can vary.
  EXPECT_EQ(float_text(std::nan("")).find('.'), std::string::npos);
}

TEST(P1203, TimeLimitWarnsOnceWhenMoreThan300SecondsAreDone) {
  // The limit is strict: 150 segments of 2 s make exactly 300 s and pass, while 151 make 302 s and
  // warn. With 5 s segments the step is from 60 to 61, or 300 to 305 s.
  struct {
    std::int64_t done;
    std::int64_t duration;
    bool warns;
  } cases[] = {{150, 2, false}, {151, 2, true}, {60, 5, false}, {61, 5, true}};
  for (const auto& c : cases) {
    run_statistics stats;
    stats.segments_done = c.done;
    output::capture capture;
    check_time_limit(stats, c.duration);
    EXPECT_EQ(stats.time_limit_exceeded, c.warns) << c.done << " x " << c.duration;
    EXPECT_EQ(stats.qoe_dropped, c.warns) << c.done << " x " << c.duration;
    EXPECT_EQ(capture.text(), c.warns ? "Warning: the stream has exceeded the ITU P.1203 time limit (5 mins) QoE "
                                        "values will be dropped\n"
                                      : "")
        << c.done << " x " << c.duration;
    // A second call on the same statistics adds nothing. The capture keeps all the text so far, so
    // its size stays at the 95 characters of one warning.
    check_time_limit(stats, c.duration);
    EXPECT_EQ(capture.text().size(), c.warns ? 95U : 0U) << "printed twice";
  }
}

TEST(P1203, EachWarningDependsOnItsOwnConditions) {
  run_statistics stats;
  output::capture capture;
  check_codec(stats, true);
  // A width of 1920 is still within the supported range.
  check_resolution(stats, 1920);
  EXPECT_EQ(capture.text(), "");
  // The untouched score is a formatted zero, "0."; a dropped score below reads "0.000000" instead,
  // so the two can be told apart.
  EXPECT_EQ(qoe_text(stats), "0.");

  check_codec(stats, false);
  check_codec(stats, false);
  EXPECT_EQ(capture.text(), "WARNING: codec not compatible with P.1203. QoE values will be dropped.\n");
  EXPECT_EQ(qoe_text(stats), "0.000000");

  // Once a score has been dropped, the time limit no longer warns; the resolution still does.
  stats.segments_done = 200;
  // 200 segments of 2 s are 400 s, well over the limit, so only the earlier drop can keep this
  // quiet.
  check_time_limit(stats, 2);
  EXPECT_FALSE(stats.time_limit_exceeded);
  check_resolution(stats, 2560);
  EXPECT_FALSE(stats.resolution_ok);
  EXPECT_EQ(capture.text(),
            "WARNING: codec not compatible with P.1203. QoE values will be dropped.\n"
            "WARNING: resolution has surpassed the maximum supported by P.1203. QoE values will be dropped\n");
}

TEST(P1203, AnExceededTimeLimitSilencesTheResolutionWarning) {
  run_statistics stats;
  stats.time_limit_exceeded = true;
  output::capture capture;
  check_resolution(stats, 3840);
  // The flag stays true even at a width of 3840: the check is skipped as a whole, not just its
  // message.
  EXPECT_TRUE(stats.resolution_ok);
  EXPECT_EQ(capture.text(), "");
}

TEST(P1203, QoeTextIsTheScoreUntilDropped) {
  run_statistics stats;
  stats.p1203_qoe = 4.3127;
  EXPECT_EQ(qoe_text(stats), "4.3127");
  // Dropping hides the score in the text without needing p1203_qoe to change.
  stats.qoe_dropped = true;
  EXPECT_EQ(qoe_text(stats), "0.000000");
}

// A level of 1280x720 at 1500000 bit/s and 24 frames per second.
representation::representation level_720p() {
  representation::representation level;
  level.width = 1280;
  level.height = 720;
  level.bandwidth = 1500000;
  level.frame_rate = 24;
  level.codecs = "hev1.1.6.L93.B0";  // the first argument is "h264" whatever the codec
  return level;
}

// Segment 3 of that level, 2 s long.
scoring_input segment_3() {
  // Static because the returned input only points to the level, which must outlive this call.
  static const representation::representation level = level_720p();
  scoring_input s;
  s.segment_number = 3;
  s.segment_duration = 2;
  s.stall_duration = 250;
  s.level = &level;
  s.timeline_position = 4.0;
  // The position 4.0 plus this quarter second gives the 4.25 expected in the command.
  s.current_stall = 0.25;
  s.extended = true;
  return s;
}

TEST(ScoringCommands, AreTheTextsTheShellRuns) {
  const std::string d = run_dir();  // "./" + the run directory's name
  // A search backwards from position 0 can match only there, so this tests the prefix. It also
  // explains the doubled "././" in the touch command, which adds its own.
  ASSERT_EQ(d.rfind("./", 0), 0U);
  EXPECT_EQ(touch_command(3), "touch ./" + d + "/temp3.tmp");
  // The && lets the script run only if the move worked, and the redirection belongs to the script
  // alone. After a failed move nothing is written to temp3.tmp, so the file has to exist already,
  // which is what the touch command is for.
  EXPECT_EQ(scoring_command(segment_3()),
            "mv  " + d + "/seg-3.m4s " + d + "/seg-3-1280x720-1500000.m4s && ./morvane.sh " + d +
                "/seg-3-1280x720-1500000.m4s \"h264\" \"2.\" \"24\" \"1280x720\" \"4.25\" \"3\" \"0.25\" > " + d +
                "/temp3.tmp");

  // Whole and zero seconds keep their point, as "5." and "0.", while the frame rate and segment
  // number are written as plain integers.
  scoring_input first = segment_3();
  first.segment_number = 1;
  first.stall_duration = 0;
  first.timeline_position = 0.0;
  first.current_stall = 0.0;
  first.segment_duration = 5;
  representation::representation at_30_fps = level_720p();
  at_30_fps.frame_rate = 30;
  first.level = &at_30_fps;
  EXPECT_EQ(scoring_command(first),
            "mv  " + d + "/seg-1.m4s " + d + "/seg-1-1280x720-1500000.m4s && ./morvane.sh " + d +
                "/seg-1-1280x720-1500000.m4s \"h264\" \"5.\" \"30\" \"1280x720\" \"0.\" \"1\" \"0.\" > " + d +
                "/temp1.tmp");
}

// The score text of a file holding `content`.
std::string score_text_of(const std::string& content) {
  std::FILE* file = std::tmpfile();
  std::fwrite(content.data(), 1, content.size(), file);
  // The stream goes from writing to reading, which needs a reposition in between; it also puts the
  // read at the start.
  std::rewind(file);
  // Closes the file on the way out, also when read_score_text throws.
  const score_file owned(file);
  return read_score_text(file, "temp1.tmp");
}

TEST(ScoreText, EndsAtTheFirstBlankTabCarriageReturnOrLineFeed) {
  // Only blank, tab, CR and LF end the text. A vertical tab is kept, and so is a NUL: the last
  // content is the five characters 1, NUL, 2, blank, x, and gives the first three. The explicit
  // lengths stop the strings from ending at the NUL.
  struct {
    std::string content;
    std::string text;
  } cases[] = {
      {"4.3127 more words\n", "4.3127"},
      {"4.3127\tx", "4.3127"},
      {"4.3127\r\n", "4.3127"},
      {"4.3127\n3.0\n", "4.3127"},
      {"4.3127", "4.3127"},
      {"", ""},
      {" 4.3127\n", ""},  // leading white space is not skipped
      {"\n4.3127\n", ""},
      {"\v4.3\n", "\v4.3"},
      {"abc def", "abc"},
      {std::string("1\0002 x", 5), std::string("1\0002", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(score_text_of(c.content), c.text) << c.content;
}

TEST(ScoreText, ALongerTextThanAScoreIsAFailure) {
  // The limit itself is allowed: 4096 characters pass and one more fails.
  EXPECT_EQ(score_text_of(std::string(max_score_length, '1') + "\n"), std::string(max_score_length, '1'));
  try {
    score_text_of(std::string(max_score_length + 1, '1'));
    ADD_FAILURE() << "no failure";
  } catch (const failure& e) {
    EXPECT_EQ(std::string(e.what()), "The score in temp1.tmp is longer than 4096 characters");
  }
}

TEST(TakeScore, KeepsThePreviousScoreForNoScoreAndReadsTheWholeText) {
  // No score means the empty text or exactly "0.000000", the text of a dropped score. This is a
  // comparison of text, not of value: "0.0" and "0.0000000" are real scores of zero and replace
  // the 3.5.
  struct {
    std::string text;
    double score;  // after a previous score of 3.5
  } cases[] = {
      {"", 3.5},       {"0.000000", 3.5}, {"4.3127", 4.3127}, {"0.0", 0.0}, {"0", 0.0},
      {"+4.5", 4.5},   {"-1.25", -1.25},  {"1e2", 100.0},     {"5", 5.0},
      {"0.0000000", 0.0}, {"-1e308", -1e308},
  };
  for (const auto& c : cases) {
    run_statistics stats;
    stats.p1203_qoe = 3.5;
    take_score(stats, c.text, "./D/temp2.tmp");
    EXPECT_EQ(stats.p1203_qoe, c.score) << c.text;
  }
  // The whole text has to be one decimal number, so trailing letters, a decimal comma or a second
  // sign fail. Numbers too large for a double get a message of their own. A long text is cut in
  // the message: 50 sevens and an x show as 40 sevens and three dots.
  struct {
    std::string text;
    std::string message;
  } failures[] = {
      {"abc", "The score \"abc\" in ./D/temp2.tmp is not a number"},
      {"4.5abc", "The score \"4.5abc\" in ./D/temp2.tmp is not a number"},
      {"4,5", "The score \"4,5\" in ./D/temp2.tmp is not a number"},
      {"+", "The score \"+\" in ./D/temp2.tmp is not a number"},
      {"+-1", "The score \"+-1\" in ./D/temp2.tmp is not a number"},
      {"\v4.3", "The score \"\v4.3\" in ./D/temp2.tmp is not a number"},
      {"1e999", "The score \"1e999\" in ./D/temp2.tmp is out of the range of a double"},
      {"-1e999", "The score \"-1e999\" in ./D/temp2.tmp is out of the range of a double"},
      // Only finite decimal numbers are scores.
      {"nan", "The score \"nan\" in ./D/temp2.tmp is not a number"},
      {"-NaN", "The score \"-NaN\" in ./D/temp2.tmp is not a number"},
      {"+nan(1)", "The score \"+nan(1)\" in ./D/temp2.tmp is not a number"},
      {"inf", "The score \"inf\" in ./D/temp2.tmp is not a number"},
      {"+INF", "The score \"+INF\" in ./D/temp2.tmp is not a number"},
      {"-Infinity", "The score \"-Infinity\" in ./D/temp2.tmp is not a number"},
      {"infinity", "The score \"infinity\" in ./D/temp2.tmp is not a number"},
      {"0x1p3", "The score \"0x1p3\" in ./D/temp2.tmp is not a number"},
      {"0X10", "The score \"0X10\" in ./D/temp2.tmp is not a number"},
      {"-0x1.8", "The score \"-0x1.8\" in ./D/temp2.tmp is not a number"},
      {std::string(50, '7') + "x",
       "The score \"" + std::string(40, '7') + "...\" in ./D/temp2.tmp is not a number"},
  };
  for (const auto& c : failures) {
    run_statistics stats;
    stats.p1203_qoe = 3.5;
    try {
      take_score(stats, c.text, "./D/temp2.tmp");
      ADD_FAILURE() << c.text << ": no failure";
    } catch (const failure& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    // A failure leaves the previous score in place.
    EXPECT_EQ(stats.p1203_qoe, 3.5) << c.text;
  }
}

// The scoring step run for real: a working directory with the run directory, segment 3's
// file and a stand-in script; the process's statistics are restored afterwards.
class ScoringStep : public ::testing::Test {
 protected:
  // The run directory is a relative path, so the working directory has to change before it is
  // created. The old state is saved first.
  void SetUp() override {
    saved_stats_ = statistics();
    saved_dir_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    std::filesystem::create_directory(run_dir());
    std::ofstream(run_dir() + "/seg-3.m4s") << "segment";
  }
  void TearDown() override {
    // Leaves the temporary directory before dir_ is destroyed with the fixture.
    std::filesystem::current_path(saved_dir_);
    statistics() = saved_stats_;
  }
  // ./morvane.sh: the lines of `body` after a line that records its arguments in args.txt.
  static void write_script(const std::string& body) {
    // The shell's printf repeats its format for each argument, so args.txt holds every argument
    // followed by a bar. The temporary stream is closed at the end of the statement, before the
    // script can be run.
    std::ofstream("morvane.sh") << "#!/bin/sh\nprintf '%s|' \"$@\" > args.txt\n" << body;
    // The command starts the script by its path, so it needs the execute permission.
    std::filesystem::permissions("morvane.sh", std::filesystem::perms::owner_all);
  }

 private:
  testing::temp_dir dir_;
  std::filesystem::path saved_dir_;
  run_statistics saved_stats_;
};

TEST_F(ScoringStep, MovesTheSegmentRunsTheScriptAndTakesItsScore) {
  write_script("echo 4.3127 more\n");
  // Differs from the script's 4.3127, so the new value can only come from the score file.
  statistics().p1203_qoe = 1.0;
  const score_file file = testing::run_bounded(scoring_step(segment_3()));
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(statistics().p1203_qoe, 4.3127);
  const std::string moved = run_dir() + "/seg-3-1280x720-1500000.m4s";
  EXPECT_FALSE(std::filesystem::exists(run_dir() + "/seg-3.m4s"));
  EXPECT_EQ(testing::read_file(moved), "segment");
  EXPECT_EQ(testing::read_file("args.txt"), moved + "|h264|2.|24|1280x720|4.25|3|0.25|");
  // The score file stays open where the score text ended.
  EXPECT_EQ(std::fgetc(file.get()), 'm');
}

TEST_F(ScoringStep, AMissingSegmentLeavesAnEmptyScoreFileAndThePreviousScore) {
  write_script("echo 4.3127\n");
  // Makes mv fail, which keeps the script from starting.
  std::filesystem::remove(run_dir() + "/seg-3.m4s");
  statistics().p1203_qoe = 2.5;
  const score_file file = testing::run_bounded(scoring_step(segment_3()));
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(statistics().p1203_qoe, 2.5);
  EXPECT_FALSE(std::filesystem::exists("args.txt"));  // mv failed, so the script did not run
  EXPECT_EQ(std::filesystem::file_size(run_dir() + "/temp3.tmp"), 0U);
}

TEST_F(ScoringStep, TheLoopSleepsOneSecondThenWaitsForTheScriptWithoutBlocking) {
  // The script outlasts the two sleeps; a timer due at 0.1 s fires only after them (the
  // loop was blocked), and one due at 1.2 s fires while the step still waits for the script.
  write_script("sleep 2\necho 3.25\n");
  boost::asio::io_context context{1};
  const auto start = std::chrono::steady_clock::now();
  // Each stays zero until its coroutine gets to the point of setting it.
  std::chrono::steady_clock::duration early{}, late{}, step{};
  auto side = [&](std::chrono::milliseconds due, std::chrono::steady_clock::duration& fired) -> boost::asio::awaitable<void> {
    boost::asio::steady_timer timer(context, due);
    co_await timer.async_wait(boost::asio::use_awaitable);
    fired = std::chrono::steady_clock::now() - start;
  };
  // This only queues the coroutines; their timers are created once run_bounded drives the context.
  boost::asio::co_spawn(context, side(std::chrono::milliseconds(100), early), boost::asio::detached);
  boost::asio::co_spawn(context, side(std::chrono::milliseconds(1200), late), boost::asio::detached);
  auto scored = [&]() -> boost::asio::awaitable<void> {
    const score_file file = co_await scoring_step(segment_3());
    step = std::chrono::steady_clock::now() - start;
  };
  testing::run_bounded(context, scored(), std::chrono::seconds(20));
  EXPECT_GE(early, std::chrono::seconds(1));
  EXPECT_GE(step, std::chrono::seconds(2));
  // Without this, a timer that never fired would leave late at zero and pass the next comparison.
  EXPECT_NE(late, std::chrono::steady_clock::duration{});
  EXPECT_LT(late, step);
  EXPECT_EQ(statistics().p1203_qoe, 3.25);
}

TEST_F(ScoringStep, OutsideExtendedModeTheScoreFileIsTheEmptyTempFile) {
  write_script("echo 4.3127\n");
  std::ofstream(run_dir() + "/temp.tmp").flush();
  // With extended off, the segment keeps its name and no script runs. The step just opens
  // temp.tmp, whose empty text leaves the score alone.
  scoring_input plain = segment_3();
  plain.extended = false;
  statistics().p1203_qoe = 0.0;
  const score_file file = testing::run_bounded(scoring_step(plain));
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(statistics().p1203_qoe, 0.0);
  EXPECT_TRUE(std::filesystem::exists(run_dir() + "/seg-3.m4s"));
  EXPECT_FALSE(std::filesystem::exists("args.txt"));
  std::filesystem::remove(run_dir() + "/temp.tmp");
  // The step does not create temp.tmp itself, so once the file is gone it fails.
  EXPECT_THROW(testing::run_bounded(scoring_step(plain)), failure);
}

}  // namespace
}  // namespace kelvo::playback
