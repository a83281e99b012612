#include "playback/run.hpp"

#include "output.hpp"

namespace kelvo::playback {

// Placeholders until the HTTP client, the stream description and the algorithms are in.
asio::awaitable<int> run_client(play_options) {
  output::print("The playback run is not available in this build yet\n");
  co_return 1;
}

asio::awaitable<int> generate_segment_list(play_options) {
  output::print("The segment-list generator (-gensegmfile true) is not available in this build\n");
  co_return 1;
}

}  // namespace kelvo::playback
