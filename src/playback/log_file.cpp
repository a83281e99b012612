/*
 * Names, opens and closes the run's log as a C stream, where a null channel stands for a run
 * without a log.
 */
#include "playback/log_file.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>

#include "failure.hpp"
#include "playback/runtime.hpp"

namespace kelvo::playback {

std::string log_file_name(const std::string& logname, const std::string& version_tag,
                          const std::string& run_tag, const std::string& stamp) {
  if (logname == "now") return stamp;
  if (version_tag == "-V99") return logname;
  // Logname "a" with the tags "-V2" and "-R1" and the stamp S gives "trace-S-a-V2-R1.res".
  return "trace-" + stamp + "-" + logname + version_tag + run_tag + ".res";
}

std::string log_directory(const std::string& subfolder) { return subfolder.empty() ? run_dir() : subfolder; }

log_channel create_log_channel(const std::string& logname, const std::string& directory,
                               const std::string& version_tag, const std::string& run_tag,
                               bool turnlogon) {
  if (!turnlogon) return nullptr;
  const std::string name =
      log_file_name(logname, version_tag, run_tag, stamp_text(std::chrono::system_clock::now()));
  // Without the empty case, a bare name would turn into a path in the root directory.
  const std::string path = directory.empty() ? name : directory + "/" + name;
  // Close-on-exec, like every file of the run: the shell commands inherit none of them.
  std::FILE* file = std::fopen(path.c_str(), "we");
  if (file == nullptr) throw failure(path + ": " + std::strerror(errno));
  return file;
}

void close_log_channel(log_channel channel) {
  if (channel == nullptr) return;
  // fclose writes out what the stream still buffers, so a full disk may show only here; the
  // channel is invalid afterwards, even on failure.
  if (std::fclose(channel) != 0) throw failure(std::string("Cannot write the log file: ") + std::strerror(errno));
}

}  // namespace kelvo::playback
