// The client side of bench/sizes.sh: fetches the MPD at URL, builds its level table, and
// collects every segment's size by HEAD requests on fresh connections, as a run of a
// size-aware algorithm does before playback.
//   bench_sizes URL   prints the number of HEAD requests and their rate
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <string>

#include "http/client.hpp"
#include "output.hpp"
#include "representation.hpp"

namespace {

namespace asio = boost::asio;
namespace client = kelvo::client;
namespace output = kelvo::output;
namespace rep = kelvo::representation;

asio::awaitable<void> collect(std::string mpd_url) {
  auto mpd = co_await client::get(nullptr, client::parse_url(mpd_url));
  const rep::mpd_tree tree = rep::parse_mpd(co_await client::read_all(mpd.body));
  const rep::repr_table table = rep::repr_table_from_mpd(tree.root, "none", 2160);
  const std::int64_t count = rep::get_last_segment_index(tree.root, table.at(1).segment_duration, std::nullopt);
  const std::string base = rep::mpd_folder(mpd_url, "The MPD URL has no slash: ");

  const auto start = std::chrono::steady_clock::now();
  const rep::chunk_sizes_per_repr sizes = co_await rep::download_chunk_sizes_per_repr(nullptr, base, std::make_shared<const rep::repr_table>(table), count);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  const auto requests = static_cast<double>(sizes.size()) * static_cast<double>(count);
  output::printf("%.0f HEAD requests in %.3f s; requests per second: %.1f\n", requests, took.count(),
                 requests / took.count());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    output::print("usage: bench_sizes MPD_URL\n");
    output::exit(2);
  }
  asio::io_context io{1};
  std::exception_ptr error;
  asio::co_spawn(io, collect(argv[1]), [&](std::exception_ptr e) { error = e; });
  io.run();
  if (error) {
    output::print(kelvo::render_failure(error) + "\n");
    output::exit(1);
  }
  output::exit(0);
}
