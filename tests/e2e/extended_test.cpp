// Extended runs (-extended true): every segment is moved to a name with its resolution and
// bandwidth and scored by ./morvane.sh in the working directory. The tests write a stand-in
// script that records its arguments and prints what the test put into scores/N for
// segment N (nothing when there is no such file).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/nginx.hpp"
#include "support/run_kelvo.hpp"
#include "support/sample.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::testing {
namespace {

namespace fs = std::filesystem;

const std::string extended_header =
    "Seg_#  Arr_time  Del_Time  Stall_Dur  Rep_Level  Del_Rate  Act_Rate  Byte_Size  Buff_Level  RTT       Codec  "
    " Width   Height   FPS   Seg_Dur   Start   P.1203 QoE";

// One served presentation of a single level (so every segment's level is known) of 1 s
// segments, with a working directory holding the stand-in script.
struct extended_run {
  temp_dir root;
  sample presentation;
  nginx server;
  temp_dir work;

  extended_run(const sample_level& level, std::int64_t segments)
      : presentation(make_sample(root.path() / "www", {level}, segments, 1)), server(root.path() / "www") {}

  void write_script() const {
    std::ofstream(work.path() / "morvane.sh") << "#!/bin/sh\n"
                                                 "printf '%s|' \"$@\" >> calls.txt\n"
                                                 "echo >> calls.txt\n"
                                                 "[ ! -f \"scores/$7\" ] || cat \"scores/$7\"\n";
    fs::permissions(work.path() / "morvane.sh", fs::perms::owner_all);
  }
  // What the script prints for segment n.
  void score(std::int64_t n, const std::string& output) const {
    fs::create_directories(work.path() / "scores");
    std::ofstream(work.path() / "scores" / std::to_string(n)) << output;
  }

  program_run play(std::vector<std::string> flags = {}) const {
    flags.insert(flags.begin(), {"play", server.url("/" + presentation.mpd_name), "-extended", "true"});
    return run_kelvo(flags, work.path(), std::chrono::seconds(60));
  }

  fs::path run_dir() const {
    const auto dirs = run_directories(work.path());
    return dirs.size() == 1 ? dirs.front() : fs::path();
  }
};

// The last field of each segment line: the P.1203 QoE column.
std::vector<std::string> qoe_column(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) out.push_back(fields(line).back());
  return out;
}

TEST(Extended, EverySegmentIsMovedAndScoredAndAMissingScoreCarriesThePreviousOne) {
  const sample_level level{1500000, 1280, 720, "avc1.64001f", 24};
  const extended_run r(level, 4);
  r.write_script();
  r.score(1, "4.5 more words\n");
  // Segment 2: the script prints nothing.
  r.score(3, "3.25\r\n");
  r.score(4, "0.000000\n");
  const program_run run = r.play({"-turnlogon", "true", "-logname", "ext.log"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const play_output out = split_play_output(run.out);
  EXPECT_EQ(out.header, extended_header);
  ASSERT_EQ(out.lines.size(), 4U) << run.out;
  EXPECT_TRUE(out.others.empty()) << run.out;
  EXPECT_EQ(qoe_column(out.lines), (std::vector<std::string>{"4.500000", "4.500000", "3.250000", "3.250000"}));
  EXPECT_NE(out.after.find("P.1203 Quality of Experience:\t\t\t   3.2500\n"), std::string::npos) << out.after;

  const fs::path dir = r.run_dir();
  ASSERT_FALSE(dir.empty());
  const std::string name = dir.filename().string();
  // The log file prints 0.000000 for the first segment's score.
  const play_output logged = split_play_output(read_file(dir / "ext.log"));
  EXPECT_EQ(qoe_column(logged.lines), (std::vector<std::string>{"0.000000", "4.500000", "3.250000", "3.250000"}));

  // One call per segment, with the moved file and the seven arguments: the codec always
  // h264, the segment duration, the frame rate, the resolution, the segment's start on the
  // playback timeline, its number and its stall (none on loopback).
  std::string calls;
  for (int n = 1; n <= 4; ++n) {
    const std::string moved = "./" + name + "/seg-" + std::to_string(n) + "-1280x720-1500000.m4s";
    calls += moved + "|h264|1.|24|1280x720|" + std::to_string(n - 1) + ".|" + std::to_string(n) + "|0.|\n";
    EXPECT_FALSE(fs::exists(dir / ("seg-" + std::to_string(n) + ".m4s"))) << n;
    EXPECT_TRUE(read_file(r.work.path() / moved) == read_file(r.presentation.segment_file(level.bandwidth, n)))
        << moved << " is not the served segment";
  }
  EXPECT_EQ(read_file(r.work.path() / "calls.txt"), calls);
  // The score files hold the script's whole output.
  EXPECT_EQ(read_file(dir / "temp1.tmp"), "4.5 more words\n");
  EXPECT_EQ(read_file(dir / "temp2.tmp"), "");
  EXPECT_EQ(read_file(dir / "temp3.tmp"), "3.25\r\n");
  EXPECT_EQ(read_file(dir / "temp4.tmp"), "0.000000\n");
  EXPECT_EQ(fs::file_size(dir / "temp.tmp"), 0U);
}

TEST(Extended, AP1203LimitWarnsOnceAndDropsEveryScore) {
  struct {
    sample_level level;
    std::string warning;
    std::string codec;
  } cases[] = {
      {{1500000, 2560, 1440, "avc1.640032", 24},
       "WARNING: resolution has surpassed the maximum supported by P.1203. QoE values will be dropped", "h264"},
      {{1500000, 1280, 720, "hev1.1.6.L93.B0", 24}, "WARNING: codec not compatible with P.1203. QoE values will be dropped.",
       "h265"},
  };
  for (const auto& c : cases) {
    const extended_run r(c.level, 2);
    r.write_script();
    r.score(1, "4.5\n");
    r.score(2, "4.5\n");
    const program_run run = r.play();
    ASSERT_EQ(run.status, 0) << c.warning << "\n" << run.out << run.err;
    const play_output out = split_play_output(run.out);
    ASSERT_EQ(out.lines.size(), 2U) << run.out;
    // Printed once, above the first segment's line.
    EXPECT_EQ(out.others, std::vector<std::string>{c.warning}) << run.out;
    EXPECT_EQ(run.out.find(c.warning + "\n"), run.out.find(out.lines[0]) - c.warning.size() - 1) << run.out;
    EXPECT_EQ(qoe_column(out.lines), (std::vector<std::string>{"0.000000", "0.000000"})) << c.warning;
    EXPECT_EQ(fields(out.lines[0]).at(10), c.codec);
    // The script still scores every segment, as h264.
    const std::string resolution = std::to_string(c.level.width) + "x" + std::to_string(c.level.height);
    EXPECT_EQ(read_file(r.work.path() / "calls.txt"),
              "./" + r.run_dir().filename().string() + "/seg-1-" + resolution + "-1500000.m4s|h264|1.|24|" +
                  resolution + "|0.|1|0.|\n./" + r.run_dir().filename().string() + "/seg-2-" + resolution +
                  "-1500000.m4s|h264|1.|24|" + resolution + "|1.|2|0.|\n");
  }
}

TEST(Extended, AScoreThatIsNoFiniteDecimalNumberEndsTheRunAndAMissingScriptScoresNothing) {
  const sample_level level{1500000, 1280, 720, "avc1.64001f", 24};
  const struct {
    const char* output;  // of the script for segment 1
    std::string word;
    const char* fault;
  } cases[] = {
      {"abc def\n", "abc", "is not a number"},       {"nan\n", "nan", "is not a number"},
      {"inf\n", "inf", "is not a number"},           {"-inf\n", "-inf", "is not a number"},
      {"0x1p3\n", "0x1p3", "is not a number"},       {"1e999\n", "1e999", "is out of the range of a double"},
  };
  for (const auto& c : cases) {
    const extended_run r(level, 2);
    r.write_script();
    r.score(1, c.output);
    const program_run run = r.play();
    EXPECT_EQ(run.status, 1) << c.word << "\n" << run.out << run.err;
    const play_output out = split_play_output(run.out);
    EXPECT_TRUE(out.lines.empty()) << run.out;
    EXPECT_EQ(out.after, failure_text("The score \\\"" + c.word + "\\\" in ./" + r.run_dir().filename().string() +
                                      "/temp1.tmp " + c.fault));
    EXPECT_FALSE(fs::exists(r.run_dir() / "summary.log")) << c.word;
  }
  {
    // The shell reports the missing script on the standard error; the run goes on.
    const extended_run r(level, 1);
    const program_run run = r.play();
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    const play_output out = split_play_output(run.out);
    EXPECT_EQ(qoe_column(out.lines), std::vector<std::string>{"0.000000"}) << run.out;
    EXPECT_NE(run.err.find("morvane.sh"), std::string::npos) << run.err;
    EXPECT_TRUE(fs::exists(r.run_dir() / "seg-1-1280x720-1500000.m4s"));
    EXPECT_EQ(read_file(r.run_dir() / "temp1.tmp"), "");
  }
}

// A codecs text of no known family is shown as the MPD gives it in the Codec column, but a
// terminal escape sequence in it (ESC [ 3 1 m, as a raw byte or as a character reference,
// which the XML reader takes as well) is written escaped, on the screen and in the log file.
TEST(Extended, ControlBytesOfTheCodecsTextAreWrittenEscaped) {
  const struct {
    const char* what;
    std::string codecs;  // as written in the MPD
  } cases[] = {
      {"raw bytes", "\x1b[31mmystery\x7f"},
      {"character references", "&#27;[31mmystery&#127;"},
  };
  for (const auto& c : cases) {
    const extended_run r({1500000, 1280, 720, "mystery", 24}, 2);
    const fs::path mpd = r.presentation.dir / r.presentation.mpd_name;
    const std::string original = read_file(mpd);
    const std::string attribute = "codecs=\"mystery\"";
    const std::size_t at = original.find(attribute);
    ASSERT_NE(at, std::string::npos);
    std::ofstream(mpd, std::ios::binary | std::ios::trunc)
        << std::string(original).replace(at, attribute.size(), "codecs=\"" + c.codecs + "\"");
    r.write_script();
    r.score(1, "4.5\n");
    const program_run run = r.play({"-turnlogon", "true", "-logname", "ext.log"});
    ASSERT_EQ(run.status, 0) << c.what << "\n" << run.out << run.err;
    const std::string logged = read_file(r.run_dir() / "ext.log");
    for (const auto& [where, text] : {std::pair{"screen", run.out}, std::pair{"log file", logged}}) {
      const play_output out = split_play_output(text);
      ASSERT_EQ(out.lines.size(), 2U) << c.what << ", " << where << "\n" << text;
      for (const auto& line : out.lines) EXPECT_EQ(fields(line).at(10), "\\027[31mmystery\\127") << c.what << ", " << where;
      EXPECT_EQ(text.find('\x1b'), std::string::npos) << c.what << ", " << where;
      EXPECT_EQ(text.find('\x7f'), std::string::npos) << c.what << ", " << where;
    }
  }
}

// The scoring script inherits no descriptor of the run: neither the log file nor a socket,
// only its standard input, output and error.
TEST(Extended, TheScoringScriptInheritsNoDescriptorOfTheRun) {
  const sample_level level{1500000, 1280, 720, "avc1.64001f", 24};
  const extended_run r(level, 2);
  // "ls" lists the descriptors it has: those the script's shell passed on, and the one of the
  // directory it reads.
  std::ofstream(r.work.path() / "morvane.sh") << "#!/bin/sh\n"
                                                 "ls -l /proc/self/fd/ >> fds.txt\n"
                                                 "echo 4.5\n";
  fs::permissions(r.work.path() / "morvane.sh", fs::perms::owner_all);
  const program_run run = r.play({"-turnlogon", "true", "-logname", "ext.log"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const std::string listing = read_file(r.work.path() / "fds.txt");
  std::istringstream lines(listing);
  std::size_t listings = 0;
  std::vector<std::string> extra;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("total", 0) == 0) ++listings;
    const auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    const auto f = fields(line.substr(0, arrow));
    const std::string target = line.substr(arrow + 4);
    if (std::stoi(f.back()) > 2 && target.rfind("/proc/", 0) != 0) extra.push_back(f.back() + " -> " + target);
  }
  EXPECT_EQ(listings, 2U) << listing;
  EXPECT_TRUE(extra.empty()) << ::testing::PrintToString(extra) << "\n" << listing;
}

}  // namespace
}  // namespace kelvo::testing
