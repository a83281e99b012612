// The standard descriptors of the program: a write error on standard output, and descriptors
// 0, 1 and 2 closed at start.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/nginx.hpp"
#include "support/run_kelvo.hpp"
#include "support/sample.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const sample_level level{100000, 320, 180, "avc1.42c00d", 24};
const std::string list_name = "segmentlist_sample.mpd.txt";

// One level of two segments served by nginx.
struct served {
  temp_dir root;
  sample presentation;
  nginx server;

  served() : presentation(make_sample(root.path() / "www", {level}, 2, 2)), server(root.path() / "www") {}
  std::string mpd_url() const { return server.url("/" + presentation.mpd_name); }
  std::string expected_list() const {
    std::string text = "1 2\n";
    for (std::int64_t n = 1; n <= 2; ++n) {
      text += std::to_string(fs::file_size(presentation.segment_file(level.bandwidth, n))) + "\n";
    }
    return text;
  }
};

// Standard output on a full device: every line is lost, which the program says once on
// standard error, ending with status 1.
TEST(StandardStreams, AWriteErrorOnStandardOutputEndsWithStatus1) {
  const served s;
  const std::string report = "kelvo: cannot write to standard output: No space left on device\n";
  {
    temp_dir work;
    const program_run run = run_kelvo({"play", s.mpd_url()}, work.path(), {.limit = 30s, .stdout_path = "/dev/full"});
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, 1) << "play";
    EXPECT_EQ(run.err, report) << "play";
  }
  for (const bool list_before : {false, true}) {
    const std::string what = list_before ? "the generator, next to a good file" : "the generator";
    temp_dir work;
    const std::string good = "1 2\n10\n20\n";
    if (list_before) std::ofstream(work.path() / list_name) << good;
    const program_run run =
        run_kelvo({"play", s.mpd_url(), "-gensegmfile", "true"}, work.path(), {.limit = 30s, .stdout_path = "/dev/full"});
    ASSERT_FALSE(run.timed_out) << what;
    EXPECT_EQ(run.status, 1) << what;
    EXPECT_EQ(run.err, report) << what;
    EXPECT_TRUE(segment_list_temporaries(work.path()).empty()) << what;
    // Whether or not the file was written, it is never a partial one.
    if (fs::exists(work.path() / list_name)) {
      const std::string now = read_file(work.path() / list_name);
      EXPECT_TRUE(now == s.expected_list() || (list_before && now == good)) << what << ": " << now;
    }
  }
}

// Descriptors closed at start are taken by no file of the run: the run works as usual, the
// log file holds its own lines only and the segment files their bodies only.
TEST(StandardStreams, ClosedStandardDescriptorsAreTakenByNoFileOfTheRun) {
  const served s;
  const std::vector<std::vector<int>> closed_sets = {{1}, {1, 2}, {0, 1, 2}};
  for (const auto& closed : closed_sets) {
    std::string what = "closed:";
    for (const int fd : closed) what += " " + std::to_string(fd);
    temp_dir work;
    const program_run run = run_kelvo({"play", s.mpd_url(), "-turnlogon", "true", "-logname", "run.log"}, work.path(),
                                      {.limit = 30s, .closed_descriptors = closed});
    ASSERT_FALSE(run.timed_out) << what;
    EXPECT_EQ(run.status, 0) << what << "\n" << run.err;
    EXPECT_EQ(run.out, "") << what;
    const auto dirs = run_directories(work.path());
    ASSERT_EQ(dirs.size(), 1U) << what;
    const std::string log = read_file(dirs.front() / "run.log");
    const play_output logged = split_play_output(log);
    EXPECT_EQ(logged.before, "") << what << "\n" << log;
    EXPECT_EQ(logged.header.rfind("Seg_#", 0), 0U) << what << "\n" << log;
    EXPECT_EQ(logged.lines.size(), 2U) << what << "\n" << log;
    EXPECT_TRUE(logged.others.empty()) << what << "\n" << log;
    EXPECT_EQ(logged.after, "") << what << "\n" << log;
    for (std::int64_t n = 1; n <= 2; ++n) {
      EXPECT_TRUE(read_file(dirs.front() / ("seg-" + std::to_string(n) + ".m4s")) ==
                  read_file(s.presentation.segment_file(level.bandwidth, n)))
          << what << ": segment " << n;
    }
    EXPECT_EQ(read_file(dirs.front() / "summary.log").rfind("\nDownloaded 2 segments", 0), 0U) << what;
  }
}

}  // namespace
}  // namespace kelvo::testing
