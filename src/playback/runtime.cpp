/*
 * Holds what the playback code shares across the process: one stamp taken at start-up with the
 * directory names built from it, a monotonic clock reading, and a pool for blocking work. Shell
 * commands reach that pool through on_worker, so the coroutine awaiting run_shell is suspended
 * while the command runs.
 */
#include "playback/runtime.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "output.hpp"

namespace kelvo::playback {
namespace {

std::string without_points(std::string text) {
  std::erase(text, '.');
  return text;
}

// Taken while the program's units are initialised, before main reads the command line.
const std::string the_start_stamp = stamp_text(std::chrono::system_clock::now());
// Relies on definition order: constants in one unit are initialised top to bottom, so the stamp
// must stand above the names derived from it.
const std::string the_run_dir_name = without_points(the_start_stamp);
const std::string the_run_dir = "./" + the_run_dir_name;

}  // namespace

std::string stamp_text(std::chrono::system_clock::time_point instant) {
  using namespace std::chrono;
  const auto micros = time_point_cast<microseconds>(instant);
  // floor rounds towards the past, so one microsecond before 1970 becomes second -1 with fraction
  // 999999; a truncating cast would leave -1.
  const auto seconds = floor<std::chrono::seconds>(micros);
  const auto fraction = (micros - seconds).count();  // 0..999999, also before 1970
  const std::time_t whole = system_clock::to_time_t(seconds);
  std::tm utc{};
  gmtime_r(&whole, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d_%02d-%02d-%02d.%06lld", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<long long>(fraction));
  return text;
}

const std::string& start_stamp() { return the_start_stamp; }
const std::string& run_dir_name() { return the_run_dir_name; }
const std::string& run_dir() { return the_run_dir; }

std::int64_t steady_now_us() noexcept {
  using namespace std::chrono;
  return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

asio::thread_pool& worker_pool() {
  // Built on the first call; with two threads, a third blocking call waits for a free one.
  static asio::thread_pool pool(2);
  return pool;
}

asio::awaitable<int> run_shell(std::string command) {
  output::flush();
  // Named first: GCC 12 destroys a lambda passed as a temporary to a coroutine twice.
  auto call = [command = std::move(command)] { return std::system(command.c_str()); };
  co_return co_await on_worker(std::move(call));
}

}  // namespace kelvo::playback
