/*
 * Turns the arguments into play_options or an exit status, and starts the mode that those options
 * ask for. parse_command_line answers the group's own requests and hands what follows "play" to
 * parse_play, which lets Boost.Program_options match the flag table, checks the anonymous
 * arguments itself and copies the values out. Small wrapper types around integers and booleans
 * select the validate overloads that hold flag values to strict texts. Help goes to standard
 * output with status 0, a rejected command line to standard error with status 1. Neither ends the
 * process here: the status goes back to the caller.
 */
#include "playback/command.hpp"

#include <boost/any.hpp>
#include <boost/program_options.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "numeric.hpp"
#include "output.hpp"
#include "playback/run.hpp"

namespace kelvo::playback {
namespace {

namespace po = boost::program_options;

// An integer flag's value: an optional sign and decimal digits, within 64 bits.
struct whole_number {
  std::int64_t value = 0;
};

// An integer flag's value that cannot be negative (a maximum buffer in seconds).
struct non_negative_number {
  std::int64_t value = 0;
};

// A boolean flag's value: exactly "true" or "false".
struct strict_bool {
  bool value = false;
};

// An integer flag's one value, or the parser's "invalid" failure.
std::int64_t whole_number_of(const boost::any& out, const std::vector<std::string>& values) {
  // Throws when the flag already has a value, so "-initb 2 -initb 3" is rejected instead of the
  // last one winning. Defaults are filled in after the given flags and do not count as an
  // occurrence.
  po::validators::check_first_occurrence(out);
  const std::string& text = po::validators::get_single_string(values);
  const auto number = parse_int64(text);
  if (!number) throw po::invalid_option_value(text);
  return *number;
}

// Found by the parser through argument-dependent lookup.
[[maybe_unused]] void validate(boost::any& out, const std::vector<std::string>& values, whole_number*, int) {
  out = whole_number{whole_number_of(out, values)};
}

[[maybe_unused]] void validate(boost::any& out, const std::vector<std::string>& values, non_negative_number*, int) {
  const std::int64_t number = whole_number_of(out, values);
  // The sign is tested after the shared parse, so "-5" gets the message below while "5s" gets the
  // general "invalid" one. The parser fills in the option's name as the error passes through it.
  if (number < 0) {
    po::error_with_option_name negative("the argument ('%value%') for option '%canonical_option%' is invalid: "
                                        "it cannot be negative");
    negative.set_substitute("value", po::validators::get_single_string(values));
    throw negative;
  }
  out = non_negative_number{number};
}

// Having its own type keeps the flag away from Boost's bool validator, which also takes "yes",
// "on" and "1". The comparison is exact, so "True" is rejected too.
[[maybe_unused]] void validate(boost::any& out, const std::vector<std::string>& values, strict_bool*, int) {
  po::validators::check_first_occurrence(out);
  const std::string& text = po::validators::get_single_string(values);
  if (text == "true") {
    out = strict_bool{true};
  } else if (text == "false") {
    out = strict_bool{false};
  } else {
    throw po::invalid_option_value(text);
  }
}

constexpr const char* anonymous_name = "link_to_mpd";

const subcommand play_command{
    "play",
    "Dash simulation client",
    "Usage example: ./kelvo.native play http://dash.example.org/dash/bbb.mpd [-adapt conv] "
    "[-extended false] [-initb 2] [-maxbuf 60] [-persist true] [-turnlogon true] [-logname now] "
    "[-v 20] [-subfolder qwe] [-no_segs 999999999]",
};

// The helpers down to boolean() return a raw pointer that add_options takes ownership of, so each
// flag needs a fresh call. The value name and default form the parameter text in the help, as in
// "TEXT (=99)".
po::typed_value<std::string>* text(const char* value) {
  return po::value<std::string>()->default_value(value)->value_name("TEXT");
}
po::typed_value<whole_number>* number(std::int64_t value) {
  // The default's text is passed along because Boost would otherwise stream the value to get it,
  // and whole_number has no stream operator. The same holds for the two wrappers below.
  return po::value<whole_number>()->default_value(whole_number{value}, std::to_string(value))->value_name("INT");
}
po::typed_value<non_negative_number>* non_negative(std::int64_t value) {
  // A default is stored as it is, without going through validate, so the value passed here must
  // itself not be negative.
  return po::value<non_negative_number>()
      ->default_value(non_negative_number{value}, std::to_string(value))
      ->value_name("INT");
}
po::typed_value<strict_bool>* boolean(bool value) {
  return po::value<strict_bool>()->default_value(strict_bool{value}, value ? "true" : "false")->value_name("BOOL");
}

// " adaptation algorithm [conv; bba-0; ...]", every name "-adapt" takes.
std::string adapt_help() {
  std::string help = " adaptation algorithm [";
  for (const auto& algorithm : adapt_algo::algorithm_names) {
    // The text ends in '[' just before the first name, so the separator falls between names and
    // not in front of them.
    if (help.back() != '[') help += "; ";
    help += algorithm.name;
  }
  return help + "]";
}

// The flags appear in the help in the order they are added here. The type given to a flag must
// match the one parse_play reads it with.
po::options_description play_flags() {
  po::options_description flags;
  // Held in a variable so that the characters behind c_str() stay alive until add_options has
  // copied them.
  const std::string adapt = adapt_help();
  flags.add_options()
      ("adapt", text("conv"), adapt.c_str())
      ("initb", number(2), " initial buffer in segments")
      ("maxbuf", non_negative(60), " maximum buffer size")
      ("persist", boolean(true), " persistent connection")
      ("turnlogon", boolean(false), " turn on logging to file")
      ("logname", text("now"),
       " name of the log file (\"now\" means usage of the current time stamp and it is used by default)")
      ("v", text("99"), " video number according to Quorvex.py")
      ("r", text("0"), " the run (R) number for the trace file")
      ("subfolder", text(""), " subfolder for the file")
      ("lastsegmindex", po::value<whole_number>()->value_name("INT"), " last segment index for the playback")
      ("gensegmfile", boolean(false),
       " generate segmentlist_%mpd_name%.txt file only (it will be rewritten if exists)")
      ("segmentlist", text("head"),
       " get segment sizes from \n"
       " local - local segmentlist_%mpd_name%.txt file \n"
       " remote - download remote segmentlist_%mpd_name%.txt file from the same folder where mpd is "
       "located \n"
       " head - get segment size by sending head requests before playing for each segment per "
       "representation usage of head requests works only with non-persistent connection so far "
       "and it it set by default (for this operation)")
      ("extended", boolean(false),
       " display extended columns of parameters (codec, resolution, framerate, segment duration "
       "and Quality of Experience (QoE))")
      ("no-segs", number(9999999999),
       " the number of segment files to download (999999999 (default) for all)")
      ("preferred-codec", text("none"),
       " one of h264, h265, vp9 or av1. This will force kelvo to use the selected codec when "
       "parsing a multi codec mpd file")
      ("max-rep-height", number(2160), " the maximum resolution height to stream at")
      ("help", " print this help text and exit");
  return flags;
}

// Flags are long names written with one dash, each taking its value from the next
// argument; no abbreviations. Short-option parsing stays on only so that an undefined
// "-x" is reported as an unknown flag rather than taken as the anonymous argument.
constexpr int flag_style = po::command_line_style::allow_long_disguise |
                           po::command_line_style::long_allow_next |
                           po::command_line_style::allow_short |
                           po::command_line_style::allow_dash_for_short |
                           po::command_line_style::short_allow_next;

// Lays out one entry per flag, with the description starting after 34 characters. "  [-v TEXT
// (=99)]" has 17 characters and gets 17 blanks; the widest entry now, preferred-codec, has 33 and
// gets one. An entry of 34 or more puts its description on the next line.
std::string flag_help(const po::options_description& flags) {
  std::string out;
  for (const auto& option : flags.options()) {
    std::string left = "  [-" + option->long_name();
    const std::string parameter = option->format_parameter();
    // A flag that takes no value has an empty parameter text, so "help" comes out as "  [-help]"
    // without a stray blank.
    if (!parameter.empty()) left += " " + parameter;
    left += "]";
    constexpr std::size_t column = 34;
    const std::string indent(column, ' ');
    out += left;
    if (left.size() < column) {
      out.append(column - left.size(), ' ');
    } else {
      out += "\n" + indent;
    }
    const std::string& description = option->description();
    for (char c : description) {
      out += c;
      // Indents after a line break inside a description, so that the following lines stay in the
      // description column.
      if (c == '\n') out += indent;
    }
    out += '\n';
  }
  return out;
}

void print_play_help(const po::options_description& flags) {
  output::print(play_command.summary);
  output::print("\n\n  kelvo play LINK_TO_MPD\n\n");
  output::print(play_command.usage);
  output::print("\n\n=== flags ===\n\n");
  output::print(flag_help(flags));
  output::print("\n");
}

void print_group_help(const command_group& group) {
  output::print(group.summary);
  output::printf("\n\n  kelvo SUBCOMMAND\n\n=== subcommands ===\n\n");
  // The width 13 lines the summary up with the hand-spaced rows below. The views are copied into
  // strings because %s needs a terminating null, which a string_view does not promise.
  output::printf("  %-13s%s\n", std::string(play_command.name).c_str(), std::string(play_command.summary).c_str());
  output::print("  -version     print the version of this build and exit\n");
  output::print("  -build-info  print a note about this build and exit\n");
  output::print("  -help        print this help text and exit (kelvo play -help for the flags)\n\n");
}

int rejected(std::string_view message, std::string_view help_command) {
  // What was printed so far comes first; a failed write ends the process with 1 anyway.
  output::write_pending();
  // The precision arguments bound both views, which need not end in a null.
  std::fprintf(stderr, "Error parsing command line:\n\n  %.*s\n\nFor usage information, run\n\n  %.*s\n\n",
               static_cast<int>(message.size()), message.data(), static_cast<int>(help_command.size()),
               help_command.data());
  return 1;
}

// T must be exactly the type the flag was declared with: as<T>() throws on a mismatch, and also
// for a flag without a value. parse_play calls this outside its try block, so such an error is not
// turned into a rejection.
template <typename T>
T flag(const po::variables_map& values, const char* name) {
  return values[name].as<T>();
}

parse_outcome parse_play(std::span<const char* const> args) {
  const po::options_description flags = play_flags();
  po::options_description all;
  // The anonymous argument is added to this wider table and not to "flags", which keeps it out of
  // the printed flag list.
  all.add(flags).add_options()(anonymous_name, po::value<std::vector<std::string>>());
  // Every anonymous argument is collected, so that a stray "--flag" among them is named.
  po::positional_options_description positional;
  // -1 sets no limit on the number of anonymous arguments; the limit of one is enforced below,
  // with its own message.
  positional.add(anonymous_name, -1);

  po::variables_map values;
  try {
    std::vector<std::string> tokens(args.begin(), args.end());
    // store() runs the validators and fills in the defaults as well, so syntax errors, unknown
    // flags and bad values all reach the one catch below.
    po::store(po::command_line_parser(tokens).options(all).positional(positional).style(flag_style).run(),
              values);
  } catch (const po::error& e) {
    return rejected(e.what(), "kelvo play -help");
  }
  // Tested before the link, so that "kelvo play -help" works without one. A bad flag next to -help
  // is still rejected, as store() has thrown by then.
  if (values.count("help") != 0) {
    print_play_help(flags);
    return 0;
  }
  if (values.count(anonymous_name) == 0) return rejected("missing anonymous argument: LINK_TO_MPD", "kelvo play -help");

  const auto anonymous = flag<std::vector<std::string>>(values, anonymous_name);
  // flag_style leaves out the double-dash form, so "--persist" arrives here as an anonymous
  // argument. This loop must run before the count check: for "x.mpd --persist true" it names
  // "--persist", where the count check would complain of too many arguments.
  for (const std::string& argument : anonymous) {
    if (argument.starts_with("-")) return rejected("unrecognised option '" + argument + "'", "kelvo play -help");
  }
  if (anonymous.size() > 1) return rejected("too many anonymous arguments: " + anonymous[1], "kelvo play -help");

  // The assignments below replace the defaults of play_options with those from play_flags, so the
  // two sets must be kept equal. A new flag needs a declaration there, a field in the struct and a
  // copy here.
  play_options options;
  options.link_to_mpd = anonymous.front();
  // Any text passes at this point; new_adapt_method is what refuses an unknown name.
  options.adapt = flag<std::string>(values, "adapt");
  options.initb = flag<whole_number>(values, "initb").value;
  options.maxbuf = flag<non_negative_number>(values, "maxbuf").value;
  options.persist = flag<strict_bool>(values, "persist").value;
  options.turnlogon = flag<strict_bool>(values, "turnlogon").value;
  options.logname = flag<std::string>(values, "logname");
  options.v = flag<std::string>(values, "v");
  options.r = flag<std::string>(values, "r");
  options.subfolder = flag<std::string>(values, "subfolder");
  // This flag has no default, so its count shows whether it was given. Without it the optional
  // stays empty, and reading it unasked would throw.
  if (values.count("lastsegmindex") != 0) options.lastsegmindex = flag<whole_number>(values, "lastsegmindex").value;
  options.gensegmfile = flag<strict_bool>(values, "gensegmfile").value;
  options.segmentlist = flag<std::string>(values, "segmentlist");
  options.extended = flag<strict_bool>(values, "extended").value;
  options.no_segs = flag<whole_number>(values, "no-segs").value;
  options.preferred_codec = flag<std::string>(values, "preferred-codec");
  options.max_rep_height = flag<whole_number>(values, "max-rep-height").value;
  return options;
}

}  // namespace

const subcommand& command() { return play_command; }

parse_outcome parse_command_line(const command_group& group, std::span<const char* const> args) {
  if (args.empty()) return rejected("missing subcommand", "kelvo -help");
  const std::string_view first = args.front();
  if (first == play_command.name) return parse_play(args.subspan(1));
  // These requests count only as the sole argument. "kelvo -version x" falls through and is
  // rejected as an unknown flag.
  if (args.size() == 1) {
    if (first == "-help") {
      print_group_help(group);
      return 0;
    }
    if (first == "-version") {
      output::print(group.version);
      output::print("\n");
      return 0;
    }
    if (first == "-build-info") {
      output::print(group.build_info);
      output::print("\n");
      return 0;
    }
  }
  if (first.starts_with("-")) return rejected("unknown flag " + std::string(first), "kelvo -help");
  return rejected("unknown subcommand " + std::string(first), "kelvo -help");
}

// The match is case-sensitive, so "H264" is refused. The message goes to standard output, unlike
// the parser's rejections, and the caller picks the exit status.
bool check_preferred_codec(const std::string& value) {
  for (const char* accepted : {"h264", "h265", "vp9", "av1", "none"}) {
    if (value == accepted) return true;
  }
  output::print("Error: Unrecognised codec " + value + "\n");
  return false;
}

// Taking the options by value keeps them in the coroutine's own frame, so they outlive the
// caller's object across suspensions. An exception from either mode passes through to whoever
// awaits or spawned this.
asio::awaitable<int> play_main(play_options options) {
  if (options.gensegmfile) co_return co_await generate_segment_list(std::move(options));
  co_return co_await run_client(std::move(options));
}

}  // namespace kelvo::playback
