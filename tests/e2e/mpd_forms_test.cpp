// MPDs in the forms packagers write: media URLs that name another server, a SegmentList with
// its own timescale, and an MPD of several megabytes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/nginx.hpp"
#include "support/run_kelvo.hpp"
#include "support/sample.hpp"
#include "support/scripted_server.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const sample_level level{100000, 320, 180, "avc1.42c00d", 24};

std::string response(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Every occurrence of `from` in `text` replaced by `to`.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::size_t count_requests(const std::vector<nginx::log_entry>& log, const std::string& prefix) {
  std::size_t n = 0;
  for (const auto& entry : log) n += entry.request.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

// A run's segment lines: one per segment, each file the served one, and the summary.
void expect_played(const program_run& run, const fs::path& work, const sample& s, const std::string& what) {
  ASSERT_FALSE(run.timed_out) << what << "\n" << run.out;
  EXPECT_EQ(run.status, 0) << what << "\n" << run.out << run.err;
  const play_output out = split_play_output(run.out);
  ASSERT_EQ(out.lines.size(), static_cast<std::size_t>(s.segments)) << what << "\n" << run.out;
  const auto dirs = run_directories(work);
  ASSERT_EQ(dirs.size(), 1U) << what;
  for (std::int64_t n = 1; n <= s.segments; ++n) {
    const std::string body = read_file(s.segment_file(level.bandwidth, n));
    EXPECT_EQ(fields(out.lines[static_cast<std::size_t>(n - 1)]).at(7), std::to_string(body.size())) << what;
    EXPECT_TRUE(read_file(dirs.front() / ("seg-" + std::to_string(n) + ".m4s")) == body) << what << ": segment " << n;
  }
  EXPECT_NE(out.after.find("\nDownloaded " + std::to_string(s.segments) + " segments (2-second h264)"),
            std::string::npos)
      << what << "\n" << out.after;
}

// The MPD on one server, its segments on another (nginx on another port): the segments, their
// RTT probes and the HEAD requests go to the server the media URLs name, and the MPD's server
// sees the MPD request alone.
TEST(MpdForms, AbsoluteMediaUrlsAreRequestedFromTheServerTheyName) {
  for (const bool list : {false, true}) {
    temp_dir root;
    const sample s = make_sample(root.path() / "www", {level}, 3, 2, false, list);
    const nginx segments(root.path() / "www");
    const std::string mpd = replace_all(read_file(s.dir / s.mpd_name), "media=\"rep1/",
                                        "media=\"" + segments.url("/rep1/"));
    const struct {
      const char* mode;
      std::vector<std::string> flags;
      std::size_t gets;   // segment requests at the other server, probes included
      std::size_t heads;  // HEAD requests there
    } modes[] = {
        {"a play run on the kept connection", {}, 6, 0},
        {"a play run on fresh connections", {"-persist", "false"}, 6, 0},
        {"a play run with the HEAD collection", {"-adapt", "bba-1"}, 6, 3},
        {"the generator", {"-gensegmfile", "true"}, 0, 3},
    };
    for (const auto& m : modes) {
      const std::string what = std::string(list ? "SegmentList, " : "SegmentTemplate, ") + m.mode;
      // Anything but the MPD request is answered with a 404 page here.
      const scripted_server mpd_server({{step::await_request(), step::send(response(mpd)), step::await_request(),
                                         step::send("HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope"),
                                         step::close()}});
      temp_dir work;
      const std::size_t before = segments.access_log().size();
      std::vector<std::string> args = {"play", mpd_server.url("/a.mpd")};
      args.insert(args.end(), m.flags.begin(), m.flags.end());
      const program_run run = run_kelvo(args, work.path(), 20s);
      if (m.gets == 0) {
        ASSERT_FALSE(run.timed_out) << what;
        EXPECT_EQ(run.status, 0) << what << "\n" << run.out << run.err;
        std::string expected = "1 3\n";
        for (std::int64_t n = 1; n <= 3; ++n) expected += std::to_string(fs::file_size(s.segment_file(level.bandwidth, n))) + "\n";
        EXPECT_EQ(read_file(work.path() / "segmentlist_a.mpd.txt"), expected) << what;
      } else {
        expect_played(run, work.path(), s, what);
      }
      EXPECT_EQ(mpd_server.request_lines(), std::vector<std::string>{"GET /a.mpd HTTP/1.1"}) << what;
      EXPECT_TRUE(segments.wait_for_log(before + m.gets + m.heads, 2s)) << what;
      const auto all = segments.access_log();
      const std::vector<nginx::log_entry> log(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
      EXPECT_EQ(log.size(), m.gets + m.heads) << what;
      EXPECT_EQ(count_requests(log, "GET /rep1/seg-"), m.gets) << what;
      EXPECT_EQ(count_requests(log, "HEAD /rep1/seg-"), m.heads) << what;
      for (const auto& entry : log) EXPECT_EQ(entry.status, 200) << what << ": " << entry.request;
    }
  }
}

// A SegmentList duration counts in its timescale's units: 2000000 of 1/1000000 s is a 2-second
// segment, so every segment is played at once, with the rates of 2-second segments.
TEST(MpdForms, ASegmentListDurationInItsTimescale) {
  temp_dir root;
  const sample s = make_sample(root.path() / "www", {level}, 3, 2, false, true);
  const std::string original = read_file(s.dir / s.mpd_name);
  const std::string mpd = replace_all(original, "<SegmentList duration=\"2\">",
                                      "<SegmentList timescale=\"1000000\" duration=\"2000000\">");
  ASSERT_NE(mpd, original);
  std::ofstream(s.dir / s.mpd_name, std::ios::trunc) << mpd;
  const nginx server(root.path() / "www");
  temp_dir work;
  // Three segments take well under a second; a run that waits for a 23-day buffer to drain
  // is stopped.
  const program_run run = run_kelvo({"play", server.url("/" + s.mpd_name)}, work.path(), 15s);
  expect_played(run, work.path(), s, "timescale 1000000");
  for (const std::string& line : split_play_output(run.out).lines) {
    const auto f = fields(line);
    // Act_Rate in kbit/s: the size in bits over 2 s.
    EXPECT_EQ(f.at(6), std::to_string(std::stoll(f.at(7)) * 8 / 2 / 1000)) << line;
  }
}

// An MPD of some megabytes (a long SegmentList) is read whole and plays.
TEST(MpdForms, AnMpdOfSeveralMegabytesPlays) {
  temp_dir root;
  const sample s = make_sample(root.path() / "www", {level}, 2, 2, false, true);
  constexpr int entries = 100000;
  std::string urls;
  for (int n = 1; n <= entries; ++n) urls += "<SegmentURL media=\"rep1/seg-" + std::to_string(n) + ".m4s\"/>\n";
  const std::string original = read_file(s.dir / s.mpd_name);
  const std::size_t from = original.find("<SegmentURL");
  const std::size_t to = original.find("</SegmentList>");
  ASSERT_NE(from, std::string::npos);
  std::string mpd = original.substr(0, from) + urls + original.substr(to);
  mpd = replace_all(mpd, "mediaPresentationDuration=\"PT4S\"",
                    "mediaPresentationDuration=\"PT" + std::to_string(2 * entries) + "S\"");
  ASSERT_GT(mpd.size(), 3U << 20);
  std::ofstream(s.dir / s.mpd_name, std::ios::trunc) << mpd;
  const nginx server(root.path() / "www");
  temp_dir work;
  const program_run run = run_kelvo({"play", server.url("/" + s.mpd_name), "-lastsegmindex", "2"}, work.path(), 60s);
  expect_played(run, work.path(), s, "an MPD of " + std::to_string(mpd.size()) + " bytes");
}

// An MPD whose XML tree or level table would pass its memory limit ends a run and the
// generator with a text that names the MPD and the limit, before any other request, and the
// run stays far below 2 GiB meanwhile: empty elements take 16 bytes of tree for each byte of
// text (this one's whole tree would take more than 2 GiB), and a BaseURL of 1 MB in front of
// 3,000 templates would make a level table of 3 GB from an MPD of 4 MB.
TEST(MpdForms, AnMpdWhoseTreeOrTablePassesItsMemoryLimitIsRefused) {
  temp_dir root;
  const sample s = make_sample(root.path() / "www", {level}, 2, 2, false, true);
  const std::string original = read_file(s.dir / s.mpd_name);
  const std::size_t end = original.rfind("</MPD>");
  ASSERT_NE(end, std::string::npos);
  constexpr int blocks = 35;  // of 4 MB each
  {
    std::ofstream out(s.dir / s.mpd_name, std::ios::trunc | std::ios::binary);
    out << original.substr(0, end);
    std::string block;
    for (int i = 0; i < 1000000; ++i) block += "<a/>";
    for (int i = 0; i < blocks; ++i) out << block;
    out << original.substr(end);
  }
  {
    std::ofstream out(s.dir / "base.mpd", std::ios::trunc | std::ios::binary);
    out << "<MPD mediaPresentationDuration=\"PT4S\"><Period><AdaptationSet><BaseURL>" << std::string(1000000, 'b')
        << "/</BaseURL>";
    for (int i = 0; i < 3000; ++i) {
      out << "<Representation bandwidth=\"" << 100000 + i
          << "\" width=\"320\" height=\"180\" codecs=\"avc1.42c00d\" frameRate=\"24\">"
             "<SegmentTemplate timescale=\"1\" duration=\"2\" startNumber=\"1\" media=\"seg-$Number$.m4s\"/>"
             "</Representation>";
    }
    out << "</AdaptationSet></Period></MPD>\n";
  }
  const nginx server(root.path() / "www");
  const struct {
    std::string mpd_name;
    std::string limit;  // "The XML tree ..." or "The level table ...", and its bytes
  } mpds[] = {
      {s.mpd_name, "The XML tree of the MPD {url} takes more than the limit of 536870912 bytes of memory"},
      {"base.mpd", "The level table of the MPD {url} takes more than the limit of 402653184 bytes of memory"},
  };
  const struct {
    const char* mode;
    std::vector<std::string> flags;
  } modes[] = {
      {"a play run", {}},
      {"the generator", {"-gensegmfile", "true"}},
  };
  for (const auto& m : mpds) {
    const std::string url = server.url("/" + m.mpd_name);
    std::string text = m.limit;
    text.replace(text.find("{url}"), 5, url);
    for (const auto& mode : modes) {
      SCOPED_TRACE(m.mpd_name + ", " + mode.mode);
      temp_dir work;
      const std::size_t before = server.access_log().size();
      std::vector<std::string> args = {"play", url};
      args.insert(args.end(), mode.flags.begin(), mode.flags.end());
      const program_run run = run_kelvo(args, work.path(), 60s);
      ASSERT_FALSE(run.timed_out);
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.out, failure_text(text));
      EXPECT_EQ(run.err, "");
      EXPECT_LT(run.peak_rss_kib, 2L << 20);
      ASSERT_TRUE(server.wait_for_log(before + 1, 2s));
      const auto all = server.access_log();
      EXPECT_EQ(all.size(), before + 1);
      EXPECT_EQ(all.back().request, "GET /" + m.mpd_name + " HTTP/1.1");
      EXPECT_FALSE(fs::exists(work.path() / ("segmentlist_" + m.mpd_name + ".txt")));
    }
  }
}

// A level whose segments last under one whole second, or a presentation duration beyond the
// double range, ends a run and the generator once the MPD is read: the level and its
// duration, or the duration's value, are named, and no segment, HEAD or segment-list request
// is made and no segment-list file written.
TEST(MpdForms, SegmentsUnderOneSecondOrADurationOutOfRangeAreRefusedBeforeAnySegmentRequest) {
  temp_dir root;
  const sample_level second{200000, 640, 360, "avc1.4d401e", 24};
  const sample templates = make_sample(root.path() / "www", {level, second}, 2, 2);
  const sample lists = make_sample(root.path() / "www", {level}, 2, 2, false, true, "list.mpd");
  const std::string template_mpd = read_file(templates.dir / templates.mpd_name);
  const std::string list_mpd = read_file(lists.dir / lists.mpd_name);
  const std::string tail = " whole seconds: segments must last at least one second";
  const struct {
    std::string name;  // the MPD's file name
    std::string from, to, in;
    std::string message;
  } mpds[] = {
      {"first.mpd", "duration=\"2000\" startNumber=\"1\" media=\"rep1/", "duration=\"999\" startNumber=\"1\" media=\"rep1/",
       template_mpd, "Level 1 (bandwidth 100000 bit/s) has a segment duration of 0" + tail},
      {"second.mpd", "duration=\"2000\" startNumber=\"1\" media=\"rep2/", "duration=\"500\" startNumber=\"1\" media=\"rep2/",
       template_mpd, "Level 2 (bandwidth 200000 bit/s) has a segment duration of 0" + tail},
      {"short-list.mpd", "<SegmentList duration=\"2\">", "<SegmentList timescale=\"1000\" duration=\"500\">", list_mpd,
       "Level 1 (bandwidth 100000 bit/s) has a segment duration of 0" + tail},
      {"endless.mpd", "mediaPresentationDuration=\"PT4S\"",
       "mediaPresentationDuration=\"PT1" + std::string(400, '0') + "S\"", template_mpd,
       "mediaPresentationDuration PT1" + std::string(27, '0') + "..." + std::string(9, '0') + "S is out of range"},
  };
  for (const auto& m : mpds) {
    const std::string changed = replace_all(m.in, m.from, m.to);
    ASSERT_NE(changed, m.in) << m.name;
    std::ofstream(templates.dir / m.name) << changed;
  }
  const nginx server(root.path() / "www");
  const struct {
    const char* mode;
    std::vector<std::string> flags;
  } modes[] = {
      {"a conv run", {}},
      {"a bba-1 run with the HEAD collection", {"-adapt", "bba-1"}},
      {"an arbiter run with the remote segment list", {"-adapt", "arbiter", "-segmentlist", "remote"}},
      {"the generator", {"-gensegmfile", "true"}},
  };
  for (const auto& m : mpds) {
    for (const auto& mode : modes) {
      const std::string what = m.name + ", " + mode.mode;
      temp_dir work;
      const std::size_t before = server.access_log().size();
      std::vector<std::string> args = {"play", server.url("/" + m.name)};
      args.insert(args.end(), mode.flags.begin(), mode.flags.end());
      const program_run run = run_kelvo(args, work.path(), 20s);
      ASSERT_FALSE(run.timed_out) << what;
      EXPECT_EQ(run.status, 1) << what;
      EXPECT_EQ(run.out, failure_text(m.message)) << what;
      EXPECT_EQ(run.err, "") << what;
      // The MPD request alone.
      ASSERT_TRUE(server.wait_for_log(before + 1, 2s)) << what;
      const auto all = server.access_log();
      const std::vector<nginx::log_entry> log(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
      EXPECT_EQ(log.size(), 1U) << what;
      EXPECT_EQ(log.front().request, "GET /" + m.name + " HTTP/1.1") << what;
      // No segment file and no segment-list file: a run leaves its directory with temp.tmp only.
      for (const auto& entry : fs::directory_iterator(work.path())) {
        EXPECT_TRUE(entry.is_directory()) << what << ": " << entry.path().filename();
      }
      for (const fs::path& dir : run_directories(work.path())) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"temp.tmp"}) << what;
      }
      EXPECT_EQ(run_directories(work.path()).size(), mode.flags.empty() || mode.flags[0] != "-gensegmfile" ? 1U : 0U)
          << what;
    }
  }
}

}  // namespace
}  // namespace kelvo::testing
