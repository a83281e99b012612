// kelvo: an emulator of an adaptive-bitrate MPEG-DASH client. The entry runs the command
// group over the arguments and then the chosen mode on the event loop.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/version.hpp>

#include <exception>
#include <span>
#include <utility>
#include <variant>

#include "failure.hpp"
#include "output.hpp"
#include "playback/command.hpp"

namespace asio = boost::asio;
namespace playback = kelvo::playback;

int main(int argc, char** argv) {
  // Before anything opens a file: a closed 1 or 2 would otherwise be taken by a log or
  // segment file, and the console lines would land in it.
  kelvo::output::open_standard_descriptors();
  const playback::command_group kelvo{
      "Modes: play",
      KELVO_VERSION,
      "kelvo " KELVO_VERSION " (C++20, Boost " BOOST_LIB_VERSION ", compiler " __VERSION__ ")",
  };
  auto parsed = playback::parse_command_line(
      kelvo, std::span<const char* const>(argv + 1, static_cast<std::size_t>(argc > 0 ? argc - 1 : 0)));
  if (const int* status = std::get_if<int>(&parsed)) kelvo::output::exit(*status);
  auto& options = std::get<playback::play_options>(parsed);
  if (!playback::check_preferred_codec(options.preferred_codec)) kelvo::output::exit(1);

  asio::io_context loop(1);
  int status = 1;
  asio::co_spawn(loop, playback::play_main(std::move(options)), [&status](std::exception_ptr error, int result) {
    if (error) {
      kelvo::output::print(kelvo::render_failure(error) + "\n");
      return;
    }
    status = result;
  });
  loop.run();
  kelvo::output::exit(status);
}
