/*
 * Checks the segment size list in both directions: reading it into a table from level to sizes,
 * and generating it from an MPD plus one HEAD request per segment. The reader's cases pass through
 * a wrapper that turns a table or a failure into comparable text, so good and bad input share one
 * list of cases. The generator runs for real, under a time limit and with its printed output
 * captured, against nginx, a scripted server or a listener that does not answer. The list's file
 * name is relative, so tests that touch the file first switch the process into a temporary
 * directory. Several tests also change other process-wide state (umask, file size limit, signal
 * actions, connect timeout) and put it back before they end.
 */
#include "representation.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "http/client.hpp"
#include "output.hpp"
#include "support/listeners.hpp"
#include "support/nginx.hpp"
#include "support/scripted_server.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::representation {
namespace {

using namespace std::chrono_literals;
using testing::run_bounded;
using testing::script;
using testing::scripted_server;
using testing::step;
namespace fs = std::filesystem;

// Makes `dir` the working directory for the life of the object.
class working_dir {
 public:
  // The old path is stored by the member initializer, before the body changes directory. The
  // working directory belongs to the whole process, so objects of this class must nest. Declare
  // one after the temp_dir it enters: destruction then runs in reverse and the process leaves that
  // directory first.
  explicit working_dir(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
  ~working_dir() { fs::current_path(saved_); }
  // A copy would restore the saved directory a second time, possibly after another object had
  // already moved on.
  working_dir(const working_dir&) = delete;
  working_dir& operator=(const working_dir&) = delete;

 private:
  fs::path saved_;
};

// Binary mode keeps carriage returns, line feeds and NUL bytes exactly as given, which the
// reader's cases depend on. The stream is a temporary, so it is flushed and closed when the
// statement ends, and the next statement can read the file.
void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A file that cannot be opened gives an empty string and no exception, so a missing file shows up
// as a mismatch of contents in the calling test.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Lists the direct entries under their own names: symbolic links are not followed, and dot files
// are included, so a leftover temporary is seen whatever it is called. The set makes comparisons
// independent of the order the directory is read in.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// Gives one line that gtest can show on a mismatch: level 1 with sizes 10 and 20 becomes "{ 1:[ 10
// 20 ] }", and a level without sizes shows as " 2:[ ]".
std::string table_text(const chunk_sizes_per_repr& table) {
  std::string text = "{";
  for (const auto& [level, sizes] : table) {
    text += " " + std::to_string(level) + ":[";
    for (std::int64_t size : sizes) text += " " + std::to_string(size);
    text += " ]";
  }
  return text + " }";
}

// A table, or the text of the failure that the read ended with.
struct outcome {
  chunk_sizes_per_repr table;
  // Empty means that the read succeeded and `table` holds its result.
  std::string failure;
};

// The prefix keeps the two kinds apart, since the text of a table begins with a brace. A failure's
// table is ignored.
std::string outcome_text(const outcome& o) { return o.failure.empty() ? table_text(o.table) : "failure: " + o.failure; }

// With no `content` the reader opens the local file named after `link`; with content it parses
// that text. Just the `failure` type is turned into an outcome, so an exception of another type
// escapes and fails the test. The message is copied into a string because the exception is gone
// after the handler.
outcome read(std::optional<std::string> content, std::string_view link, std::int64_t level_count,
             std::int64_t last_segment_index) {
  try {
    return {read_segment_size_file(std::move(content), link, level_count, last_segment_index), ""};
  } catch (const failure& f) {
    return {{}, std::string(f.message())};
  }
}

outcome fails(std::string text) { return {{}, std::move(text)}; }

TEST(SegmentListFileName, TheTextAfterTheLastSlash) {
  EXPECT_EQ(segment_list_file_name("http://h/v/bbb.mpd"), "segmentlist_bbb.mpd.txt");
  // The query is not cut off before the search, so the slash inside "x=1/2" is the last one and
  // the name becomes "2".
  EXPECT_EQ(segment_list_file_name("http://h/v/bbb.mpd?x=1/2"), "segmentlist_2.txt");
  EXPECT_EQ(segment_list_file_name("http://h/v/"), "segmentlist_.txt");
  // The two dots are followed by the dot of ".txt", which gives three. With the prefix in front,
  // the result is an ordinary file name and not the parent directory.
  EXPECT_EQ(segment_list_file_name("http://h/.."), "segmentlist_...txt");
  // EXPECT_THROW would check just the type; catching by hand lets the whole message be compared.
  try {
    segment_list_file_name("bbb.mpd");
    ADD_FAILURE() << "a URL without a slash has no file name";
  } catch (const failure& f) {
    EXPECT_STREQ(f.what(), "The MPD URL has no slash, so it names no MPD file: bbb.mpd");
  }
  EXPECT_THROW(segment_list_file_name(std::string("http://h/a\0b", 11)), failure);
}

// Every case is read once from a local file and once as downloaded text.
TEST(ReadSegmentSizeFile, LocalFileAndDownloadedText) {
  // A block is a header "level count" followed by one size per line. Here "1 3" opens level 1 with
  // sizes 100, 200 and 300, and the next line, "2 3", opens level 2.
  const std::string two_levels = "1 3\n100\n200\n300\n2 3\n400\n500\n600\n";
  const chunk_sizes_per_repr two_levels_table{{1, {100, 200, 300}}, {2, {400, 500, 600}}};
  const std::string five_levels = "1 1\n11\n2 1\n22\n3 1\n33\n4 1\n44\n5 1\n55\n";
  const std::string incorrect = "Incorrect segmentlist.txt";
  const std::string less =
      "total segment number in file is less than the expected number of segments for playing";
  // Built by count, because a "\0" literal converted to a string would be empty.
  const std::string nul(1, '\0');
  // A local line may hold 4096 bytes before its line feed.
  const auto padded = [](std::size_t length, std::string_view number) {
    // Leading zeros lengthen the line without changing its value: padded(4096, "5") is 4095 zeros
    // and a 5, which reads as 5. `number` must not be longer than `length`, or the unsigned
    // subtraction wraps.
    return std::string(length - number.size(), '0') + std::string(number);
  };
  const std::string longer = "longer than 4096 bytes";
  // Forty lines of 4096 bytes plus a line feed come to 163,880 bytes after the header. The sizes
  // run from 1 to 40, so a line lost, doubled or split at a buffer edge changes the resulting
  // table.
  std::string lines_at_bound = "1 40\n";
  std::vector<std::int64_t> sizes_at_bound;
  for (std::int64_t size = 1; size <= 40; ++size) {
    lines_at_bound += padded(4096, std::to_string(size)) + "\n";
    sizes_at_bound.push_back(size);
  }
  struct {
    const char* name;
    std::string text;
    std::int64_t level_count;
    // The least count a block header may give. A header of 2 fails against 3 before its sizes are
    // looked at, while a header of 3 against 2 passes and keeps its third size too.
    std::int64_t last_segment_index;
    // The two sources have separate expectations because their line rules differ. A local line
    // loses one trailing carriage return, may end the file without a line feed, and is bounded at
    // 4096 bytes with that carriage return counted. Downloaded text keeps the carriage return,
    // needs the line feed and has no such bound.
    outcome local;
    outcome downloaded;
  } cases[] = {
      {"two blocks", two_levels, 2, 3, {two_levels_table, ""}, {two_levels_table, ""}},
      {"CRLF line ends: the carriage return stays in downloaded text",
       "1 3\r\n100\r\n200\r\n300\r\n2 3\r\n400\r\n500\r\n600\r\n", 2, 3, {two_levels_table, ""},
       fails("Segment list line 1: \"3\r\" is not a 64-bit whole number")},
      {"only one carriage return is dropped from a local line", "1 2\r\r\n10\n20\n", 1, 2,
       fails("Segment list line 1: \"2\r\" is not a 64-bit whole number"),
       fails("Segment list line 1: \"2\r\r\" is not a 64-bit whole number")},
      {"no line feed after the last line", "1 2\n10\n20", 1, 2, {{{1, {10, 20}}}, ""},
       fails("Segment list text: no line feed left for line 3")},
      {"a last line of its own without a line feed", "1 1\n10\n2 1\n20\r", 2, 1, {{{1, {10}}, {2, {20}}}, ""},
       fails("Segment list text: no line feed left for line 4")},
      {"a count above last_segment_index keeps all sizes", "1 3\n1\n2\n3\n", 1, 2, {{{1, {1, 2, 3}}}, ""},
       {{{1, {1, 2, 3}}}, ""}},
      {"a count below last_segment_index fails before its size lines", "1 2\n", 1, 3, fails(less), fails(less)},
      {"more levels than the table", five_levels, 3, 1, {{{1, {11}}, {2, {22}}, {3, {33}}}, ""},
       {{{1, {11}}, {2, {22}}, {3, {33}}}, ""}},
      {"fewer levels than the table", five_levels, 6, 1, fails(incorrect),
       fails("Segment list text: no line feed left for line 11")},
      {"a first block at or above level_count is read alone", "4 1\n7\n1 1\n8\n", 3, 1, {{{4, {7}}}, ""},
       {{{4, {7}}}, ""}},
      {"levels in any order until one reaches level_count", "2 1\n7\n1 1\n8\n3 1\n9\n", 3, 1,
       {{{1, {8}}, {2, {7}}, {3, {9}}}, ""}, {{{1, {8}}, {2, {7}}, {3, {9}}}, ""}},
      {"empty", "", 1, 1, fails(incorrect), fails("Segment list text: no line feed left for line 1")},
      {"size lines run out", "1 3\n1\n2\n", 1, 3, fails(incorrect),
       fails("Segment list text: no line feed left for line 4")},
      {"a repeated level", "1 1\n5\n1 1\n6\n", 2, 1, fails("Segment list line 3: level 1 appears a second time"),
       fails("Segment list line 3: level 1 appears a second time")},
      {"a size that is no number", "1 2\n5\n5 kB\n", 1, 2,
       fails("Segment list line 3: \"5 kB\" is not a 64-bit whole number"),
       fails("Segment list line 3: \"5 kB\" is not a 64-bit whole number")},
      {"a level that is no number", "one 1\n5\n", 1, 1,
       fails("Segment list line 1: \"one\" is not a 64-bit whole number"),
       fails("Segment list line 1: \"one\" is not a 64-bit whole number")},
      {"the count is read before the level", "one two\n", 1, 1,
       fails("Segment list line 1: \"two\" is not a 64-bit whole number"),
       fails("Segment list line 1: \"two\" is not a 64-bit whole number")},
      {"an empty line", "\n", 1, 1, fails("Segment list line 1: \"\" is not a 64-bit whole number"),
       fails("Segment list line 1: \"\" is not a 64-bit whole number")},
      {"a long field is cut in the message", "1 1\n" + std::string(50, '7') + "x\n", 1, 1,
       fails("Segment list line 2: \"" + std::string(40, '7') + "...\" is not a 64-bit whole number"),
       fails("Segment list line 2: \"" + std::string(40, '7') + "...\" is not a 64-bit whole number")},
      {"a size of 2^63 does not fit", "1 1\n9223372036854775808\n", 1, 1,
       fails("Segment list line 2: \"9223372036854775808\" is not a 64-bit whole number"),
       fails("Segment list line 2: \"9223372036854775808\" is not a 64-bit whole number")},
      {"the largest size, signs and leading zeros", "+01 03\n9223372036854775807\n-0\n+007\n", 1, 3,
       {{{1, {INT64_MAX, 0, 7}}}, ""}, {{{1, {INT64_MAX, 0, 7}}}, ""}},
      {"a negative size", "1 2\n10\n-5\n", 1, 2, fails("Segment list line 3: negative size -5 for segment 2 of level 1"),
       fails("Segment list line 3: negative size -5 for segment 2 of level 1")},
      {"a negative size in a later block, before the block is complete", "1 1\n5\n7 3\n-1\n", 8, 1,
       fails("Segment list line 4: negative size -1 for segment 1 of level 7"),
       fails("Segment list line 4: negative size -1 for segment 1 of level 7")},
      {"the most negative size", "1 1\n-9223372036854775808\n", 1, 1,
       fails("Segment list line 2: negative size -9223372036854775808 for segment 1 of level 1"),
       fails("Segment list line 2: negative size -9223372036854775808 for segment 1 of level 1")},
      {"a negative size in a repeated level fails first", "1 1\n5\n1 1\n-5\n", 2, 1,
       fails("Segment list line 4: negative size -5 for segment 1 of level 1"),
       fails("Segment list line 4: negative size -5 for segment 1 of level 1")},
      {"a negative size past last_segment_index", "1 3\n1\n2\n-3\n", 1, 2,
       fails("Segment list line 4: negative size -3 for segment 3 of level 1"),
       fails("Segment list line 4: negative size -3 for segment 3 of level 1")},
      {"a trailing blank leaves an empty count field", "1 1 \n5\n", 1, 1,
       fails("Segment list line 1: \"\" is not a 64-bit whole number"),
       fails("Segment list line 1: \"\" is not a 64-bit whole number")},
      {"two blanks: level from the first field, count from the last", "1  2\n10\n20\n", 1, 2,
       {{{1, {10, 20}}}, ""}, {{{1, {10, 20}}}, ""}},
      {"fields between the first and the last are not read", "1 x 2\n10\n20\n", 1, 2, {{{1, {10, 20}}}, ""},
       {{{1, {10, 20}}}, ""}},
      {"no blank: level and count from the one field", "2\n10\n20\n", 1, 2, {{{2, {10, 20}}}, ""},
       {{{2, {10, 20}}}, ""}},
      {"a huge count runs out of lines", "1 1000000000000000000\n5\n", 1, 1, fails(incorrect),
       fails("Segment list text: no line feed left for line 3")},
      {"a negative count is below any last_segment_index from 0", "1 -1\n", 1, 0, fails(less), fails(less)},
      {"a negative count with a negative last_segment_index", "1 -1\n", 1, -5,
       fails("Segment list line 1: negative segment count -1"),
       fails("Segment list line 1: negative segment count -1")},
      {"a count of 0", "1 0\n2 0\n", 2, 0, {{{1, {}}, {2, {}}}, ""}, {{{1, {}}, {2, {}}}, ""}},
      {"lines after the last block read are not looked at", "1 1\n5\nrest\n", 1, 1, {{{1, {5}}}, ""},
       {{{1, {5}}}, ""}},
      {"a NUL byte in a size line is part of the message", "1 1\n5" + nul + "x\n", 1, 1,
       fails("Segment list line 2: \"5" + nul + "x\" is not a 64-bit whole number"),
       fails("Segment list line 2: \"5" + nul + "x\" is not a 64-bit whole number")},
      {"a line of 4096 bytes", "1 1\n" + padded(4096, "5") + "\n", 1, 1, {{{1, {5}}}, ""}, {{{1, {5}}}, ""}},
      {"lines of 4096 bytes, more than one read of the file holds", lines_at_bound, 1, 40,
       {{{1, sizes_at_bound}}, ""}, {{{1, sizes_at_bound}}, ""}},
      {"a carriage return fits in 4096 bytes", "1 1\n" + padded(4095, "5") + "\r\n", 1, 1, {{{1, {5}}}, ""},
       fails("Segment list line 2: \"" + std::string(40, '0') + "...\" is not a 64-bit whole number")},
      {"a local line of 4097 bytes fails; downloaded text has no bound of its own", "1 1\n" + padded(4097, "5") + "\n",
       1, 1, fails("Segment list line 2: " + longer), {{{1, {5}}}, ""}},
      {"a carriage return counts toward the bound", "1 1\n" + padded(4096, "5") + "\r\n", 1, 1,
       fails("Segment list line 2: " + longer),
       fails("Segment list line 2: \"" + std::string(40, '0') + "...\" is not a 64-bit whole number")},
      {"an over-long last line without a line feed", "1 1\n" + padded(5000, "5"), 1, 1,
       fails("Segment list line 2: " + longer), fails("Segment list text: no line feed left for line 2")},
      {"a line of 1 MiB in a later block", "1 1\n5\n2 1\n" + std::string(1 << 20, '7') + "\n", 2, 1,
       fails("Segment list line 4: " + longer),
       fails("Segment list line 4: \"" + std::string(40, '7') + "...\" is not a 64-bit whole number")},
  };
  // The directory object comes first so that it outlives the switch into it.
  testing::temp_dir dir;
  const working_dir in_dir(dir.path());
  for (const auto& c : cases) {
    // The name has to match what the link below gives: the text after its last slash is "v.mpd".
    // Each case overwrites the file of the one before.
    write_file(dir.path() / "segmentlist_v.mpd.txt", c.text);
    const outcome local = read(std::nullopt, "http://h/x/v.mpd", c.level_count, c.last_segment_index);
    // Comparing texts puts both tables or messages in the report, and the case name tells which
    // entry failed. EXPECT, unlike ASSERT, lets the remaining cases run.
    EXPECT_EQ(outcome_text(local), outcome_text(c.local)) << "local: " << c.name;
    // The URL is not used for downloaded text, so it needs no slash.
    const outcome downloaded = read(c.text, "unused", c.level_count, c.last_segment_index);
    EXPECT_EQ(outcome_text(downloaded), outcome_text(c.downloaded)) << "downloaded: " << c.name;
  }
}

// The report of a local file with a NUL byte quotes the whole line, not the text before it.
TEST(ReadSegmentSizeFile, ANulByteIsQuotedWholeInTheReport) {
  testing::temp_dir dir;
  const working_dir in_dir(dir.path());
  // The NUL is appended as a character, since inside a literal it would end the string there. The
  // byte 0x1b adds a second unprintable character after it, so the test sees whether quoting goes
  // on past the NUL.
  write_file(dir.path() / "segmentlist_v.mpd.txt", std::string("1 1\n5") + '\0' + "x\x1b\n");
  try {
    // Called without the `read` wrapper, because render_failure needs the exception itself and not
    // just its message.
    read_segment_size_file(std::nullopt, "http://h/x/v.mpd", 1, 1);
    ADD_FAILURE() << "read";
  } catch (const std::exception& e) {
    // Unprintable bytes appear as a backslash and three decimal digits: the NUL as \000 and 0x1b,
    // which is 27, as \027. The quotes inside the message are escaped as well.
    EXPECT_EQ(render_failure(e), "(Failure \"Segment list line 2: \\\"5\\000x\\027\\\" is not a 64-bit whole number\")");
  }
}

TEST(ReadSegmentSizeFile, ALocalFileThatCannotBeRead) {
  testing::temp_dir dir;
  const working_dir in_dir(dir.path());
  EXPECT_EQ(read(std::nullopt, "http://h/missing.mpd", 1, 1).failure,
            "Cannot open segmentlist_missing.mpd.txt: No such file or directory");
  // A directory can be opened for reading on Linux and fails at the first read, hence "Cannot
  // read" here and "Cannot open" for the missing file above.
  fs::create_directory(dir.path() / "segmentlist_dir.mpd.txt");
  EXPECT_EQ(read(std::nullopt, "http://h/dir.mpd", 1, 1).failure, "Cannot read segmentlist_dir.mpd.txt: Is a directory");
  // The link is checked before the file system is touched: a matching entry exists from the step
  // above, yet the error is about the slash.
  EXPECT_EQ(read(std::nullopt, "dir.mpd", 1, 1).failure, "The MPD URL has no slash, so it names no MPD file: dir.mpd");
}

// ---- The generator

// A presentation of `levels` levels of 3 two-second segments under `root`/video: the MPD
// (also as index.html, for a URL ending in "/") and segment files of known sizes.
chunk_sizes_per_repr write_presentation(const fs::path& root, std::int64_t levels) {
  // The returned table is the independent truth the tests compare with: it is filled from the
  // sizes written to disk, not from anything a server or the generator said.
  const fs::path video = root / "video";
  fs::create_directories(video);
  std::string reps;
  chunk_sizes_per_repr sizes;
  for (std::int64_t level = 1; level <= levels; ++level) {
    const std::string l = std::to_string(level);
    // A duration of 2000 at a timescale of 1000 is 2 seconds, so the 6 seconds given in the MPD
    // below make 3 segments. The loop that writes the files has to agree with that count.
    reps += "<Representation id=\"" + l + "\" bandwidth=\"" + std::to_string(100000 * level) +
            "\" width=\"640\" height=\"360\" codecs=\"avc1.4d401e\" frameRate=\"25\">"
            "<SegmentTemplate timescale=\"1000\" duration=\"2000\" startNumber=\"1\" media=\"rep" +
            l + "/seg-$Number$.m4s\"/></Representation>";
    fs::create_directory(video / ("rep" + l));
    for (std::int64_t n = 1; n <= 3; ++n) {
      // The formula makes a mixed-up level or segment visible: level 1 has 1007, 1014 and 1021,
      // level 2 has 2007, 2014 and 2021. The expected list file further down spells out these
      // numbers, so change both together.
      const std::int64_t size = 1000 * level + 7 * n;
      write_file(video / ("rep" + l) / ("seg-" + std::to_string(n) + ".m4s"),
                 std::string(static_cast<std::size_t>(size), 'x'));
      sizes[level].push_back(size);
    }
  }
  const std::string mpd = "<?xml version=\"1.0\"?><MPD mediaPresentationDuration=\"PT6S\"><Period><AdaptationSet>" +
                          reps + "</AdaptationSet></Period></MPD>";
  write_file(video / "bbb.mpd", mpd);
  write_file(video / "index.html", mpd);
  return sizes;
}

struct generated {
  // False until the generator has returned its own result.
  bool ok = false;
  std::string printed;
};

generated generate(std::string link, bool persist = false, std::string codec = "none") {
  // The capture must stand before the generator starts, and its text is taken before it goes out
  // of scope, so `printed` holds the progress lines and the failure text of this one run.
  output::capture capture;
  generated out;
  // The limit of 20 seconds keeps a server that stops answering from hanging the whole test
  // program.
  out.ok = run_bounded(make_segment_size_file(std::move(link), persist, std::move(codec), 2160), 20s);
  out.printed = capture.text();
  return out;
}

// stat follows symbolic links, so for a link this is the mode of the file it leads to. The mask
// drops the file type and keeps the permission, setuid, setgid and sticky bits. If stat fails, the
// expectation reports it and the zeroed structure gives 0.
mode_t mode_of(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The URL is taken by value so that the coroutine frame owns it across suspensions. `got` also
// lives in the frame while its body is being read.
boost::asio::awaitable<std::string> fetch(std::string url) {
  client::exchange got = co_await client::get(nullptr, client::parse_url(url));
  co_return co_await client::read_all(got.body);
}

// A two-level presentation served by nginx, and an empty working directory.
struct served_presentation {
  // Members are built in this order and destroyed in reverse, and both matter. The files exist
  // before nginx starts, and the process enters `work` last. At the end it leaves `work` before
  // that directory object goes, and the server goes before its root.
  testing::temp_dir root;
  chunk_sizes_per_repr on_disk = write_presentation(root.path(), 2);
  testing::nginx server{root.path()};
  testing::temp_dir work;
  working_dir in_work{work.path()};
};

// What a good run over two levels prints, in full. Failure tests append their message to it, or to
// a part of it, to show how far the run got.
const std::string progress =
    "Starting of downloading headers for representation 1\n"
    "Starting of downloading headers for representation 2\n"
    "All segment sizes were successfully downloaded\n";
// The list for the two levels of write_presentation, 38 bytes long.
const std::string two_level_file = "1 3\n1007\n1014\n1021\n2 3\n2007\n2014\n2021\n";

TEST(MakeSegmentSizeFile, WritesTheFileThatReadsBackAsTheHeadCollection) {
  served_presentation p;

  const generated got = generate(p.server.url("/video/bbb.mpd"));
  EXPECT_TRUE(got.ok);
  EXPECT_EQ(got.printed, progress);
  EXPECT_EQ(read_file(p.work.path() / "segmentlist_bbb.mpd.txt"), two_level_file);
  // The list is the sole entry, so the run left no temporary behind.
  EXPECT_EQ(names_in(p.work.path()), std::set<std::string>{"segmentlist_bbb.mpd.txt"});
  // The umask can be read just by setting it, so it is set to 0 and put back at once. A new file
  // should get 0666 without the masked bits, for example 0644 under a mask of 022.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(mode_of(p.work.path() / "segmentlist_bbb.mpd.txt"), 0666 & ~mask);

  // Read back locally and as downloaded text (served next to the MPD): the HEAD collection's table.
  const repr_table table = repr_table_from_mpd(parse_mpd(read_file(p.root.path() / "video/bbb.mpd")).root, "none", 2160);
  chunk_sizes_per_repr by_head;
  {
    // Keeps the progress lines of this direct download out of the test's own output.
    output::capture quiet;
    by_head = run_bounded(download_chunk_sizes_per_repr(nullptr, p.server.url("/video/"), std::make_shared<const repr_table>(table), 3));
  }
  // Ties the HEAD results to the real file sizes. Without this, the comparisons below could agree
  // on the same wrong table.
  EXPECT_EQ(by_head, p.on_disk);
  EXPECT_EQ(read_segment_size_file(std::nullopt, p.server.url("/video/bbb.mpd"), 2, 3), by_head);
  fs::copy_file(p.work.path() / "segmentlist_bbb.mpd.txt", p.root.path() / "video/segmentlist_bbb.mpd.txt");
  std::string text = run_bounded(fetch(p.server.url("/video/segmentlist_bbb.mpd.txt")));
  EXPECT_EQ(text, two_level_file);
  // The text is supplied, so the link is not needed to find a file and may lack a slash.
  EXPECT_EQ(read_segment_size_file(std::move(text), "unused", 2, 3), by_head);
}

TEST(MakeSegmentSizeFile, RewritesAnExistingFileKeepingItsModeAndNamesTheFileAfterTheUrl) {
  served_presentation p;

  // The old content differs from the new, so a file left untouched would be noticed. Its mode of
  // 0640 is set explicitly because a newly created file would get its mode from the umask.
  write_file(p.work.path() / "segmentlist_bbb.mpd.txt", "1 1\n5\n");
  ::chmod((p.work.path() / "segmentlist_bbb.mpd.txt").c_str(), 0640);
  // The log is counted from here, so that requests made earlier do not enter the sum.
  const std::size_t before = p.server.access_log().size();
  // On a kept connection: the MPD and every HEAD go over one connection.
  const generated kept = generate(p.server.url("/video/bbb.mpd"), true);
  EXPECT_TRUE(kept.ok);
  EXPECT_EQ(kept.printed, progress);
  EXPECT_EQ(read_file(p.work.path() / "segmentlist_bbb.mpd.txt"), two_level_file);
  EXPECT_EQ(mode_of(p.work.path() / "segmentlist_bbb.mpd.txt"), 0640);
  // One GET for the MPD and 2 levels times 3 HEADs make 7 entries. nginx writes an entry after it
  // has answered, so the client can be done before the log is.
  ASSERT_TRUE(p.server.wait_for_log(before + 7));
  const auto log = p.server.access_log();
  // An ASSERT, because the loop below indexes the log from `before` and needs those entries to
  // exist.
  ASSERT_EQ(log.size(), before + 7);
  for (std::size_t i = before; i < log.size(); ++i) EXPECT_EQ(log[i].connection, log[before].connection);

  // Nothing follows the last slash, so the name part is empty. The list goes to a second file, and
  // the first one stays beside it.
  const generated slash = generate(p.server.url("/video/"));
  EXPECT_TRUE(slash.ok);
  EXPECT_EQ(read_file(p.work.path() / "segmentlist_.txt"), two_level_file);
  EXPECT_EQ(names_in(p.work.path()), (std::set<std::string>{"segmentlist_.txt", "segmentlist_bbb.mpd.txt"}));
}

TEST(MakeSegmentSizeFile, AWriteErrorKeepsTheOldFile) {
  served_presentation p;
  write_file(p.work.path() / "segmentlist_bbb.mpd.txt", "1 1\n5\n");

  // Files of this process may not grow past 16 bytes while the generator runs: its write fails
  // (with SIGXFSZ ignored) instead of the process ending.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // The default action of SIGXFSZ ends the process. With the signal ignored, the write past the
  // limit returns the "File too large" error, which the generator can report.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // Just the soft limit is lowered. An unprivileged process can raise it again up to the hard
  // limit, which is what makes the restore possible. The new list needs 38 bytes and so runs past
  // 16, while the 6 bytes of the old file were written earlier.
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const generated got = generate(p.server.url("/video/bbb.mpd"));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  // Limit and signal action are back before the first expectation, so a report that gtest writes
  // to a file is not cut short.
  std::signal(SIGXFSZ, old_handler);

  EXPECT_FALSE(got.ok);
  // All progress lines come first: the sizes were fetched completely and the run failed at the
  // writing step.
  EXPECT_EQ(got.printed, progress + "(Failure \"Cannot write segmentlist_bbb.mpd.txt: File too large\")\n");
  EXPECT_EQ(read_file(p.work.path() / "segmentlist_bbb.mpd.txt"), "1 1\n5\n");
  EXPECT_EQ(names_in(p.work.path()), std::set<std::string>{"segmentlist_bbb.mpd.txt"});
}

// The length is taken from the body, so the client knows where the answer ends without waiting for
// the connection to close.
std::string http_ok(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A failed run prints its failure, gives false, leaves a good file byte for byte as it was and
// leaves no other file behind; without a file it creates none.
TEST(MakeSegmentSizeFile, AFailedRunReportsAndLeavesTheDirectoryAsItWas) {
  // A duration of 4 seconds in steps of 2 gives two segments, s1.m4s and s2.m4s. A complete run
  // would therefore make three requests: the MPD and two HEADs.
  const std::string one_level_mpd =
      "<MPD mediaPresentationDuration=\"PT4S\"><Period><AdaptationSet><Representation bandwidth=\"1\" "
      "width=\"640\" height=\"360\" codecs=\"avc1.4d401e\" frameRate=\"25\"><SegmentTemplate timescale=\"1\" "
      "duration=\"2\" startNumber=\"1\" media=\"s$Number$.m4s\"/></Representation></AdaptationSet></Period></MPD>";
  const std::string good = "1 2\n10\n20\n";
  const std::string level_1 = "Starting of downloading headers for representation 1\n";
  struct server_case {
    const char* name;
    // One script per request, in the order MPD, first HEAD, second HEAD. The runs below do not
    // keep the connection, and each script closes it after its answer.
    std::vector<script> scripts;
    std::string codec;
    std::string progress;  // printed before the failure
    std::string message;   // the failure's, with PORT for the server's port
  } cases[] = {
      {"the server closes before the response head",
       {script{step::await_request(), step::close()}},
       "none",
       "",
       "Connection closed by remote host"},
      {"a text that is no XML",
       {script{step::await_request(), step::send(http_ok("<MPD>")), step::close()}},
       "none",
       "",
       "MPD is not well-formed XML: Start-end tags mismatch at offset 4"},
      {"an MPD with no accepted level",
       {script{step::await_request(), step::send(http_ok(one_level_mpd)), step::close()}},
       "vp9",
       "",
       "The level table is empty: the MPD holds no accepted representation"},
      {"a HEAD answer without Content-Length after the first size",
       {script{step::await_request(), step::send(http_ok(one_level_mpd)), step::close()},
        script{step::await_request(), step::send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n"), step::close()},
        script{step::await_request(), step::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"),
               step::close()}},
       "none",
       level_1,
       "Server does not include content-length field"},
      {"an MPD answered with an error status",
       {script{step::await_request(), step::send("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found"),
               step::close()}},
       "none",
       "",
       "MPD: the server answered 404 Not Found for http://127.0.0.1:PORT/a.mpd"},
      {"a HEAD answered with an error status",
       {script{step::await_request(), step::send(http_ok(one_level_mpd)), step::close()},
        script{step::await_request(), step::send("HTTP/1.1 404 Not Found\r\nContent-Length: 10\r\n\r\n"),
               step::close()}},
       "none",
       level_1,
       "Size of segment 1 of level 1: the server answered 404 Not Found for http://127.0.0.1:PORT/s1.m4s"},
      {"a negative size from a HEAD",
       {script{step::await_request(), step::send(http_ok(one_level_mpd)), step::close()},
        script{step::await_request(), step::send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n"), step::close()},
        script{step::await_request(), step::send("HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n"), step::close()}},
       "none",
       level_1,
       "Size of segment 2 of level 1: negative Content-Length -5"},
  };
  testing::temp_dir work;
  const working_dir in_work(work.path());
  const fs::path file = work.path() / "segmentlist_a.mpd.txt";
  // The pass without a file has to come first: the second pass writes the good file and nothing
  // removes it, so the directory would no longer be empty.
  for (const bool existing : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (existing ? ", next to a good file" : ", no file before"));
      if (existing) write_file(file, good);
      // A new server for each run, since the scripts are played from the start.
      scripted_server server(c.scripts);
      const generated got = generate(server.url("/a.mpd"), false, c.codec);
      EXPECT_FALSE(got.ok);
      std::string message = c.message;
      // The port is known just once the server is up, so the message carries a placeholder until
      // now. Messages without it stay as they are.
      if (const std::size_t at = message.find("PORT"); at != std::string::npos) {
        message.replace(at, 4, std::to_string(server.port()));
      }
      // The expected message goes through the same rendering as the generator's, so quoting cannot
      // cause a mismatch. The progress text before it pins the stage: a failure in the MPD prints
      // none, one in a HEAD comes after the line for level 1.
      EXPECT_EQ(got.printed, c.progress + render_failure(std::make_exception_ptr(failure(message))) + "\n");
      EXPECT_EQ(names_in(work.path()), existing ? std::set<std::string>{file.filename()} : std::set<std::string>{});
      if (existing) {
        EXPECT_EQ(read_file(file), good);
      }
    }
  }

  write_file(file, good);
  // The port comes from free_port and no server is started on it, so the connect is refused at
  // once and no timeout is involved.
  const std::string address = "127.0.0.1:" + std::to_string(testing::free_port());
  const generated got = generate("http://" + address + "/a.mpd");
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.printed, "(Failure \"Connection refused: " + address + "\")\n");
  EXPECT_EQ(read_file(file), good);
  EXPECT_EQ(names_in(work.path()), std::set<std::string>{file.filename()});
}

TEST(MakeSegmentSizeFile, AConnectTimeoutPrintsItsOwnLineWithThePasswordMasked) {
  struct connect_limit {
    // The member is initialized before the constructor body runs, so it holds the old value. The
    // setting is shared by the whole program, and the destructor restores it even when the test
    // returns early.
    std::chrono::steady_clock::duration saved = client::net::connect_timeout;
    connect_limit() { client::net::connect_timeout = 200ms; }
    ~connect_limit() { client::net::connect_timeout = saved; }
  } limit;
  testing::full_listener listener;
  testing::temp_dir work;
  const working_dir in_work(work.path());
  const std::string host = "127.0.0.1:" + std::to_string(listener.port());
  const generated got = generate("http://user:secret@" + host + "/a.mpd");
  EXPECT_FALSE(got.ok);
  // A timeout is printed as a plain line, without the (Failure "...") form of the other errors.
  // The user name stays and the password is replaced. The "10 sec" is part of the fixed text and
  // does not follow the 200 ms set here.
  EXPECT_EQ(got.printed, "Connection attempt timeout (10 sec default) to http://user:<password>@" + host + "/a.mpd\n");
  EXPECT_EQ(generate("http://" + host + "/a.mpd").printed,
            "Connection attempt timeout (10 sec default) to http://" + host + "/a.mpd\n");
  EXPECT_TRUE(names_in(work.path()).empty());
}

TEST(MakeSegmentSizeFile, FailuresBeforeAnyNetworkAccess) {
  testing::temp_dir work;
  const working_dir in_work(work.path());
  // Nothing listens on port 9 of 127.0.0.1; neither run gets as far as connecting.
  const generated no_slash = generate("a.mpd");
  EXPECT_FALSE(no_slash.ok);
  EXPECT_EQ(no_slash.printed, "(Failure \"The MPD URL has no slash, so it names no MPD file: a.mpd\")\n");
  EXPECT_TRUE(names_in(work.path()).empty());

  // The link points to itself, so following it ends with the system's error for too many links.
  fs::create_symlink("segmentlist_loop.mpd.txt", work.path() / "segmentlist_loop.mpd.txt");
  // The error is about the file and not a refused connection, which shows that the destination is
  // dealt with before the server is contacted.
  const generated loop = generate("http://127.0.0.1:9/loop.mpd");
  EXPECT_FALSE(loop.ok);
  EXPECT_EQ(loop.printed, render_failure(std::make_exception_ptr(
                             failure("Cannot create segmentlist_loop.mpd.txt: Too many levels of symbolic links"))) +
                             "\n");
  // Removed so that the directory listings below contain just the entries of their own step.
  fs::remove(work.path() / "segmentlist_loop.mpd.txt");

  // A link to a FIFO: the FIFO is neither written nor replaced.
  ASSERT_EQ(::mkfifo((work.path() / "fifo").c_str(), 0600), 0);
  fs::create_symlink("fifo", work.path() / "segmentlist_fifo.mpd.txt");
  const generated fifo = generate("http://127.0.0.1:9/fifo.mpd");
  EXPECT_FALSE(fifo.ok);
  EXPECT_EQ(fifo.printed, "(Failure \"Cannot write segmentlist_fifo.mpd.txt: not a regular file\")\n");
  EXPECT_TRUE(fs::is_fifo(work.path() / "fifo"));
  EXPECT_EQ(names_in(work.path()), (std::set<std::string>{"fifo", "segmentlist_fifo.mpd.txt"}));
  fs::remove(work.path() / "segmentlist_fifo.mpd.txt");
  fs::remove(work.path() / "fifo");

  // A directory stands where the list should go. The last check of this test looks inside it,
  // since a temporary could also have been left there.
  fs::create_directory(work.path() / "segmentlist_a.mpd.txt");
  const generated directory = generate("http://127.0.0.1:9/a.mpd");
  EXPECT_FALSE(directory.ok);
  EXPECT_EQ(directory.printed, "(Failure \"Cannot write segmentlist_a.mpd.txt: Is a directory\")\n");
  EXPECT_EQ(names_in(work.path()), std::set<std::string>{"segmentlist_a.mpd.txt"});
  EXPECT_TRUE(fs::is_empty(work.path() / "segmentlist_a.mpd.txt"));
}

// The segment-list file as a symbolic link (a chain of relative links across directories,
// an absolute one, a dangling one): the file at the end of the chain is replaced, every link
// stays a link, and no temporary is left in any of the directories.
TEST(MakeSegmentSizeFile, ASymbolicLinkStaysALinkAndItsFileIsReplaced) {
  served_presentation p;
  const fs::path& work = p.work.path();
  const fs::path file = work / "segmentlist_bbb.mpd.txt";
  fs::create_directories(work / "a");
  fs::create_directories(work / "b");
  // Compares the complete listing, so an extra entry fails as much as one that has gone. The
  // directory is added to the message because the same check runs on several.
  const auto expect_only = [](const fs::path& dir, std::set<std::string> names) {
    EXPECT_EQ(names_in(dir), names) << dir;
  };

  // segmentlist -> a/middle -> ../b/real (each relative to its own directory)
  write_file(work / "b/real", "1 1\n5\n");
  ::chmod((work / "b/real").c_str(), 0640);
  fs::create_symlink("a/middle", file);
  // A relative target is resolved from the directory that holds the link: "../b/real" read from
  // work/a is work/b/real. Resolved from the working directory it would point outside `work`, so
  // this chain catches that mistake.
  fs::create_symlink("../b/real", work / "a/middle");
  EXPECT_EQ(generate(p.server.url("/video/bbb.mpd")).printed, progress);
  EXPECT_EQ(read_file(work / "b/real"), two_level_file);
  // The mode of the file at the end of the chain is carried over to its replacement.
  EXPECT_EQ(mode_of(work / "b/real"), 0640);
  // Renaming a new file onto the first name would replace the link itself. These checks, with the
  // stored targets below, show that both links are unchanged.
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_EQ(fs::read_symlink(file), "a/middle");
  EXPECT_EQ(fs::read_symlink(work / "a/middle"), "../b/real");
  expect_only(work, {"a", "b", "segmentlist_bbb.mpd.txt"});
  expect_only(work / "a", {"middle"});
  expect_only(work / "b", {"real"});

  // An absolute link to a file that does not exist yet: the file is created.
  fs::remove(file);
  fs::create_symlink(work / "b/new", file);
  EXPECT_EQ(generate(p.server.url("/video/bbb.mpd")).printed, progress);
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_EQ(read_file(work / "b/new"), two_level_file);
  expect_only(work / "b", {"new", "real"});

  // A dangling link into a directory that does not exist fails before any request and
  // changes nothing.
  fs::remove(file);
  fs::create_symlink("missing/x", file);
  const std::size_t before = p.server.access_log().size();
  const generated dangling = generate(p.server.url("/video/bbb.mpd"));
  EXPECT_FALSE(dangling.ok);
  EXPECT_EQ(dangling.printed, "(Failure \"Cannot create segmentlist_bbb.mpd.txt: No such file or directory\")\n");
  // An equal count shows that the failure came before the MPD was requested, although the server
  // was up and would have answered.
  EXPECT_EQ(p.server.access_log().size(), before);
  EXPECT_TRUE(fs::is_symlink(file));
  expect_only(work, {"a", "b", "segmentlist_bbb.mpd.txt"});
}

// The file a generator run leaves behind when a signal ends it while the temporary exists.
struct signalled_run {
  // An exit code as it is, or the negated signal number if a signal ended the child: SIGTERM,
  // which is 15 on Linux, gives -15.
  int status = 0;
  // The working directory's entries after the child has ended.
  std::set<std::string> names;
};

// A socket of 127.0.0.1 that listens and never accepts: a connect completes through the
// backlog and a request sent on it is never answered. No thread serves it, so a process can
// fork safely while it stands.
class silent_listener {
 public:
  silent_listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the port is 0 and the kernel picks a free one at bind. getsockname below then
    // writes the real address back into the same structure, from which the port is taken.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The checks short-circuit, so each call is made just when the ones before it succeeded.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot set up the listener");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~silent_listener() { ::close(fd_); }
  // The object owns the descriptor; a copy would close the same number twice.
  silent_listener(const silent_listener&) = delete;
  silent_listener& operator=(const silent_listener&) = delete;

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // True once a connection waits in the backlog.
  bool wait_connection(std::chrono::milliseconds limit) const {
    pollfd p{fd_, POLLIN, 0};
    // A listening socket becomes readable when a connection is waiting. A timeout gives 0 and an
    // error gives -1, and both count as false. The connection is not taken off the queue, so the
    // state remains after the call.
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Runs the generator in a child process against a server that never answers the MPD request,
// sends `signal` once the temporary file exists and the MPD request is under way, and waits
// for the child.
signalled_run run_until_signal(int signal, const std::string& existing) {
  // Listener and directory are made before the fork, so the child inherits the open socket and the
  // path, and the parent can watch both while the child runs.
  silent_listener silent;
  testing::temp_dir work;
  if (!existing.empty()) write_file(work.path() / "segmentlist_a.mpd.txt", existing);
  // No server thread of this test runs at the fork (other threads of the process wait idle),
  // so the child finds no lock held and may allocate.
  const pid_t child = ::fork();
  if (child == 0) {
    // Only the generator runs here; the child never returns into the test framework.
    if (::chdir(work.path().c_str()) != 0) ::_exit(90);
    // Whatever the test process does with these signals, the child starts with the defaults.
    for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::signal(s, SIG_DFL);
    // The codes 90, 91 and 92 mark a failed chdir, an exception and a run that ended by itself.
    // They are positive and so cannot be mistaken for a negated signal number. _exit also skips
    // destructors, so the child's copies do not clean up the directory that the parent still
    // inspects.
    try {
      output::capture quiet;
      run_bounded(make_segment_size_file(silent.url("/a.mpd"), false, "none", 2160), 20s);
    } catch (...) {
      ::_exit(91);
    }
    ::_exit(92);
  }
  signalled_run out;
  if (child < 0) {
    ADD_FAILURE() << "fork failed";
    return out;
  }
  // The signal must not be sent too early. The generator prepares its file before it connects, so
  // a waiting connection means that the temporary already exists, and the count below confirms it.
  EXPECT_TRUE(silent.wait_connection(10s));
  // One entry is the temporary; a second is the earlier list, if there was one.
  EXPECT_EQ(names_in(work.path()).size(), existing.empty() ? 1U : 2U) << "the temporary beside the file";
  ::kill(child, signal);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  // Keeps the two ways of ending apart: a child that returned by itself gives 92, one killed by
  // SIGINT, which is 2, gives -2.
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  // Read after waitpid, when the child can no longer change the directory.
  out.names = names_in(work.path());
  if (!existing.empty()) {
    EXPECT_EQ(read_file(work.path() / "segmentlist_a.mpd.txt"), existing);
  }
  return out;
}

// Each of the four removes the temporary (a file that was there stays) and the process ends
// by that very signal, as a shell expects of a program it interrupts.
TEST(MakeSegmentSizeFile, TheCleanupSignalsRemoveTheTemporaryFileAndEndTheProcessByTheSignal) {
  struct {
    int signal;
    std::string existing;
  } cases[] = {{SIGINT, ""}, {SIGTERM, "1 1\n5\n"}, {SIGHUP, ""}, {SIGPIPE, "1 1\n5\n"}};
  for (const auto& c : cases) {
    const signalled_run run = run_until_signal(c.signal, c.existing);
    // Fails for a program that handles the signal and then exits with a code such as 143, because
    // that is a normal exit and would appear here as a positive number.
    EXPECT_EQ(run.status, -c.signal) << ::strsignal(c.signal);
    EXPECT_EQ(run.names, c.existing.empty() ? std::set<std::string>{} : std::set<std::string>{"segmentlist_a.mpd.txt"})
        << ::strsignal(c.signal);
  }
}

// Does nothing when called; its address is what the next test looks for.
void count_signal(int) {}

// Once the generator is done, the four signals do again what they did before it.
TEST(MakeSegmentSizeFile, TheSignalActionsComeBackAfterARun) {
  constexpr int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
  struct sigaction mine{};
  mine.sa_handler = count_signal;
  // Holds the actions found at the start, both for the comparison and for the restore at the end.
  struct sigaction saved[std::size(signals)]{};
  for (std::size_t i = 0; i < std::size(signals); ++i) {
    // A handler of the test's own on two of them, the inherited action on the others.
    ASSERT_EQ(::sigaction(signals[i], i % 2 == 0 ? &mine : nullptr, &saved[i]), 0);
  }
  // With no new action given, sigaction just reports the current one and changes nothing.
  const auto handler_of = [](int signal) {
    struct sigaction now{};
    ::sigaction(signal, nullptr, &now);
    return now.sa_handler;
  };
  const auto expect_as_before = [&](const std::string& what) {
    for (std::size_t i = 0; i < std::size(signals); ++i) {
      // Even positions, SIGINT and SIGHUP, must show the test's own handler; odd ones, SIGTERM and
      // SIGPIPE, the inherited action. The mix catches a generator that resets all four to one
      // fixed action instead of what it found.
      EXPECT_EQ(handler_of(signals[i]), i % 2 == 0 ? &count_signal : saved[i].sa_handler)
          << what << ": " << ::strsignal(signals[i]);
    }
  };
  {
    served_presentation p;
    EXPECT_TRUE(generate(p.server.url("/video/bbb.mpd")).ok);
    expect_as_before("after a good run");
    // The refused connection takes the generator out through its failure path, which has to
    // restore the actions just as the good run does.
    EXPECT_FALSE(generate("http://127.0.0.1:" + std::to_string(testing::free_port()) + "/bbb.mpd").ok);
    expect_as_before("after a failed run");
  }
  // Puts back what the test found. For the two signals it did not change, this sets the same
  // action again.
  for (std::size_t i = 0; i < std::size(signals); ++i) ::sigaction(signals[i], &saved[i], nullptr);
}

}  // namespace
}  // namespace kelvo::representation
