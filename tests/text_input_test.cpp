// Lines come out of the text reader as fgets gives them from a Windows
// text-mode stream: CR LF read as LF, at most 254 characters a line, and the
// end-of-file indicator set only when a read meets the end.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "platform.h"
#include "scratch_dir.h"
#include "text_stream.h"

namespace {

// The real files these tests write.
system_disk disk;

std::filesystem::path write_temp(const scratch_dir &dir, const std::string &name,
                                 const std::string &bytes) {
  auto path = dir.file(name);
  std::FILE *f = std::fopen(path.string().c_str(), "wb");
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  return path;
}

struct line_read {
  std::string text;
  bool eof;
};

std::vector<line_read> read_all(const std::string &name, const std::string &bytes,
                                std::size_t size = 255) {
  const scratch_dir dir;
  const auto path = write_temp(dir, name, bytes);
  text_input in;
  file_identity identity;
  EXPECT_TRUE(open_text_input(disk, in, path.string().c_str(), identity));
  std::vector<line_read> lines;
  char line[256];
  while (!in.eof) {
    const std::size_t n = read_text_line(in, line, size);
    if (n == 0) break;
    lines.push_back({std::string(line, n), in.eof});
  }
  return lines;
}

// Text-mode translation followed by fgets, done the slow and obvious way.
std::vector<std::string> reference_lines(const std::string &bytes) {
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i)
    if (!(bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n')) text += bytes[i];
  std::vector<std::string> lines;
  std::string current;
  for (char c : text) {
    current += c;
    if (c == '\n' || current.size() == 254) lines.push_back(std::move(current)), current.clear();
  }
  if (!current.empty()) lines.push_back(current);
  return lines;
}

TEST(TextInput, LineEndsAndTheEndOfFileIndicator) {
  struct Case {
    const char *name;
    std::string bytes;
    std::vector<line_read> lines;
  } cases[] = {
      {"lf", "a\nb\n", {{"a\n", false}, {"b\n", false}}},
      {"crlf", "a\r\nb\r\n", {{"a\n", false}, {"b\n", false}}},
      {"no final line feed", "a\nbc", {{"a\n", false}, {"bc", true}}},
      {"lone carriage returns stay", "a\rb\r\r\n\r", {{"a\rb\r\n", false}, {"\r", true}}},
      {"empty", "", {}},
      {"nul is a character", std::string("a\0b\n", 4), {{std::string("a\0b\n", 4), false}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto lines = read_all(c.name, c.bytes);
    ASSERT_EQ(lines.size(), c.lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].text, c.lines[i].text) << "line " << i + 1;
      EXPECT_EQ(lines[i].eof, c.lines[i].eof) << "line " << i + 1;
    }
  }
}

TEST(TextInput, LongLinesAreCutAt254AndTheRestIsStillThere) {
  const std::string bytes = std::string(254, 'x') + "\r\n" + std::string(300, 'y');
  const scratch_dir dir;
  const auto path = write_temp(dir, "long", bytes);
  text_input in;
  file_identity identity;
  ASSERT_TRUE(open_text_input(disk, in, path.string().c_str(), identity));
  char line[256];
  EXPECT_EQ(read_text_line(in, line, 255), 254u);
  EXPECT_FALSE(in.eof);
  EXPECT_TRUE(text_input_has_more(in));  // the line break is still to come
  EXPECT_EQ(read_text_line(in, line, 255), 1u);
  EXPECT_STREQ(line, "\n");
  EXPECT_EQ(read_text_line(in, line, 255), 254u);
  EXPECT_EQ(read_text_line(in, line, 255), 46u);
  EXPECT_TRUE(in.eof);
  EXPECT_FALSE(text_input_has_more(in));
}

TEST(TextInput, ExactlyFullLineAtTheEndLeavesTheIndicatorClear) {
  const scratch_dir dir;
  const auto path = write_temp(dir, "full", std::string(254, 'x'));
  text_input in;
  file_identity identity;
  ASSERT_TRUE(open_text_input(disk, in, path.string().c_str(), identity));
  char line[256];
  EXPECT_EQ(read_text_line(in, line, 255), 254u);
  EXPECT_FALSE(in.eof);
  EXPECT_FALSE(text_input_has_more(in));
  EXPECT_FALSE(in.eof);  // looking ahead is not a read
  EXPECT_EQ(read_text_line(in, line, 255), 0u);
  EXPECT_TRUE(in.eof);
}

TEST(TextInput, RandomTextSplitsLikeTheReference) {
  // Lines of every length around the limit, with carriage returns placed so
  // that some fall on the reader's block boundaries.
  std::mt19937 random(7);
  for (int round = 0; round < 20; ++round) {
    std::string bytes;
    while (bytes.size() < 200000) {
      const std::size_t n = random() % 300;
      for (std::size_t i = 0; i < n; ++i) bytes += "ab\r:"[random() % 4];
      bytes += random() % 2 ? "\r\n" : "\n";
    }
    const auto expected = reference_lines(bytes);
    const auto lines = read_all("random", bytes);
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < lines.size(); ++i) ASSERT_EQ(lines[i].text, expected[i]) << i;
  }
}

// Read errors are made by the fault injection tests (tests/reliability/).
// Only regular files are opened: a directory would fail at its first read,
// a FIFO would wait for a writer.
TEST(TextInput, OnlyRegularFilesOpen) {
  const scratch_dir dir;
  std::vector<std::filesystem::path> paths = {dir.path()};
#if !defined(_WIN32)
  // Windows has no FIFOs among its files.
  const auto fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.string().c_str(), 0600), 0);
  paths.push_back(fifo);
#endif
  for (const auto &path : paths) {
    text_input in;
    file_identity identity;
    EXPECT_FALSE(open_text_input(disk, in, path.string().c_str(), identity)) << path;
  }
}

TEST(TextInput, TheIdentityTellsFilesAndTheirStatesApart) {
  const scratch_dir dir;
  const auto first = write_temp(dir, "first", "abc");
  const auto second = write_temp(dir, "second", "abc");
  const auto identity_of = [](const std::filesystem::path &path) {
    text_input in;
    file_identity identity;
    EXPECT_TRUE(open_text_input(disk, in, path.string().c_str(), identity)) << path;
    return identity;
  };
  const file_identity before = identity_of(first);
  EXPECT_TRUE(same_file(before, identity_of(first)));
  EXPECT_FALSE(same_file(before, identity_of(second)));
  std::filesystem::resize_file(first, 2);
  const file_identity shorter = identity_of(first);
  EXPECT_TRUE(same_file(before, shorter));
  EXPECT_EQ(shorter.size, 2);
}

}  // namespace
