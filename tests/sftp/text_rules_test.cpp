// The pure rules of the file endpoints: remote paths, mode text, listing order,
// quoted file names and the content type of a read.
#include <gtest/gtest.h>

#include "ssh/content_sniff.h"
#include "ssh/file_mode.h"
#include "ssh/quoted_text.h"
#include "ssh/remote_path.h"
#include "ssh/sftp_ops.h"

TEST(RemotePath, CleanJoinAndLastElement) {
  struct Case {
    std::string in, clean;
  } cleans[] = {
      {"", "."},
      {"/", "/"},
      {"//a//b/", "/a/b"},
      {"/a/./b/.", "/a/b"},
      {"/a/b/../c", "/a/c"},
      {"/../..", "/"},
      {"a/../..", ".."},
      {"../a/../../b", "../../b"},
      {"./", "."},
      {"a/..", "."},
      {"/a/b/c/../../..", "/"},
  };
  for (const auto& c : cleans) EXPECT_EQ(cleanPath(c.in), c.clean) << c.in;

  struct Join {
    std::string a, b, out;
  } joins[] = {
      {"/home/u", "x.txt", "/home/u/x.txt"},
      {"/", "etc", "/etc"},
      {"", "x", "x"},
      {"/a/", "..", "/"},
      {"", "", ""},
      {"/a", "", "/a"},
      {"/srv//data/", "./f", "/srv/data/f"},
  };
  for (const auto& j : joins) EXPECT_EQ(joinPath(j.a, j.b), j.out) << j.a << " + " << j.b;

  struct Last {
    std::string in, out;
  } lasts[] = {
      {"/var/log/syslog", "syslog"}, {"dir/", "dir"}, {"", "."}, {"///", "/"}, {"plain", "plain"},
  };
  for (const auto& l : lasts) EXPECT_EQ(lastElement(l.in), l.out) << l.in;
}

TEST(ModeText, TypeLettersThenPermissions) {
  struct Case {
    uint32_t mode;
    std::string text;
  } cases[] = {
      {0100644, "-rw-r--r--"}, {040755, "drwxr-xr-x"},   {0120777, "Lrwxrwxrwx"},
      {020666, "Dcrw-rw-rw-"}, {060660, "Drw-rw----"},   {041777, "dtrwxrwxrwx"},
      {010600, "prw-------"},  {0140755, "Srwxr-xr-x"},  {0104755, "urwxr-xr-x"},
      {0102755, "grwxr-xr-x"}, {0106711, "ugrwx--x--x"}, {0, "----------"},
  };
  for (const auto& c : cases) EXPECT_EQ(modeText(c.mode), c.text) << std::oct << c.mode;
}

TEST(Listing, FoldersFirstThenCaseInsensitiveNames) {
  std::vector<FileRow> rows;
  for (auto [name, dir] : std::initializer_list<std::pair<const char*, bool>>{{"b.txt", false},
                                                                              {"Édith", false},
                                                                              {"A", false},
                                                                              {"zeta", true},
                                                                              {"a.txt", false},
                                                                              {"Alpha", true},
                                                                              {"éclair", false}}) {
    FileRow r;
    r.Name = name;
    r.Dir = dir;
    rows.push_back(r);
  }
  sortRows(rows);
  std::vector<std::string> names;
  for (const auto& r : rows) names.push_back(r.Name);
  // Unicode lower case puts "é…" (U+00E9) after every ASCII letter.
  EXPECT_EQ(names,
            (std::vector<std::string>{"Alpha", "zeta", "A", "a.txt", "b.txt", "éclair", "Édith"}));
}

TEST(QuotedText, EscapesLikeAGoLiteral) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"syslog", "\"syslog\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nnext\ttab\rret", "\"line\\nnext\\ttab\\rret\""},
      {std::string("nul\0bell\a", 9), "\"nul\\x00bell\\a\""},
      {"esc\x1b del\x7f", "\"esc\\x1b del\\x7f\""},
      {"café 日本", "\"café 日本\""},
      {"bad\xff\xc3", "\"bad\\xff\\xc3\""},
      {"nbsp\xc2\xa0zwsp\xe2\x80\x8b", "\"nbsp\\u00a0zwsp\\u200b\""},
      {"\xf3\xa0\x80\x81tag", "\"\\U000e0001tag\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quotedText(c.in), c.out) << c.out;
}

TEST(ContentSniff, TextOrBinary) {
  struct Case {
    std::string head, type;
  } cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"hello\r\n\tworld\f\x1b[0m", "text/plain; charset=utf-8"},
      {"<html><script>x</script>", "text/plain; charset=utf-8"},
      {"caf\xc3\xa9", "text/plain; charset=utf-8"},
      {std::string("ELF\0\1", 5), "application/octet-stream"},
      {"\x89PNG\r\n\x1a\n", "application/octet-stream"},
      {"\xfe\xff\0h", "text/plain; charset=utf-16be"},
      {"\xff\xfeh\0", "text/plain; charset=utf-16le"},
      // Only the first 512 bytes count.
      {std::string(512, 'a') + std::string(1, '\0'), "text/plain; charset=utf-8"},
      {std::string(511, 'a') + std::string(1, '\x01'), "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(sniffContentType(c.head), c.type) << c.head.size();
}
