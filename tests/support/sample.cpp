/*
 * Has the make-sample script write a presentation, describes it as a `sample`, and cuts a play
 * run's standard output into parts that tests can compare. make_sample keeps the levels in the
 * order in which it passes them to the script, and segment_file relies on that order to number the
 * rep directories from 1.
 */
#include "support/sample.hpp"

#include <regex>
#include <sstream>
#include <stdexcept>

#include "support/run_kelvo.hpp"

namespace kelvo::testing {

std::filesystem::path sample::segment_file(std::int64_t bandwidth, std::int64_t n) const {
  for (std::size_t i = 0; i < levels.size(); ++i) {
    // The first level with this bandwidth wins. If the second level has codecs "vp9", its segment
    // 3 is rep2/seg-3.webm; codecs starting with avc or hev give .m4s.
    if (levels[i].bandwidth != bandwidth) continue;
    const std::string& c = levels[i].codecs;
    const bool m4s = c.rfind("avc", 0) == 0 || c.rfind("hev", 0) == 0;
    return dir / ("rep" + std::to_string(i + 1)) / ("seg-" + std::to_string(n) + (m4s ? ".m4s" : ".webm"));
  }
  throw std::runtime_error("no level of bandwidth " + std::to_string(bandwidth));
}

sample make_sample(const std::filesystem::path& dir, std::vector<sample_level> levels, std::int64_t segments,
                   std::int64_t duration, bool fixed, bool list, const std::string& mpd_name) {
  // Levels are joined by commas, for example "1000:640x360:avc1:25,2000:1280x720:avc1:25".
  std::string spec;
  for (const auto& l : levels) {
    if (!spec.empty()) spec += ",";
    spec += std::to_string(l.bandwidth) + ":" + std::to_string(l.width) + "x" + std::to_string(l.height) + ":" +
            l.codecs + ":" + std::to_string(l.fps);
  }
  std::vector<std::string> args = {KELVO_SOURCE_DIR "/scripts/make-sample", dir.string(), "--segments",
                                   std::to_string(segments), "--duration", std::to_string(duration),
                                   "--levels", spec, "--name", mpd_name};
  if (fixed) args.push_back("--fixed");
  if (list) args.push_back("--list");
  // The script runs in the parent of dir, which must exist because the child changes into it
  // before exec.
  const program_run run = run_program("/bin/bash", args, dir.parent_path(), std::chrono::seconds(60));
  // This also catches a script that was killed or ran out of time, as status is then -1.
  if (run.status != 0) throw std::runtime_error("make-sample failed: " + run.err);
  return {dir, mpd_name, std::move(levels), segments, duration};
}

play_output split_play_output(const std::string& out) {
  static const std::regex segment_line(R"( *\d+ +-?\d+ +-?\d+ .*)");
  play_output parts;
  // Seg_# counts only at the start of a line. Without such a line the whole text goes to `after`
  // and the other parts stay empty.
  const std::size_t header_start = out.rfind("Seg_#", 0) == 0 ? 0 : out.find("\nSeg_#");
  if (header_start == std::string::npos) {
    parts.after = out;
    return parts;
  }
  const std::size_t start = header_start == 0 ? 0 : header_start + 1;
  parts.before = out.substr(0, start);
  std::size_t pos = out.find('\n', start);
  parts.header = out.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
  std::size_t after_last = pos == std::string::npos ? out.size() : pos + 1;
  // Lines that are not segment lines wait here until a later segment line proves that they lie
  // among them. Those still waiting at the end are dropped, because `after` covers them from
  // after_last on.
  std::vector<std::string> pending;
  while (pos != std::string::npos && pos + 1 < out.size()) {
    const std::size_t start = pos + 1;
    pos = out.find('\n', start);
    const std::string line = out.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
    if (std::regex_match(line, segment_line)) {
      parts.others.insert(parts.others.end(), pending.begin(), pending.end());
      pending.clear();
      parts.lines.push_back(line);
      after_last = pos == std::string::npos ? out.size() : pos + 1;
    } else {
      pending.push_back(line);
    }
  }
  parts.after = out.substr(after_last);
  return parts;
}

std::string failure_text(const std::string& message) {
  // The frame around the message takes 12 characters, so a message of 68 still fits on one line
  // and one of 69 is broken.
  const std::string line = "(Failure \"" + message + "\")";
  return line.size() <= 80 ? line + "\n" : "(Failure\n  \"" + message + "\")\n";
}

std::vector<std::string> fields(const std::string& line) {
  // Extraction skips runs of blanks, so there are no empty fields and a blank line gives an empty
  // list.
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

}  // namespace kelvo::testing
