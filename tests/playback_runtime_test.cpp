/*
 * Checks the run's time stamp and directory name, and the helpers that run a callable on another
 * thread and a shell command from a coroutine. The two coroutine tests spawn on a local io_context
 * and call run(), which returns when the coroutine is done, so the locals captured by reference
 * are still alive while it works.
 */
#include "playback/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <regex>
#include <stdexcept>
#include <thread>

namespace kelvo::playback {
namespace {

// Instants before 1970 round down to the second: -0.75 s is 23:59:59 plus 250000 microseconds.
// Fractions are padded, so 120 becomes 000120.
TEST(StampText, IsUtcWithSixFractionDigits) {
  using namespace std::chrono;
  struct {
    system_clock::time_point instant;
    const char* text;
  } cases[] = {
      {system_clock::time_point{}, "1970-01-01_00-00-00.000000"},
      {system_clock::time_point{seconds(1700000000) + microseconds(120)}, "2023-11-14_22-13-20.000120"},
      {system_clock::time_point{seconds(951782400) + milliseconds(999)}, "2000-02-29_00-00-00.999000"},
      {system_clock::time_point{seconds(-1) + microseconds(250000)}, "1969-12-31_23-59-59.250000"},
  };
  for (const auto& c : cases) EXPECT_EQ(stamp_text(c.instant), c.text) << c.text;
}

TEST(RunDirectory, IsTheStartStampWithoutItsPoint) {
  EXPECT_TRUE(std::regex_match(start_stamp(), std::regex(R"(\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.\d{6})")));
  // The separate calls must return one and the same stamp for these comparisons to hold.
  std::string expected = start_stamp();
  expected.erase(expected.find('.'), 1);
  EXPECT_EQ(run_dir_name(), expected);
  EXPECT_EQ(run_dir(), "./" + expected);
}

TEST(OnWorker, RunsOffTheLoopAndResumesOnIt) {
  asio::io_context loop(1);
  std::thread::id worker;
  std::thread::id resumed;
  int value = 0;
  std::string error;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        value = co_await on_worker([&] {
          worker = std::this_thread::get_id();
          return 42;
        });
        resumed = std::this_thread::get_id();
        try {
          // An exception thrown on the worker comes out of co_await on the loop's side.
          co_await on_worker([] { throw std::runtime_error("from the worker"); });
        } catch (const std::exception& e) {
          error = e.what();
        }
      },
      asio::detached);
  loop.run();
  EXPECT_EQ(value, 42);
  EXPECT_NE(worker, std::this_thread::get_id());
  EXPECT_EQ(resumed, std::this_thread::get_id());
  EXPECT_EQ(error, "from the worker");
}

TEST(RunShell, GivesTheCommandsStatus) {
  asio::io_context loop(1);
  int ok = -1;
  int failed = -1;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        ok = co_await run_shell("true");
        failed = co_await run_shell("exit 3");
      },
      asio::detached);
  loop.run();
  EXPECT_EQ(ok, 0);
  // The result is the raw wait status, not the exit code, so it must be unpacked first.
  EXPECT_EQ(WEXITSTATUS(failed), 3);
}

}  // namespace
}  // namespace kelvo::playback
