// The playback unit's process-wide runtime: the run time stamp with the run directory
// named after it, the worker pool that runs blocking calls off the event loop, and the
// clock that every measured span is read from.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

namespace kelvo::playback {

namespace asio = boost::asio;

// A wall-clock instant in UTC as "YYYY-MM-DD_hh-mm-ss.uuuuuu" (microseconds, trailing
// zeros kept).
std::string stamp_text(std::chrono::system_clock::time_point instant);

// The run time stamp, taken once while the program starts (before the command line is
// read), and the run directory named after it: the stamp without its ".", and "./" + that.
const std::string& start_stamp();
const std::string& run_dir_name();
const std::string& run_dir();

// Microseconds on the monotonic clock: spans read from it never run backwards when the
// wall clock is stepped.
std::int64_t steady_now_us() noexcept;

// The worker threads of the event loop: shell commands and other blocking calls run there.
asio::thread_pool& worker_pool();

// The coroutine that on_worker starts on the pool: the call, on whatever thread runs it.
template <typename Call>
asio::awaitable<std::invoke_result_t<Call&>> call_on_this_thread(Call call) {
  if constexpr (std::is_void_v<std::invoke_result_t<Call&>>) {
    call();
  } else {
    co_return call();
  }
}

// Runs `call` on a worker thread; the awaiting coroutine resumes on its own executor (the
// event loop) with the call's result, or with its exception.
template <typename Call>
asio::awaitable<std::invoke_result_t<Call&>> on_worker(Call call) {
  co_return co_await asio::co_spawn(worker_pool(), call_on_this_thread(std::move(call)),
                                    asio::use_awaitable);
}

// system(command) on a worker thread, with pending output written first so that whatever
// the command prints comes after it. Gives the command's wait status.
asio::awaitable<int> run_shell(std::string command);

}  // namespace kelvo::playback
