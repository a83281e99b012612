#pragma once
#include <boost/asio/awaitable.hpp>
#include "playback/command.hpp"
namespace kelvo::playback {
asio::awaitable<int> run_client(play_options options);
asio::awaitable<int> generate_segment_list(play_options options);
}
