// The "play" command: its flags, the command-line parser of the program's command group,
// the codec check and the choice of mode.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace kelvo::playback {

namespace asio = boost::asio;

// The values of one "play" command line, with the defaults of the flags.
struct play_options {
  std::string link_to_mpd;
  std::string adapt = "conv";
  std::int64_t initb = 2;
  std::int64_t maxbuf = 60;
  bool persist = true;
  bool turnlogon = false;
  std::string logname = "now";
  std::string v = "99";
  std::string r = "0";
  std::string subfolder;
  std::optional<std::int64_t> lastsegmindex;
  bool gensegmfile = false;
  std::string segmentlist = "head";
  bool extended = false;
  std::int64_t no_segs = 9999999999;
  std::string preferred_codec = "none";
  std::int64_t max_rep_height = 2160;
};

// The program's command group: its summary and the texts of its version and build-info
// requests. Its one subcommand is "play".
struct command_group {
  std::string_view summary;
  std::string_view version;
  std::string_view build_info;
};

// The "play" subcommand's name, summary and usage text.
struct subcommand {
  std::string_view name;
  std::string_view summary;
  std::string_view usage;
};
const subcommand& command();

// What the parser made of the arguments (without the program name): the play options, or
// the exit status of a request it answered itself (help, version, build info: 0) or of a
// command line it rejected (its message printed: 1).
using parse_outcome = std::variant<play_options, int>;
parse_outcome parse_command_line(const command_group& group, std::span<const char* const> args);

// True for "h264", "h265", "vp9", "av1" and "none"; for any other value prints
// "Error: Unrecognised codec " + value and gives false.
bool check_preferred_codec(const std::string& value);

// The mode the options ask for: the segment-list generator with "-gensegmfile" true, the
// playback run otherwise. Completes with the process's exit status.
asio::awaitable<int> play_main(play_options options);

}  // namespace kelvo::playback
