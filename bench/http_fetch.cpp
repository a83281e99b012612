// The client side of bench/http.sh:
//   bench_http_fetch get URL          GET on a fresh connection, the body dropped piece by piece
//   bench_http_fetch heads URL COUNT  COUNT HEAD requests in a row, each on a fresh connection
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <string>

#include "http/client.hpp"
#include "output.hpp"

namespace {

namespace asio = boost::asio;
namespace client = kelvo::client;
namespace output = kelvo::output;
using clock_type = std::chrono::steady_clock;

// The URL is taken by value so that the coroutine frame owns it: the temporary made from argv is
// gone before context.run() resumes the body.
asio::awaitable<void> fetch(std::string url) {
  const auto start = clock_type::now();
  auto result = co_await client::get(nullptr, client::parse_url(url));
  std::uint64_t bytes = 0;
  std::uint64_t pieces = 0;
  // An empty result ends the body. Only sizes are added up, so memory use does not grow with the
  // download.
  while (auto piece = co_await result.body.next()) {
    bytes += piece->size();
    ++pieces;
  }
  const std::chrono::duration<double> took = clock_type::now() - start;
  // Dividing by 1 << 20 gives MiB: 10485760 bytes in 2 s print as 5.0 MiB/s.
  output::printf("%llu bytes in %llu pieces, %.3f s, %.1f MiB/s\n", static_cast<unsigned long long>(bytes),
                 static_cast<unsigned long long>(pieces), took.count(),
                 static_cast<double>(bytes) / took.count() / (1 << 20));
}

asio::awaitable<void> heads(std::string url, long count) {
  // Parsed once and before the clock starts, so the rate covers the requests alone.
  const auto uri = client::parse_url(url);
  const auto start = clock_type::now();
  // Each request is awaited before the next starts, so the rate reflects latency: 500 requests in
  // 2 s print 250.0, or 4 ms each.
  for (long i = 0; i < count; ++i) co_await client::head(nullptr, uri);
  const std::chrono::duration<double> took = clock_type::now() - start;
  output::printf("requests per second: %.1f\n", static_cast<double>(count) / took.count());
}

int usage() {
  output::print("usage: bench_http_fetch get URL | heads URL COUNT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  asio::io_context context{1};
  if (mode == "get" && argc == 3) {
    // The handler rethrows so that a failure leaves context.run() and reaches the catch below.
    asio::co_spawn(context, fetch(argv[2]), [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  } else if (mode == "heads" && argc == 4) {
    asio::co_spawn(context, heads(argv[2], std::atol(argv[3])),
                   [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  } else {
    output::exit(usage());
  }
  try {
    // Returns once the coroutine has finished and no work is left.
    context.run();
  } catch (const std::exception& e) {
    output::printf("%s\n", kelvo::render_failure(e).c_str());
    output::exit(1);
  }
  output::exit(0);
}
