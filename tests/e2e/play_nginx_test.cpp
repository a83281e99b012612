// Whole runs of the play command against nginx serving generated presentations.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/nginx.hpp"
#include "support/run_kelvo.hpp"
#include "support/sample.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::testing {
namespace {

namespace fs = std::filesystem;

// Starts nginx on a generated presentation, runs the play command as a separate program and judges
// it from outside: by its output columns, the files it leaves and the server's access log. A test
// builds a served fixture, plays through it and usually hands the result to expect_complete_run
// before checking its own point. The access log grows for as long as a fixture lives, so tests
// that run several times on one fixture compare against the log size taken before each run. They
// also empty the working directory between runs, because run_dir() accepts exactly one run
// directory.
const std::string header =
    "Seg_#  Arr_time  Del_Time  Stall_Dur  Rep_Level  Del_Rate  Act_Rate  Byte_Size  Buff_Level  RTT   ";

// Several codecs and heights; bandwidths all differ, so a line's Rep_Level names its level.
const std::vector<sample_level> mixed_levels = {
    {250000, 320, 180, "avc1.42c00d", 24},   {500000, 640, 360, "avc1.4d401e", 24},
    {800000, 640, 360, "hev1.1.6.L93.B0", 24}, {1000000, 854, 480, "avc1.4d401f", 24},
    {2000000, 1280, 720, "avc1.64001f", 30}, {3000000, 1920, 1080, "vp09.00.10.08", 30},
};

// A served directory with its nginx; the working directory of the runs is separate.
struct served {
  // Members are built in this order and the constructor depends on it: make_sample writes below
  // root, and the server then starts on the directory that was filled. Destruction runs backwards,
  // so the server goes before the directory it serves.
  temp_dir root;
  sample presentation;
  nginx server;
  temp_dir work;

  // directives are extra nginx configuration lines, each with its own semicolon. The rate-limit
  // tests pass fixed as true because their timing rests on exact segment sizes, bandwidth x
  // duration / 8: 118000 bit/s over 2 s gives 29500 bytes.
  served(const std::vector<sample_level>& levels, std::int64_t segments, std::int64_t duration,
         std::vector<std::string> directives = {}, bool fixed = false)
      : presentation(make_sample(root.path() / "www", levels, segments, duration, fixed)),
        server(root.path() / "www", std::move(directives)) {}

  std::string mpd_url() const { return server.url("/" + presentation.mpd_name); }

  // The command and URL go in front of the flags, so {"-adapt", "conv"} becomes play <url> -adapt
  // conv. flags is a copy, which leaves the caller's list as it was.
  program_run play(std::vector<std::string> flags, std::chrono::seconds limit = std::chrono::seconds(60)) const {
    flags.insert(flags.begin(), {"play", mpd_url()});
    return run_kelvo(flags, work.path(), limit);
  }

  // Gives an empty path when there is no run directory or more than one, so a caller has to test
  // for empty before building file names on it.
  fs::path run_dir() const {
    const auto dirs = run_directories(work.path());
    return dirs.size() == 1 ? dirs.front() : fs::path();
  }
};

// The checks every complete run must pass: header, one line per segment, each segment file
// equal to the served file of the level its line names, and the summary equal to summary.log.
void expect_complete_run(const served& s, const program_run& run, std::int64_t segments, const std::string& what) {
  // A failed ASSERT returns from this helper alone; the calling test carries on with its own
  // checks afterwards.
  ASSERT_FALSE(run.timed_out) << what;
  EXPECT_EQ(run.status, 0) << what << "\n" << run.out << run.err;
  const play_output out = split_play_output(run.out);
  EXPECT_EQ(out.header, header) << what;
  // The count has to be fatal, since the loop below indexes out.lines up to segments.
  ASSERT_EQ(static_cast<std::int64_t>(out.lines.size()), segments) << what << "\n" << run.out;
  const fs::path dir = s.run_dir();
  ASSERT_FALSE(dir.empty()) << what;
  for (std::int64_t n = 1; n <= segments; ++n) {
    const auto f = fields(out.lines[static_cast<std::size_t>(n - 1)]);
    // Fatal as well, because columns are read by position: 0 is Seg_#, 4 is Rep_Level and 7 is
    // Byte_Size.
    ASSERT_EQ(f.size(), 10U) << what << ": " << out.lines[static_cast<std::size_t>(n - 1)];
    EXPECT_EQ(f[0], std::to_string(n)) << what;
    // Rep_Level is printed in kbit/s, so 250 leads back to the 250000 level. Sample bandwidths
    // must therefore be whole multiples of 1000, or the lookup would name a level that does not
    // exist.
    const std::int64_t bandwidth = std::stoll(f[4]) * 1000;
    const fs::path served_file = s.presentation.segment_file(bandwidth, n);
    const std::string body = read_file(served_file);
    EXPECT_EQ(f[7], std::to_string(body.size())) << what << " segment " << n;
    // Comparing inside EXPECT_TRUE keeps a mismatch from dumping two whole media bodies into the
    // test output, as EXPECT_EQ would.
    EXPECT_TRUE(read_file(dir / ("seg-" + std::to_string(n) + ".m4s")) == body)
        << what << ": seg-" << n << ".m4s differs from " << served_file;
  }
  EXPECT_FALSE(fs::exists(dir / ("seg-" + std::to_string(segments + 1) + ".m4s"))) << what;
  // temp.tmp has to remain and be empty after the run; file_size throws if it is absent.
  EXPECT_EQ(fs::file_size(dir / "temp.tmp"), 0U) << what;
  EXPECT_NE(out.after.find("\nDownloaded " + std::to_string(segments) + " segments"), std::string::npos)
      << what << "\n" << out.after;
  EXPECT_EQ(out.after, read_file(dir / "summary.log")) << what;
}

TEST(PlayNginx, EveryAlgorithmPlaysACompleteRun) {
  served s(mixed_levels, 6, 2);
  for (const std::string algorithm : {"conv", "bba-0", "bba-1", "bba-2", "arbiter"}) {
    // Without this the second algorithm would add a second run directory, run_dir() would return
    // an empty path and the complete-run check would fail.
    fs::remove_all(s.work.path());
    fs::create_directory(s.work.path());
    const std::size_t log_before = s.server.access_log().size();
    const program_run run = s.play({"-adapt", algorithm});
    expect_complete_run(s, run, 6, algorithm);
    // The size-aware algorithms collect every segment's size first, with HEAD requests.
    std::size_t heads = 0;
    const auto log = s.server.access_log();
    for (std::size_t i = log_before; i < log.size(); ++i) heads += log[i].request.rfind("HEAD ", 0) == 0 ? 1 : 0;
    const bool size_aware = algorithm == "bba-1" || algorithm == "bba-2" || algorithm == "arbiter";
    // Six levels of six segments make 36 HEAD requests, whichever levels are played later; the
    // other two algorithms must send none.
    EXPECT_EQ(heads, size_aware ? mixed_levels.size() * 6 : 0U) << algorithm;
    if (size_aware) {
      // rfind with position 0 can match at the very start or not at all, so this is a starts-with
      // test: the size progress comes ahead of the header line.
      EXPECT_EQ(run.out.rfind("Starting of downloading headers for representation 1\n", 0), 0U) << run.out;
    }
  }
}

TEST(PlayNginx, LogFileUnderEachNamingRule) {
  served s(mixed_levels, 3, 2);
  const std::regex stamp(R"(\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.\d{6})");
  // V7 and R3 come from the -v 7 and -r 3 of the third case. The second case gives -r without -v
  // and expects the plain name.
  const std::regex trace(R"(trace-\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.\d{6}-demo-V7-R3\.res)");
  struct {
    std::vector<std::string> flags;
    std::string subfolder;
    std::function<bool(const std::string&)> name_matches;
  } cases[] = {
      {{}, "", [&](const std::string& n) { return std::regex_match(n, stamp); }},
      {{"-logname", "mylog", "-r", "5"}, "", [](const std::string& n) { return n == "mylog"; }},
      {{"-logname", "demo", "-v", "7", "-r", "3"}, "", [&](const std::string& n) { return std::regex_match(n, trace); }},
      {{"-subfolder", "out/logs"}, "out/logs", [&](const std::string& n) { return std::regex_match(n, stamp); }},
  };
  for (auto& c : cases) {
    fs::remove_all(s.work.path());
    fs::create_directory(s.work.path());
    // The switch goes in front, so the case's own first flag and value sit at positions 2 and 3,
    // where the label below picks them up; the default case has just these two entries.
    c.flags.insert(c.flags.begin(), {"-turnlogon", "true"});
    const program_run run = s.play(c.flags);
    const std::string what = c.flags.size() > 2 ? c.flags[2] + " " + c.flags[3] : "default";
    expect_complete_run(s, run, 3, what);
    const fs::path dir = c.subfolder.empty() ? s.run_dir() : s.work.path() / c.subfolder;
    std::vector<fs::path> logs;
    for (const auto& entry : fs::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      // Whatever is not a known run file counts as a log, and exactly one must be left. A new kind
      // of file in the run directory has to be added here.
      if (name != "temp.tmp" && name != "summary.log" && name.rfind("seg-", 0) != 0) logs.push_back(entry.path());
    }
    ASSERT_EQ(logs.size(), 1U) << what;
    EXPECT_TRUE(c.name_matches(logs.front().filename().string())) << what << ": " << logs.front();
    const std::string text = read_file(logs.front());
    const auto lines = split_play_output(text);
    EXPECT_EQ(lines.header, header) << what;
    EXPECT_EQ(lines.lines.size(), 3U) << what << "\n" << text;
    // The file layout ends each line with the RTT and two blanks.
    for (const auto& line : lines.lines) EXPECT_EQ(line.substr(line.size() - 2), "  ") << what;
  }
}

TEST(PlayNginx, NoSegsStopsWithTheSummaryBeforeTheNextRequest) {
  served s(mixed_levels, 6, 2);
  for (const std::int64_t k : {0, 3}) {
    fs::remove_all(s.work.path());
    fs::create_directory(s.work.path());
    const std::size_t before = s.server.access_log().size();
    const program_run run = s.play({"-no-segs", std::to_string(k)});
    EXPECT_EQ(run.status, 0) << k << run.out;
    const play_output out = split_play_output(run.out);
    EXPECT_EQ(static_cast<std::int64_t>(out.lines.size()), k) << run.out;
    // The codec named is that of the level chosen for segment k + 1 (level 1 for k = 0).
    EXPECT_NE(out.after.find("\nDownloaded " + std::to_string(k) + " segments (2-second "), std::string::npos)
        << out.after;
    EXPECT_EQ(out.after, read_file(s.run_dir() / "summary.log"));
    // Segments are numbered from 1, so for k = 0 there is no last file to look for.
    EXPECT_TRUE(fs::exists(s.run_dir() / ("seg-" + std::to_string(k) + ".m4s")) || k == 0);
    EXPECT_FALSE(fs::exists(s.run_dir() / ("seg-" + std::to_string(k + 1) + ".m4s")));
    // The MPD, then a segment and its probe per segment: nothing for segment k + 1.
    s.server.wait_for_log(before + 1 + 2 * static_cast<std::size_t>(k));
    // Waiting first lets late log entries arrive; the exact comparison then catches surplus ones.
    // For k = 3 that is 1 + 2 x 3 = 7 requests.
    EXPECT_EQ(s.server.access_log().size(), before + 1 + 2 * static_cast<std::size_t>(k));
    if (k == 0) {
      EXPECT_NE(out.after.find("(2-second h264)"), std::string::npos) << out.after;
      EXPECT_NE(out.after.find("Round Trip Time (RTT) min/avg/max:\t\t   0.000/0.000/0.000\n"), std::string::npos);
      // An average over no segments would be 0/0, which prints as nan unless the empty run is
      // handled apart.
      EXPECT_EQ(out.after.find("nan"), std::string::npos);
    }
  }
}

// No segment to play (a count of 0 or below, or "-no-segs" 0): the header and a summary of
// zeros, status 0, no segment file and no request after the MPD, not even for the sizes.
TEST(PlayNginx, NoSegmentToPlayPrintsTheHeaderAndASummaryOfZeros) {
  served s(mixed_levels, 3, 2);
  {
    // Three segments of 2 s give PT6S. Setting the duration to PT0S yields a presentation without
    // segments while the rest of the MPD stays valid.
    std::string mpd = read_file(s.presentation.dir / "sample.mpd");
    const std::string duration = "mediaPresentationDuration=\"PT6S\"";
    ASSERT_NE(mpd.find(duration), std::string::npos);
    mpd.replace(mpd.find(duration), duration.size(), "mediaPresentationDuration=\"PT0S\"");
    std::ofstream(s.presentation.dir / "zero.mpd") << mpd;
  }
  const std::string zeros =
      "Round Trip Time (RTT) min/avg/max:\t\t   0.000/0.000/0.000\n"
      "Delivery rate min/avg/max:\t\t           0.000/0.000/0.000 KB/s\n"
      "Number of stalls/Total stall time:\t\t   0/0.000\n"
      "Representation level min/avg/max:\t\t   0.000/0.000/0.000 KB/s\n"
      "Resolution min/mode/max:\t\t\t   0x0/0x0/0x0 \n";
  const std::string downloaded = "\nDownloaded 0 segments (2-second h264) totalling    0.00 MB\n";
  const std::string score = "P.1203 Quality of Experience:\t\t\t   0.0000\n";
  // The size-aware cases show that no sizes are sought: the local and remote ones have no list
  // file to find, yet must end with status 0.
  struct {
    std::string mpd;
    std::vector<std::string> flags;
    bool extended;
  } cases[] = {
      {"sample.mpd", {"-lastsegmindex", "0"}, false},
      {"sample.mpd", {"-lastsegmindex", "-3"}, false},
      {"zero.mpd", {}, false},
      {"sample.mpd", {"-no-segs", "0"}, false},
      {"sample.mpd", {"-lastsegmindex", "0", "-adapt", "bba-1"}, false},
      {"zero.mpd", {"-adapt", "arbiter", "-segmentlist", "remote"}, false},
      {"sample.mpd", {"-lastsegmindex", "0", "-adapt", "bba-2", "-segmentlist", "local"}, false},
      {"sample.mpd", {"-lastsegmindex", "0", "-extended", "true"}, true},
      {"sample.mpd", {"-no-segs", "0", "-extended", "true"}, true},
  };
  for (const auto& c : cases) {
    std::string what = c.mpd;
    for (const auto& flag : c.flags) what += " " + flag;
    fs::remove_all(s.work.path());
    fs::create_directory(s.work.path());
    const std::size_t before = s.server.access_log().size();
    std::vector<std::string> args = {"play", s.server.url("/" + c.mpd)};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const program_run run = run_kelvo(args, s.work.path());
    ASSERT_FALSE(run.timed_out) << what;
    EXPECT_EQ(run.status, 0) << what << "\n" << run.out << run.err;
    EXPECT_EQ(run.err, "") << what;
    const play_output out = split_play_output(run.out);
    EXPECT_EQ(out.before, "") << what;
    if (c.extended) {
      // The extended header begins with the plain one and adds its columns after it, so only the
      // start is compared.
      EXPECT_EQ(out.header.rfind(header, 0), 0U) << what << "\n" << out.header;
    } else {
      EXPECT_EQ(out.header, header) << what;
    }
    EXPECT_TRUE(out.lines.empty()) << what << "\n" << run.out;
    // Compared byte for byte, tabs and padding included; the extended score line stands between
    // the download line and the zeros.
    EXPECT_EQ(out.after, downloaded + (c.extended ? score : "") + zeros) << what;
    const fs::path dir = s.run_dir();
    ASSERT_FALSE(dir.empty()) << what;
    EXPECT_EQ(read_file(dir / "summary.log"), out.after) << what;
    EXPECT_FALSE(fs::exists(dir / "seg-1.m4s")) << what;
    ASSERT_TRUE(s.server.wait_for_log(before + 1)) << what;
    const auto log = s.server.access_log();
    ASSERT_EQ(log.size(), before + 1) << what;
    EXPECT_EQ(log.back().request, "GET /" + c.mpd + " HTTP/1.1") << what;
  }
}

TEST(PlayNginx, TheThreeMpdChecksEndTheRunWithStatus1) {
  served s(mixed_levels, 2, 2);
  {
    std::string mpd = read_file(s.presentation.dir / "sample.mpd");
    // The 11 characters of width="320" are replaced, so a level of width 320 has to stay in
    // mixed_levels; if the text were not found, replace would throw.
    mpd.replace(mpd.find("width=\"320\""), 11, "width=\"wide\"");
    std::ofstream(s.presentation.dir / "bad.mpd") << mpd;
  }
  struct {
    std::string url;
    std::vector<std::string> flags;
    std::string line;
  } cases[] = {
      {s.server.url("/missing.mpd"), {},
       "Error: No MPD file was found at the location you specified. Check if it has been moved or is unavailable "
       "and check that it consists of valid XML."},
      {s.server.url("/bad.mpd"), {}, "Error: The MPD file you specified is invalid or incorrectly formatted."},
      {s.mpd_url(), {"-preferred-codec", "av1"}, "Error: The codec you specified was not found in this mpd file"},
  };
  for (auto& c : cases) {
    fs::remove_all(s.work.path());
    fs::create_directory(s.work.path());
    c.flags.insert(c.flags.begin(), {"play", c.url});
    const program_run run = run_kelvo(c.flags, s.work.path());
    EXPECT_EQ(run.status, 1) << c.line;
    // The error line must be the whole standard output, with no column header or summary around
    // it.
    EXPECT_EQ(run.out, c.line + "\n") << c.line;
    // The run directory was made before the MPD was fetched.
    EXPECT_EQ(run_directories(s.work.path()).size(), 1U);
  }
}

TEST(PlayNginx, PersistFalseUsesOneRequestPerConnection) {
  served s(mixed_levels, 4, 2);
  const program_run run = s.play({"-persist", "false"});
  expect_complete_run(s, run, 4, "persist false");
  ASSERT_TRUE(s.server.wait_for_log(9));
  std::set<std::uint64_t> connections;
  for (const auto& entry : s.server.access_log()) {
    // nginx counts requests within a connection, so 1 everywhere means that none was reused.
    EXPECT_EQ(entry.connection_requests, 1U) << entry.request;
    connections.insert(entry.connection);
  }
  EXPECT_EQ(connections.size(), 9U);  // the MPD, and a segment and its probe four times
}

TEST(PlayNginx, KeptConnectionCarriesTheSegmentsAndIsReplacedWhenTheServerClosesIt) {
  for (const bool limited : {false, true}) {
    served s(mixed_levels, 8, 2, limited ? std::vector<std::string>{"keepalive_requests 3;"} : std::vector<std::string>{});
    const program_run run = s.play({});
    expect_complete_run(s, run, 8, limited ? "keepalive_requests 3" : "kept connection");
    ASSERT_TRUE(s.server.wait_for_log(17));
    std::map<std::uint64_t, std::uint64_t> requests_per_connection;
    for (const auto& entry : s.server.access_log()) {
      // The counter rises with each request on a connection, so its largest value is the number of
      // requests that connection carried.
      requests_per_connection[entry.connection] = std::max(requests_per_connection[entry.connection], entry.connection_requests);
    }
    std::uint64_t largest = 0;
    for (const auto& [connection, count] : requests_per_connection) largest = std::max(largest, count);
    if (limited) {
      EXPECT_EQ(largest, 3U);
      // 9 requests (MPD and 8 segments) in threes, and 8 probes on their own connections.
      EXPECT_EQ(requests_per_connection.size(), 3U + 8U);
    } else {
      EXPECT_EQ(largest, 9U);  // the MPD and every segment on one connection
      EXPECT_EQ(requests_per_connection.size(), 1U + 8U);
    }
  }
}

TEST(PlayNginx, AFullBufferWaitsOutsideTheDeliveryTime) {
  // A maximum buffer of 6 s and segments of 4 s: segment 1 leaves 4 s in the buffer, so
  // segment 2 waits twenty times 100 ms before it is requested.
  served s(mixed_levels, 2, 4);
  // Segment 2 fits once the buffer has drained to 2 s, as 2 + 4 = 6.
  const program_run run = s.play({"-maxbuf", "6"});
  expect_complete_run(s, run, 2, "maxbuf 6");
  const auto lines = split_play_output(run.out).lines;
  const auto first = fields(lines.at(0));
  const auto second = fields(lines.at(1));
  EXPECT_GE(std::stoll(second[1]) - std::stoll(first[1]), 2000) << run.out;  // Arr_time
  // A delivery time that included the wait would be at least 2000 ms.
  EXPECT_LT(std::stoll(second[2]), 500) << run.out;                          // Del_Time
  EXPECT_EQ(second[8], "6.000");  // 4 + (4.0 - 20 x 0.1)
}

TEST(PlayNginx, ASegmentLongerThanTheMaximumBufferStartsWithoutWaiting) {
  // A maximum buffer of 2 s below one segment of 4 s: even the empty buffer is full, and the
  // wait ends at once because the buffer is empty.
  served s(mixed_levels, 2, 4);
  const program_run run = s.play({"-maxbuf", "2", "-lastsegmindex", "1"});
  expect_complete_run(s, run, 1, "maxbuf 2");
  EXPECT_EQ(fields(split_play_output(run.out).lines.at(0))[8], "4.000");  // one segment, not 4 - 20 x 0.1
}

TEST(PlayNginx, ConvSettlesBelowARateLimit) {
  // limit_rate 32k is 262144 bit/s. nginx sends a request's first 32768 bytes at once and
  // then 32768 more every second, so a level's segments take whole seconds here: 29500
  // bytes none, 59000 bytes one, 125000 bytes three.
  served s({{118000, 320, 180, "avc1.42c00d", 24}, {236000, 640, 360, "avc1.4d401e", 24},
            {500000, 1280, 720, "avc1.64001f", 30}},
           8, 2, {"limit_rate 32k;"}, true);
  const program_run run = s.play({}, std::chrono::seconds(90));
  expect_complete_run(s, run, 8, "limit_rate 32k");
  const play_output out = split_play_output(run.out);
  // The first four segments are left for the algorithm to settle. After that 118 and 236 pass,
  // while 500 is above the limit of about 262 kbit/s.
  for (std::size_t i = 4; i < out.lines.size(); ++i) {
    EXPECT_LT(std::stoll(fields(out.lines[i])[4]), 262) << out.lines[i];
  }
}

TEST(PlayNginx, ALimitBelowTheLowestLevelStalls) {
  // 20000-byte segments of 1 s behind limit_rate 8k take two seconds each.
  served s({{160000, 320, 180, "avc1.42c00d", 24}, {320000, 640, 360, "avc1.4d401e", 24}}, 3, 1,
           {"limit_rate 8k;"}, true);
  // With no initial buffering, playback starts on the first segment, which therefore shows no
  // stall. Each later one arrives after two seconds against one second buffered, a stall of about
  // 1 s; the bound of 0.5 leaves room for timing.
  const program_run run = s.play({"-initb", "0"}, std::chrono::seconds(60));
  expect_complete_run(s, run, 3, "limit_rate 8k");
  const play_output out = split_play_output(run.out);
  EXPECT_EQ(fields(out.lines[0])[3], "0.000000");
  for (std::size_t i = 1; i < out.lines.size(); ++i) {
    const double stall = std::stod(fields(out.lines[i])[3]);
    EXPECT_GT(stall, 0.5) << out.lines[i];
    EXPECT_EQ(fields(out.lines[i])[8], "1.000") << out.lines[i];  // the buffer ran dry
  }
  // Segments 2 and 3 stall, hence 2; the text stops at the slash because the total time varies
  // from run to run.
  EXPECT_NE(out.after.find("Number of stalls/Total stall time:\t\t   2/"), std::string::npos) << out.after;
}

}  // namespace
}  // namespace kelvo::testing
