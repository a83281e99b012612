// The run's log file: its name, its place and its creation.
#pragma once

#include <cstdio>
#include <string>

namespace kelvo::playback {

// The open log file of a run, or null when the run writes none. The run set-up opens it
// and the summary closes it; a run that ends otherwise leaves it to the process's exit.
using log_channel = std::FILE*;

// The name under the three rules, first match wins: the stamp alone for the log name
// "now"; the log name itself for the version tag "-V99"; else
// "trace-" + stamp + "-" + log name + version tag + run tag + ".res".
std::string log_file_name(const std::string& logname, const std::string& version_tag,
                          const std::string& run_tag, const std::string& stamp);

// The directory that holds the log file: the run directory, or the "-subfolder" directory
// (relative to the working directory) when one is given.
std::string log_directory(const std::string& subfolder);

// With turnlogon false: no file. Otherwise creates (or truncates) directory + "/" + name
// (the name alone for an empty directory), the stamp read from the wall clock now.
// Throws a failure naming the path when the file cannot be created.
log_channel create_log_channel(const std::string& logname, const std::string& directory,
                               const std::string& version_tag, const std::string& run_tag,
                               bool turnlogon);

// Writes out and closes the log file; throws a failure when what it holds cannot be written.
void close_log_channel(log_channel channel);

}  // namespace kelvo::playback
