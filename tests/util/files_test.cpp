/*
 * Reads files and lists directories under a fresh temporary directory, and compares both the
 * results and the exact error text, which gives the failed step, the path and the system's reason.
 */
#include "util/files.h"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"

namespace {

// The temporary stream is closed, and so flushed, when the statement ends.
void write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(Files, ReadFile) {
  testsupport::TempDir dir;
  // Length 13 takes the 12 characters, the NUL in the middle included, plus the literal's closing
  // NUL, so a read that stops at a NUL fails.
  std::string bytes("line\r\n\0\xff end", 13);
  write(dir.file("f"), bytes);
  auto got = util::ReadFile(dir.file("f"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, bytes);

  write(dir.file("empty"), "");
  got = util::ReadFile(dir.file("empty"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "");

  // A directory can be opened and fails only at the read, hence the other prefix.
  struct Case {
    std::string path, err;
  } cases[] = {
      {dir.file("missing"), "open " + dir.file("missing") + ": No such file or directory"},
      {dir.path(), "read " + dir.path() + ": Is a directory"},
  };
  for (const auto& c : cases) {
    auto r = util::ReadFile(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message(), c.err);
  }
}

TEST(Files, ReadDirSortedByName) {
  testsupport::TempDir dir;
  for (const char* name : {"b.txt", "a", "C", "a.b", "sub"}) {
    if (std::string(name) == "sub") {
      std::filesystem::create_directory(dir.file(name));
    } else {
      write(dir.file(name), name);
    }
  }
  auto got = util::ReadDirSorted(dir.path());
  ASSERT_TRUE(got) << got.error().message();
  std::vector<std::string> names;
  for (const auto& e : *got) names.push_back(e.path().filename().string());
  // Byte order: "C" sorts before "a", and "a" before the longer "a.b".
  EXPECT_EQ(names, (std::vector<std::string>{"C", "a", "a.b", "b.txt", "sub"}));

  auto missing = util::ReadDirSorted(dir.file("none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + dir.file("none") + ": No such file or directory");
}

}  // namespace
