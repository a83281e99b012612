/*
 * Checks that append_file creates a file or adds to an existing one, writes bytes unchanged, and
 * reports failures with the path and the system's reason.
 */
#include "playback/files.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "failure.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::playback {
namespace {

std::string content(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(AppendFile, CreatesWithTheUmaskAndAppendsToWhatIsThere) {
  testing::temp_dir dir;
  const std::string path = (dir.path() / "seg-1.m4s").string();
  {
    append_file file(path);
    file.append("ab");
    // The explicit length keeps the leading NUL in the data.
    file.append(std::string_view("\0\r\n", 3));
    file.close();
  }
  {
    append_file again(path);
    again.append("cd");
  }  // closed by its destructor
  EXPECT_EQ(content(path), std::string("ab\0\r\ncd", 7));
  // The umask can be read only by setting it, so it is put back at once. A mask of 022 gives 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(static_cast<unsigned>(std::filesystem::status(path).permissions()), 0666U & ~mask);
}

TEST(AppendFile, FailuresNameThePath) {
  testing::temp_dir dir;
  const std::string missing = (dir.path() / "gone" / "summary.log").string();
  try {
    append_file file(missing);
    FAIL() << "no failure";
  } catch (const failure& e) {
    EXPECT_EQ(std::string(e.what()), missing + ": No such file or directory");
  }
  // This Linux device opens normally but refuses writes as if full, so the failure must come from
  // append itself.
  append_file full("/dev/full");
  try {
    full.append("x");
    FAIL() << "no failure";
  } catch (const failure& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot write /dev/full: No space left on device");
  }
}

}  // namespace
}  // namespace kelvo::playback
