// The segment-list generator (-gensegmfile true) and runs that take their segment sizes from
// its file: in the working directory (-segmentlist local), next to the MPD (remote), or by
// HEAD requests (head).
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/listeners.hpp"
#include "support/nginx.hpp"
#include "support/run_kelvo.hpp"
#include "support/sample.hpp"
#include "support/scripted_server.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::testing {
namespace {

namespace fs = std::filesystem;

const std::string list_name = "segmentlist_sample.mpd.txt";

// The presentation's directory served by nginx.
struct presentation_server {
  temp_dir root;
  sample presentation;
  nginx server;

  presentation_server(const std::vector<sample_level>& levels, std::int64_t segments, std::int64_t duration)
      : presentation(make_sample(root.path() / "www", levels, segments, duration)), server(root.path() / "www") {}

  std::string mpd_url() const { return server.url("/" + presentation.mpd_name); }

  // The file the generator must write for the first `level_count` levels (the levels are
  // listed in ascending bandwidth order, so level i is levels[i - 1]).
  std::string expected_list(std::size_t level_count) const {
    std::string text;
    for (std::size_t i = 0; i < level_count; ++i) {
      text += std::to_string(i + 1) + " " + std::to_string(presentation.segments) + "\n";
      for (std::int64_t n = 1; n <= presentation.segments; ++n) {
        text += std::to_string(fs::file_size(presentation.segment_file(presentation.levels[i].bandwidth, n))) + "\n";
      }
    }
    return text;
  }

  // The access-log entries written since entry `from`.
  std::vector<nginx::log_entry> requests_since(std::size_t from) const {
    const auto log = server.access_log();
    return {log.begin() + static_cast<std::ptrdiff_t>(std::min(from, log.size())), log.end()};
  }
};

std::size_t count_starting(const std::vector<nginx::log_entry>& entries, const std::string& prefix) {
  std::size_t n = 0;
  for (const auto& e : entries) n += e.request.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

std::vector<std::string> directory_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Generator, WritesEveryLevelUpTo2160OnFreshConnectionsWhateverThePlayFlags) {
  // Heights 180 to 4320: the file holds the levels up to 2160 even with -max-rep-height 720,
  // every segment despite -lastsegmindex 1, and -persist true changes nothing.
  const presentation_server s({{100000, 320, 180, "avc1.42c00d", 24},
                               {200000, 1280, 720, "avc1.64001f", 24},
                               {300000, 2560, 1440, "avc1.640032", 24},
                               {400000, 3840, 2160, "avc1.640033", 24},
                               {500000, 7680, 4320, "avc1.640034", 24}},
                              3, 1);
  temp_dir work;
  const program_run run =
      run_kelvo({"play", s.mpd_url(), "-gensegmfile", "true", "-max-rep-height", "720", "-persist", "true",
                 "-lastsegmindex", "1", "-adapt", "bba-1", "-segmentlist", "local"},
                work.path());
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(read_file(work.path() / list_name), s.expected_list(4));
  // Nothing else: no run directory, no temporary file left.
  EXPECT_EQ(directory_names(work.path()), std::vector<std::string>{list_name});

  const std::string progress =
      "Starting of downloading headers for representation 1\nStarting of downloading headers for representation "
      "2\nStarting of downloading headers for representation 3\nStarting of downloading headers for "
      "representation 4\nAll segment sizes were successfully downloaded\n";
  ASSERT_GE(run.out.size(), progress.size());
  EXPECT_EQ(run.out.substr(run.out.size() - progress.size()), progress) << run.out;

  // The MPD and 4 x 3 HEAD requests, each on a connection of its own.
  ASSERT_TRUE(s.server.wait_for_log(13));
  const auto log = s.server.access_log();
  ASSERT_EQ(log.size(), 13U);
  EXPECT_EQ(log[0].request, "GET /sample.mpd HTTP/1.1");
  EXPECT_EQ(count_starting(log, "HEAD /rep"), 12U);
  EXPECT_EQ(count_starting(log, "HEAD /rep5/"), 0U);
  for (const auto& e : log) EXPECT_EQ(e.connection_requests, 1U) << e.request;
}

TEST(Generator, AFailedRunLeavesAGoodFileAsItWasAndEndsWithStatus1) {
  const std::string good = "1 2\n10\n20\n";
  // A server that serves a sample's MPD (one level of two segments), answers the first HEAD
  // and resets the connection of the second: the failure comes after the sizes of level 1
  // have started to arrive.
  const temp_dir sample_root;
  const sample one_level = make_sample(sample_root.path() / "www", {{100000, 320, 180, "avc1.42c00d", 24}}, 2, 2);
  const std::string mpd = read_file(one_level.dir / one_level.mpd_name);
  const std::string mpd_page =
      "HTTP/1.1 404 Not Found\r\nContent-Length: " + std::to_string(mpd.size()) + "\r\n\r\n" + mpd;
  const scripted_server not_found({{step::await_request(), step::send(mpd_page), step::close()}}, true);
  const scripted_server late({
      {step::await_request(),
       step::send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(mpd.size()) + "\r\n\r\n" + mpd),
       step::close()},
      {step::await_request(), step::send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n"), step::close()},
      {step::await_request(), step::reset()},
  });
  struct {
    std::string what;
    std::string url;
    bool file_before;
    std::string output_start;
  } cases[] = {
      {"refused, next to a good file", "http://127.0.0.1:" + std::to_string(free_port()) + "/sample.mpd", true, "("},
      {"refused, no file", "http://127.0.0.1:" + std::to_string(free_port()) + "/sample.mpd", false, "("},
      {"reset during the HEAD requests", late.url("/sample.mpd"), true,
       "Starting of downloading headers for representation 1\n("},
      // The page holds a valid MPD, which is not taken.
      {"the MPD answered 404, next to a good file", not_found.url("/sample.mpd"), true,
       failure_text("MPD: the server answered 404 Not Found for " + not_found.url("/sample.mpd"))},
      {"the MPD answered 404, no file", not_found.url("/sample.mpd"), false,
       failure_text("MPD: the server answered 404 Not Found for " + not_found.url("/sample.mpd"))},
  };
  for (const auto& c : cases) {
    temp_dir work;
    if (c.file_before) std::ofstream(work.path() / list_name) << good;
    const program_run run = run_kelvo({"play", c.url, "-gensegmfile", "true"}, work.path(), std::chrono::seconds(30));
    EXPECT_EQ(run.status, 1) << c.what << "\n" << run.out << run.err;
    EXPECT_EQ(run.out.rfind(c.output_start, 0), 0U) << c.what << "\n" << run.out;
    EXPECT_EQ(run.out.find("All segment sizes were successfully downloaded"), std::string::npos) << c.what;
    if (c.file_before) {
      EXPECT_EQ(read_file(work.path() / list_name), good) << c.what;
      EXPECT_EQ(directory_names(work.path()), std::vector<std::string>{list_name}) << c.what;
    } else {
      EXPECT_TRUE(fs::is_empty(work.path())) << c.what;
    }
  }
}

// A signal or a closed standard output while the temporary file exists: the temporary goes,
// a file that was there stays as it was, and the process ends by the signal itself, as a
// shell expects (SIGPIPE: status 141 in the shell). A signal ignored when kelvo started stays
// ignored.
TEST(Generator, ASignalOrAClosedOutputWhileTheFileIsWrittenLeavesNoTemporaryFile) {
  const std::string good = "1 2\n10\n20\n";
  const temp_dir sample_root;
  const sample one_level = make_sample(sample_root.path() / "www", {{100000, 320, 180, "avc1.42c00d", 24}}, 2, 2);
  std::string mpd = read_file(one_level.dir / one_level.mpd_name);
  // Levels above 2160 lines, each of which prints a warning while the table is built: far more
  // output than a pipe holds, so a reader that stops after the first line closes the pipe
  // while kelvo still writes.
  std::string too_high;
  for (int i = 0; i < 5000; ++i) {
    too_high += "      <Representation id=\"h" + std::to_string(i) +
                "\" bandwidth=\"90000000\" width=\"7680\" height=\"4320\" codecs=\"avc1.640034\" frameRate=\"24\"/>\n";
  }
  const std::size_t set_end = mpd.find("    </AdaptationSet>");
  ASSERT_NE(set_end, std::string::npos);
  const std::string noisy_mpd = std::string(mpd).insert(set_end, too_high);
  const std::string broken_pipe = "kelvo: cannot write to standard output: " + std::string(std::strerror(EPIPE)) + "\n";
  struct {
    std::string what;
    bool noisy;                                       // the MPD with the warnings
    int signal;                                       // sent once the first HEAD request waits
    int then_signal;                                  // right after it
    std::optional<std::size_t> close_stdout_after;    // lines, as `| head -N`
    std::vector<int> ignored;                         // at start
    int ended_by;                                     // the signal that ends kelvo; 0: it exits
    int status;                                       // when it exits
    std::string err;
  } cases[] = {
      {"SIGINT", false, SIGINT, 0, std::nullopt, {}, SIGINT, -1, ""},
      {"SIGTERM", false, SIGTERM, 0, std::nullopt, {}, SIGTERM, -1, ""},
      {"SIGHUP", false, SIGHUP, 0, std::nullopt, {}, SIGHUP, -1, ""},
      {"SIGPIPE sent", false, SIGPIPE, 0, std::nullopt, {}, SIGPIPE, -1, ""},
      {"| head -1", true, 0, 0, 1, {}, SIGPIPE, -1, ""},
      {"standard output closed before the first line", true, 0, 0, 0, {}, SIGPIPE, -1, ""},
      {"SIGHUP ignored at start, then SIGTERM", false, SIGHUP, SIGTERM, std::nullopt, {SIGHUP}, SIGTERM, -1, ""},
      {"SIGINT and SIGTERM ignored at start, then SIGHUP", false, SIGINT, SIGHUP, std::nullopt, {SIGINT, SIGTERM},
       SIGHUP, -1, ""},
      // The write fails instead: the run ends at its next flush and removes the file itself.
      {"SIGPIPE ignored at start, | head -1", true, 0, 0, 1, {SIGPIPE}, 0, 1, broken_pipe},
  };
  for (const auto& c : cases) {
    for (const bool file_before : {false, true}) {
      const std::string what = c.what + (file_before ? ", next to a good file" : "");
      const std::string& served = c.noisy ? noisy_mpd : mpd;
      // The MPD, then a HEAD request that is answered only after the run's time limit.
      const scripted_server slow({
          {step::await_request(),
           step::send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(served.size()) + "\r\n\r\n" + served),
           step::close()},
          {step::await_request(), step::pause(std::chrono::seconds(30)),
           step::send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n"), step::close()},
      });
      temp_dir work;
      if (file_before) std::ofstream(work.path() / list_name) << good;
      run_options options{.limit = std::chrono::seconds(20),
                          .signal = c.signal,
                          .signal_when = [&] { return slow.request_lines().size() >= 2; },  // the MPD and a HEAD
                          .then_signal = c.then_signal,
                          .close_stdout_after_lines = c.close_stdout_after,
                          .ignored_signals = c.ignored};
      const program_run run = run_kelvo({"play", slow.url("/sample.mpd"), "-gensegmfile", "true"}, work.path(), options);
      ASSERT_FALSE(run.timed_out) << what;
      EXPECT_EQ(run.signal, c.ended_by) << what << ": ended by " << (run.signal != 0 ? ::strsignal(run.signal) : "exit");
      EXPECT_EQ(run.status, c.status) << what;
      EXPECT_EQ(run.err, c.err) << what;
      if (c.close_stdout_after) {
        // Nothing was asked of the server beyond the MPD.
        EXPECT_EQ(slow.request_lines().size(), 1U) << what;
      }
      EXPECT_EQ(segment_list_temporaries(work.path()), std::vector<std::string>{}) << what;
      if (file_before) {
        EXPECT_EQ(read_file(work.path() / list_name), good) << what;
        EXPECT_EQ(directory_names(work.path()), std::vector<std::string>{list_name}) << what;
      } else {
        EXPECT_TRUE(fs::is_empty(work.path())) << what;
      }
    }
  }
}

// Four levels whose segment sizes vary around their rates (make-sample's fixed seed).
const std::vector<sample_level> four_levels = {{100000, 320, 180, "avc1.42c00d", 24},
                                               {300000, 640, 360, "avc1.4d401e", 24},
                                               {1000000, 1280, 720, "avc1.64001f", 24},
                                               {8000000, 1920, 1080, "avc1.640028", 24}};

// The Rep_Level and Byte_Size columns of a run, one "level/size" text per segment.
std::vector<std::string> choices(const program_run& run) {
  std::vector<std::string> out;
  for (const auto& line : split_play_output(run.out).lines) {
    const auto f = fields(line);
    out.push_back(f.at(4) + "/" + f.at(7));
  }
  return out;
}

TEST(SegmentList, LocalAndRemoteListsGiveTheSizeAwareAlgorithmsTheSameChoicesAsHeadRequests) {
  constexpr std::int64_t segments = 10;
  const presentation_server s(four_levels, segments, 2);
  temp_dir generated;
  ASSERT_EQ(run_kelvo({"play", s.mpd_url(), "-gensegmfile", "true"}, generated.path()).status, 0);
  const std::string list = read_file(generated.path() / list_name);
  ASSERT_EQ(list, s.expected_list(four_levels.size()));
  fs::copy_file(generated.path() / list_name, s.presentation.dir / list_name);

  // "-initb 100" is never reached in 10 segments, so the buffer never drains: it is 2 s per
  // segment downloaded, whatever the download times. bba-1 then depends on the sizes and the
  // buffer alone; bba-2 as well while each segment takes less than a quarter of its 2 s, and
  // arbiter while loopback throughput is far above the highest rate (8 Mbit/s). So these runs
  // choose alike exactly when the algorithm sees the same sizes.
  for (const std::string algorithm : {"bba-1", "bba-2", "arbiter"}) {
    std::map<std::string, std::vector<std::string>> by_source;
    for (const std::string source : {"head", "local", "remote"}) {
      temp_dir work;
      if (source == "local") fs::copy_file(generated.path() / list_name, work.path() / list_name);
      const std::size_t before = s.server.access_log().size();
      const program_run run =
          run_kelvo({"play", s.mpd_url(), "-adapt", algorithm, "-segmentlist", source, "-initb", "100"}, work.path());
      const std::string what = algorithm + " " + source;
      ASSERT_EQ(run.status, 0) << what << "\n" << run.out << run.err;
      by_source[source] = choices(run);
      ASSERT_EQ(by_source[source].size(), static_cast<std::size_t>(segments)) << what << "\n" << run.out;

      // The MPD, the list when remote, and a segment with its probe per segment.
      const std::size_t expected = 1 + (source == "remote" ? 1 : 0) + 2 * segments +
                                   (source == "head" ? four_levels.size() * segments : 0);
      ASSERT_TRUE(s.server.wait_for_log(before + expected)) << what;
      const auto requests = s.requests_since(before);
      EXPECT_EQ(requests.size(), expected) << what;
      EXPECT_EQ(count_starting(requests, "HEAD "), source == "head" ? four_levels.size() * segments : 0U) << what;
      const std::size_t list_requests = count_starting(requests, "GET /" + list_name);
      EXPECT_EQ(list_requests, source == "remote" ? 1U : 0U) << what;
      if (source == "remote") {
        // Right after the MPD, on the run's kept connection.
        EXPECT_EQ(requests.at(1).request, "GET /" + list_name + " HTTP/1.1");
        EXPECT_EQ(requests.at(1).connection, requests.at(0).connection);
        EXPECT_EQ(requests.at(1).connection_requests, 2U);
      }
      EXPECT_EQ(run.out.find("Starting of downloading headers"), source == "head" ? 0U : std::string::npos) << what;
    }
    EXPECT_EQ(by_source["local"], by_source["head"]) << algorithm;
    EXPECT_EQ(by_source["remote"], by_source["head"]) << algorithm;
  }
}

TEST(SegmentList, TheAlgorithmSeesTheSizesOfTheLocalFile) {
  // The same run with a list in which level 3's segments are all 1 byte: at an empty buffer
  // bba-1 takes the smallest segment it may, so the first segment comes from level 3
  // (1000 kbit/s) instead of level 1.
  const presentation_server s(four_levels, 3, 2);
  std::string list = s.expected_list(four_levels.size());
  {
    temp_dir work;
    std::ofstream(work.path() / list_name) << list;
    const program_run run = run_kelvo({"play", s.mpd_url(), "-adapt", "bba-1", "-segmentlist", "local"}, work.path());
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(fields(split_play_output(run.out).lines.at(0)).at(4), "100") << run.out;
  }
  const std::size_t block = list.find("3 3\n");
  ASSERT_NE(block, std::string::npos);
  list.replace(block, list.find("4 3\n") - block, "3 3\n1\n1\n1\n");
  temp_dir work;
  std::ofstream(work.path() / list_name) << list;
  const program_run run = run_kelvo({"play", s.mpd_url(), "-adapt", "bba-1", "-segmentlist", "local"}, work.path());
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(fields(split_play_output(run.out).lines.at(0)).at(4), "1000") << run.out;
}

TEST(SegmentList, AListThatCannotBeReadEndsTheRunBeforeTheFirstSegment) {
  const presentation_server s(four_levels, 3, 2);
  const std::string short_list = "1 2\n10\n20\n2 2\n10\n20\n3 2\n10\n20\n4 2\n10\n20\n";
  struct {
    std::string what;
    std::vector<std::string> flags;
    std::string local_file;  // written into the working directory when not empty
    std::string report;
  } cases[] = {
      {"no local file", {"-segmentlist", "local"}, "",
       "(Failure \"Cannot open " + list_name + ": No such file or directory\")\n"},
      {"a local list too short for the presentation", {"-segmentlist", "local"}, short_list,
       "(Failure\n  \"total segment number in file is less than the expected number of segments for playing\")\n"},
      {"no remote file", {"-segmentlist", "remote"}, "",
       failure_text("Segment list: the server answered 404 Not Found for " + s.server.url("/" + list_name))},
  };
  for (auto& c : cases) {
    temp_dir work;
    if (!c.local_file.empty()) std::ofstream(work.path() / list_name) << c.local_file;
    c.flags.insert(c.flags.begin(), {"play", s.mpd_url(), "-adapt", "arbiter"});
    const program_run run = run_kelvo(c.flags, work.path());
    EXPECT_EQ(run.status, 1) << c.what;
    EXPECT_EQ(run.out, c.report) << c.what;
  }
  // -lastsegmindex 2 asks no more than the short list holds.
  temp_dir work;
  std::ofstream(work.path() / list_name) << short_list;
  const program_run run = run_kelvo(
      {"play", s.mpd_url(), "-adapt", "arbiter", "-segmentlist", "local", "-lastsegmindex", "2"}, work.path());
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(split_play_output(run.out).lines.size(), 2U) << run.out;
}

}  // namespace
}  // namespace kelvo::testing
