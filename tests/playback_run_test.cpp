/*
 * Checks the work around the playback loop: which algorithm names are accepted, how large the
 * buffer may grow, where chunk sizes come from and how a failed run is reported. The algorithm
 * name drives the first three, because it decides whether a size list is needed at all and which
 * maximum applies. An exception that ends the run goes to handle_run_error, which prints one line
 * and returns the exit status.
 */
#include "playback/run.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "failure.hpp"
#include "output.hpp"
#include "playback.hpp"
#include "support/scripted_server.hpp"

namespace kelvo::playback {
namespace {

// Names are matched whole and by case, so "BBA-1" and "bba" are refused. The size check does not
// refuse an unknown name itself but answers false, which is why both functions are called for
// every row.
TEST(AlgorithmNames, FiveAreAcceptedAndThreeNeedSizes) {
  struct {
    const char* name;
    bool accepted;
    bool needs_sizes;
  } cases[] = {{"conv", true, false},   {"bba-0", true, false}, {"bba-1", true, true}, {"bba-2", true, true},
               {"arbiter", true, true}, {"BBA-1", false, false}, {"", false, false}, {"bba", false, false}};
  for (const auto& c : cases) {
    bool accepted = true;
    try {
      check_input_algorithm_existence(c.name);
    } catch (const failure& e) {
      accepted = false;
      EXPECT_EQ(std::string(e.what()), "The chosen adaptation algorithm is not supported, please check help");
    }
    EXPECT_EQ(accepted, c.accepted) << c.name;
    EXPECT_EQ(check_requirement_for_chunk_sizes(c.name), c.needs_sizes) << c.name;
  }
}

TEST(MaxBuffer, IsMaxbufForConvOnly) {
  struct {
    const char* name;
    std::int64_t expected;
  } cases[] = {{"conv", 30}, {"bba-0", 240}, {"bba-1", 240}, {"bba-2", 240}, {"arbiter", 60}};
  for (const auto& c : cases) {
    // The value 30 stands for -maxbuf and comes back for conv alone; the other methods have fixed
    // maximums. The method is built from two null pointers, so neither building it nor asking for
    // its maximum may read through them.
    EXPECT_EQ(get_max_muf(30, new_adapt_method(nullptr, nullptr, c.name)), c.expected) << c.name;
  }
}

TEST(ChunkSizes, AlgorithmsWithoutSizesGetEmptyTablesAndMakeNoRequest) {
  for (const char* name : {"conv", "bba-0"}) {
    // An unreachable MPD URL and "remote": neither is looked at.
    const segment_sizes sizes = testing::run_bounded(chunk_sizes(
        name, "remote", "http://127.0.0.1:1/a.mpd", {}, 10, "http://127.0.0.1:1/", "a.mpd", nullptr));
    // Tables without content are still real objects, so a caller can look into them without a null
    // check. ASSERT stops the test here, because the lines below dereference the pointers.
    ASSERT_NE(sizes.chunk_sizes, nullptr);
    ASSERT_NE(sizes.averages, nullptr);
    EXPECT_TRUE(sizes.chunk_sizes->empty()) << name;
    EXPECT_TRUE(sizes.averages->empty()) << name;
  }
}

TEST(ChunkSizes, NoSegmentToPlayMeansNoSizesAndNoRequest) {
  representation::representation level;
  level.bandwidth = 100000;
  level.segment_duration = 2;
  const auto levels = std::make_shared<const representation::repr_table>(representation::repr_table{{1, level}});
  for (const char* name : {"bba-1", "bba-2", "arbiter"}) {
    for (const char* source : {"remote", "local", "head"}) {
      // The count has to be tested before the source is, since each of the three sources would
      // otherwise need the unreachable server or a file that does not exist.
      for (const std::int64_t count : {0, -1}) {
        const std::string what = std::string(name) + " " + source + " " + std::to_string(count);
        // An unreachable server and no segment-list file: neither is looked at.
        output::capture capture;
        const segment_sizes sizes = testing::run_bounded(chunk_sizes(
            name, source, "http://127.0.0.1:1/a.mpd", levels, count, "http://127.0.0.1:1/", "a.mpd", nullptr));
        ASSERT_NE(sizes.chunk_sizes, nullptr) << what;
        ASSERT_NE(sizes.averages, nullptr) << what;
        EXPECT_TRUE(sizes.chunk_sizes->empty()) << what;
        EXPECT_TRUE(sizes.averages->empty()) << what;
        EXPECT_EQ(capture.text(), "") << what;
      }
    }
  }
}

TEST(ChunkSizes, ARemoteListAnsweredOutside2xxIsAFailureNamingItsUrl) {
  using testing::step;
  // Both answers carry the same valid 6-byte list, so the status is the one thing that can make
  // the first call fail. Each call of sizes_of passes no connection and takes the next script.
  testing::scripted_server server({
      {step::await_request(), step::send("HTTP/1.1 404 Not Found\r\nContent-Length: 6\r\n\r\n1 1\n5\n"),
       step::close()},
      {step::await_request(), step::send("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n1 1\n5\n"), step::close()},
  });
  representation::representation level;
  level.bandwidth = 100000;
  level.segment_duration = 2;
  const auto levels = std::make_shared<const representation::repr_table>(representation::repr_table{{1, level}});
  auto sizes_of = [&] {
    return testing::run_bounded(chunk_sizes("bba-1", "remote", server.url("/d/a.mpd"), levels, 1, server.url("/d/"),
                                            "a.mpd", nullptr));
  };
  try {
    sizes_of();
    ADD_FAILURE() << "no failure";
  } catch (const failure& e) {
    EXPECT_EQ(std::string(e.what()),
              "Segment list: the server answered 404 Not Found for " + server.url("/d/segmentlist_a.mpd.txt"));
  }
  // The same body with a 200 is the list.
  const segment_sizes sizes = sizes_of();
  ASSERT_NE(sizes.chunk_sizes, nullptr);
  // The 5 on the second line of the body becomes the one size stored under level 1.
  EXPECT_EQ(*sizes.chunk_sizes, (representation::chunk_sizes_per_repr{{1, {5}}}));
}

// A null error means the run ended well: nothing is printed and the status is 0. The text of a
// failure is printed in quotes, that of another exception without them. A message about a
// connection attempt timeout is replaced by a line that names the MPD URL instead of the address,
// and a password in that URL is masked before it reaches the screen.
TEST(HandleRunError, RendersTheFailureOrTheTimeoutLine) {
  struct {
    std::exception_ptr error;
    std::string url;
    std::string printed;
    int status;
  } cases[] = {
      {nullptr, "http://h/a.mpd", "", 0},
      {std::make_exception_ptr(failure("The second disconnect in a raw")), "http://h/a.mpd",
       "(Failure \"The second disconnect in a raw\")\n", 1},
      {std::make_exception_ptr(std::runtime_error("boom")), "http://h/a.mpd", "(Failure boom)\n", 1},
      {std::make_exception_ptr(failure("connection attempt timeout 10.0.0.1:80")), "http://h/a.mpd",
       "Connection attempt timeout (10 sec default) to http://h/a.mpd\n", 1},
      {std::make_exception_ptr(failure("connection attempt timeout 10.0.0.1:80")), "http://me:secret@h/a.mpd",
       "Connection attempt timeout (10 sec default) to http://me:" + std::string(client::net::password_mask) +
           "@h/a.mpd\n",
       1},
  };
  for (const auto& c : cases) {
    output::capture capture;
    EXPECT_EQ(handle_run_error(c.url, c.error), c.status) << c.printed;
    EXPECT_EQ(capture.text(), c.printed);
  }
}

}  // namespace
}  // namespace kelvo::playback
