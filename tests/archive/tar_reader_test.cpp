#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "tarvek-station/src/components/tar_reader.hpp"
#include "tarvek-station/src/components/tar_reader_internal.hpp"
#include "tests/archive/tar_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarvek;
using namespace tarvek::station::components;
using namespace tarvek::test::tar;
using tarvek::test::TempDir;
using Tree = std::map<std::string, std::string>;

using namespace std::string_literals;

// A folder holding the archive file and the target folder "t", nothing else.
struct Scratch {
  TempDir dir;
  fs::path target() const { return dir / "t"; }
  fs::path archive() const { return dir / "archive.tar.gz"; }

  // "" on success, else the error chain.
  std::string unpack_gz(const std::string& gz) {
    test::write_file(archive(), gz);
    // An existing target is accepted here, so a test may put files into it before it unpacks.
    fs::create_directories(target());
    auto r = extract_tar_gz(archive(), target());
    return r ? "" : error_chain_text(r.error());
  }
  std::string unpack(const std::string& tar) { return unpack_gz(gzip(tar)); }

  // Lists direct children only and does not look inside "t". An entry that climbed one level out
  // of the target would add a name here.
  std::set<std::string> beside() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.insert(e.path().filename().string());
    return names;
  }
};

// What beside() must return after every unpack, failed ones included: neither a stray entry nor a
// left-over temporary file is allowed.
const std::set<std::string> ONLY_OURS = {"archive.tar.gz", "t"};

TEST(TarTextField, DecodesAndDropsTrailingNulsOnly) {
  struct Case {
    std::string field, text;
  };
  // The s suffix keeps the embedded NULs, since a plain literal converted to std::string would
  // stop at the first one.
  const std::vector<Case> cases = {
      {"abc\0\0\0"s, "abc"},
      {"a\0b\0"s, "a\0b"s},  // a NUL before the last other character stays
      {"\0\0"s, ""},
      {std::string(100, 'n'), std::string(100, 'n')},
      {"x\xff\0"s, "x\xEF\xBF\xBD"},  // invalid UTF-8 becomes U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(tar_text_field(c.field), c.text) << testing::PrintToString(c.field);
}

TEST(TarNumber, ReadsOctalSizesAndRefusesTheRest) {
  struct Ok {
    std::string field;
    std::uint64_t value;
  };
  // Digits are octal, so "17" is 1*8 + 7 = 15. Padding of spaces and NULs around the digits is
  // dropped, and a field with nothing else counts as 0. The last value is a 1 followed by 21
  // sevens, 1 + 63 = 64 set bits, the largest size that fits.
  const std::vector<Ok> ok = {
      {"00000000017 ", 15},
      {"", 0},
      {"\0\0\0 "s, 0},
      {" 17\0"s, 15},
      {"+17", 15},
      {"1777777777777777777777", std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : ok) {
    auto r = parse_tar_number(c.field);
    ASSERT_TRUE(r) << c.field << ": " << error_chain_text(r.error());
    EXPECT_EQ(*r, c.value) << c.field;
  }
  struct Bad {
    std::string field, error;
  };
  const std::string digit = "bad tar number: invalid digit found in string";
  // A space is dropped at the ends but refused between digits, and a lone sign is no number. 2
  // followed by 21 zeros is 2 * 8^21 = 2^64, one more than the largest accepted value. Bytes that
  // are not UTF-8 get a message of their own instead of the digit one.
  const std::vector<Bad> bad = {
      {"0000 000017", digit},
      {"+", digit},
      {"-1", digit},
      {"-", digit},
      {"8", digit},
      {"17x", digit},
      {"2000000000000000000000", "bad tar number: number too large to fit in target type"},
      {"\x80\x00\x01"s, "tar size field is not valid UTF-8"},  // base-256 form
  };
  for (const auto& c : bad) {
    auto r = parse_tar_number(c.field);
    ASSERT_FALSE(r) << c.field;
    EXPECT_EQ(error_chain_text(r.error()), c.error) << c.field;
  }
}

TEST(TarLayout, HeaderFormsUnpackToTheirNames) {
  const std::string long_path = std::string(70, 'a') + "/" + std::string(79, 'b');  // 150 characters
  const std::string hundred(100, 'n');
  struct Case {
    const char* what;
    std::string tar;
    Tree tree;
  };
  const std::vector<Case> cases = {
      {"100-byte name without NUL", entry(hundred, "hundred"), {{hundred, "file:hundred"}}},
      {"ustar prefix", block({.name = "f.txt", .size = octal_size(2), .prefix = "dir"}) + "hi" + padding(2),
       {{"dir", "dir"}, {"dir/f.txt", "file:hi"}}},
      {"GNU magic also takes the prefix",
       block({.name = "f.txt", .size = octal_size(2), .magic = "ustar ", .prefix = "dir"}) + "hi" + padding(2),
       {{"dir", "dir"}, {"dir/f.txt", "file:hi"}}},
      {"prefix ignored without ustar magic",
       block({.name = "f.txt", .size = octal_size(2), .magic = "", .prefix = "dir"}) + "hi" + padding(2),
       {{"f.txt", "file:hi"}}},
      {"long name replaces the header's own", entry("././@LongLink", long_path + '\0', 'L') + entry("ignored", "long"),
       {{std::string(70, 'a'), "dir"}, {long_path, "file:long"}}},
      {"long name used up by a pax header, whose path names the next entry",
       entry("././@LongLink", long_path + '\0', 'L') + entry("pax", "22 path=elsewhere.txt\n", 'x') + entry("short", "s"),
       {{"elsewhere.txt", "file:s"}}},
      {"pax headers without a path skipped, content and padding",
       entry("g", entry("evil", "not a file") + std::string(76, 'g'), 'g') +
           entry("x", pax_record("comment", std::string(88, 'x')), 'x') + entry("f", "z"),
       {{"f", "file:z"}}},
      {"pax path over the header's name", entry("PaxHeaders/f", pax_record("path", long_path), 'x') + entry("cut", "p"),
       {{std::string(70, 'a'), "dir"}, {long_path, "file:p"}}},
      {"pax path, not ASCII", entry("x", pax_record("path", "星/名字 " + std::string(120, 'n')), 'x') + entry("cut", "p"),
       {{"星", "dir"}, {"星/名字 " + std::string(120, 'n'), "file:p"}}},
      {"the last pax path counts, other records ignored, for the next entry only",
       entry("x", pax_record("path", "first") + pax_record("mtime", "1.5") + pax_record("path", "second"), 'x') +
           entry("a", "1") + entry("b", "2"),
       {{"second", "file:1"}, {"b", "file:2"}}},
      {"an empty pax path takes the earlier one back",
       entry("x", pax_record("path", "unused") + pax_record("path", ""), 'x') + entry("own", "1"), {{"own", "file:1"}}},
      {"pax path of a folder", entry("x", pax_record("path", "dir/" + std::string(120, 'd')), 'x') + entry("cut", "", '5'),
       {{"dir", "dir"}, {"dir/" + std::string(120, 'd'), "dir"}}},
      {"a global header's path names nothing", entry("g", pax_record("path", "global"), 'g') + entry("f", "z"),
       {{"f", "file:z"}}},
      {"size with a trailing space",
       block({.name = "f", .size = "00000000017 "}) + "fifteen bytes!!" + padding(15) + entry("g", "after"),
       {{"f", "file:fifteen bytes!!"}, {"g", "file:after"}}},
      {"NUL type flag is a regular file", block({.name = "old", .size = octal_size(1), .type = '\0'}) + "o" + padding(1),
       {{"old", "file:o"}}},
      {"folders, \"./\" first", entry("./", "", '5') + entry("./d/", "", '5') + entry("./d/e/", "", '5') + entry("./d/f", "1"),
       {{"d", "dir"}, {"d/e", "dir"}, {"d/f", "file:1"}}},
      {"empty file", entry("empty", ""), {{"empty", "file:"}}},
      {"content of whole blocks", entry("b", std::string(1024, 'q')), {{"b", "file:" + std::string(1024, 'q')}}},
      {"entries after the end block are not read", entry("a", "1") + end_blocks() + entry("b", "2"), {{"a", "file:1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch s;
    EXPECT_EQ(s.unpack(c.tar + end_blocks()), "");
    EXPECT_EQ(tree(s.target()), c.tree);
    EXPECT_EQ(s.beside(), ONLY_OURS);
  }
}

TEST(TarLayout, LongNameUpToTheLimitIsRead) {
  // A long name of exactly the limit is held; a pax header then uses it up.
  std::string limit(MAX_LONG_NAME_BYTES, 'l');
  Scratch s;
  EXPECT_EQ(s.unpack(entry("././@LongLink", limit, 'L') + entry("pax", "", 'x') + entry("f", "1") + end_blocks()), "");
  EXPECT_EQ(tree(s.target()), (Tree{{"f", "file:1"}}));
}

TEST(TarLayout, OnlyTheOwnerExecuteBitOfAModeIsKept) {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  const unsigned exec = 0755 & ~mask, plain = 0644 & ~mask;
  const std::vector<std::pair<std::string, unsigned>> cases = {
      {"0000755", exec}, {"0000700", exec}, {"0000100", exec}, {"0004755 ", exec},
      {"0000644", plain}, {"0000600", plain}, {"0000011", plain}, {"0000666", plain},
      {"", plain}, {"garbage", plain},
  };
  std::string tar;
  for (std::size_t k = 0; k < cases.size(); ++k) {
    tar += block({.name = "f" + std::to_string(k), .size = octal_size(1), .mode = cases[k].first}) + "x" + padding(1);
  }
  Scratch s;
  ASSERT_EQ(s.unpack(tar + end_blocks()), "");
  for (std::size_t k = 0; k < cases.size(); ++k) {
    struct stat st {};
    ASSERT_EQ(::stat((s.target() / ("f" + std::to_string(k))).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, cases[k].second) << "mode field " << testing::PrintToString(cases[k].first);
  }
}

TEST(TarLayout, ExistingFileIsTruncated) {
  Scratch s;
  // The old content is longer than "new", so writing over it without truncation would leave its
  // tail behind.
  test::write_file(s.target() / "f", "an older, longer content");
  EXPECT_EQ(s.unpack(entry("f", "new") + end_blocks()), "");
  EXPECT_EQ(test::read_file(s.target() / "f"), "new");
}

TEST(TarLayout, GzipMembersReadAsOneStream) {
  // The split falls inside the first file's content.
  std::string tar = entry("a", std::string(3000, 'a')) + entry("b", "bee") + end_blocks();
  // The first file's content covers bytes 512 to 3511 of the tar, so both cuts, at 1700 and 2600,
  // fall inside it. A reader that stopped at the end of the first gzip member would see a
  // truncated entry.
  std::string gz = gzip(tar.substr(0, 1700)) + gzip(tar.substr(1700, 900)) + gzip(tar.substr(2600));
  Scratch s;
  EXPECT_EQ(s.unpack_gz(gz), "");
  EXPECT_EQ(tree(s.target()), (Tree{{"a", "file:" + std::string(3000, 'a')}, {"b", "file:bee"}}));
}

TEST(TarFailures, StopWithTheirCauseAndKeepWhatWasWritten) {
  const std::string good = entry("ok", "kept");
  std::string whole = gzip(good + end_blocks());
  auto flipped = [&](std::size_t from_end) {
    std::string g = whole;
    g[g.size() - from_end] = static_cast<char>(g[g.size() - from_end] ^ 0x55);
    return g;
  };
  struct Case {
    const char* what;
    std::string gz;
    std::string error;
    Tree tree;
  };
  const Tree kept = {{"ok", "file:kept"}};
  const std::vector<Case> cases = {
      {"content short", gzip(good + block({.name = "f", .size = octal_size(100)}) + std::string(50, 'c')),
       "tar entry is truncated", {{"ok", "file:kept"}, {"f", "file:" + std::string(50, 'c')}}},
      {"padding short", gzip(good + block({.name = "f", .size = octal_size(100)}) + std::string(100, 'c') + std::string(10, '\0')),
       "tar entry is truncated", {{"ok", "file:kept"}, {"f", "file:" + std::string(100, 'c')}}},
      {"folder content short", gzip(good + block({.name = "d", .size = octal_size(600), .type = '5'}) + std::string(512, 'c')),
       "tar entry is truncated", {{"ok", "file:kept"}, {"d", "dir"}}},
      {"pax content short", gzip(good + block({.name = "p", .size = octal_size(600), .type = 'x'})), "tar entry is truncated", kept},
      {"long name short", gzip(good + block({.name = "L", .size = octal_size(200), .type = 'L'}) + std::string(50, 'n')),
       "tar entry is truncated", kept},
      {"no end block", gzip(good), "tar archive incomplete: the data ends after 0 of the 512 bytes of a header", kept},
      {"header cut", gzip(good + std::string(100, '\0')),
       "tar archive incomplete: the data ends after 100 of the 512 bytes of a header", kept},
      {"bad size", gzip(good + block({.name = "f", .size = "0000 000017"}) + end_blocks()),
       "bad tar number: invalid digit found in string", kept},
      {"long name over the limit",
       gzip(good + block({.name = "L", .size = octal_size(MAX_LONG_NAME_BYTES + 1), .type = 'L'})),  // refused before reading
       "tar long name of 65537 bytes is longer than the limit of 65536 bytes", kept},
      {"link after a file", gzip(good + entry("link", "", '2') + end_blocks()), "unsupported tar entry type 2 for link", kept},
      {"unsafe pax path", gzip(good + entry("x", pax_record("path", "../evil"), 'x') + entry("fine", "x") + end_blocks()),
       "unsafe path in archive: ../evil", kept},
      {"rooted pax path", gzip(good + entry("x", pax_record("path", "/etc/evil"), 'x') + entry("fine", "x") + end_blocks()),
       "unsafe path in archive: /etc/evil", kept},
      {"pax path with a NUL", gzip(good + entry("x", pax_record("path", "a\0b"s), 'x') + entry("fine", "x") + end_blocks()),
       "unsafe path in archive: a\\0b", kept},
      {"pax record of the wrong length", gzip(good + entry("x", "5 path=abc\n", 'x') + entry("fine", "x") + end_blocks()),
       "damaged tar pax header", kept},
      {"pax record without a length", gzip(good + entry("x", "path=abc\n", 'x') + end_blocks()), "damaged tar pax header", kept},
      {"pax header over the limit",
       gzip(good + block({.name = "x", .size = octal_size(MAX_PAX_HEADER_BYTES + 1), .type = 'x'})),  // refused before reading
       "tar pax header of 1048577 bytes is longer than the limit of 1048576 bytes", kept},
      {"unsafe after a file", gzip(good + entry("../x", "x") + end_blocks()), "unsafe path in archive: ../x", kept},
      {"file over a folder", gzip(entry("d/", "", '5') + entry("d", "x") + end_blocks()), "Is a directory (os error 21)",
       {{"d", "dir"}}},
      {"folder under a file", gzip(entry("f", "x") + entry("f/d/", "", '5') + end_blocks()), "Not a directory (os error 20)",
       {{"f", "file:x"}}},
      // The end block was read; what follows must still be a sound gzip stream.
      {"garbage after the gzip member", whole + "not gzip", "damaged gzip stream: incorrect header check", kept},
      {"cut second member after the end block", whole + gzip(std::string(4096, '\0')).substr(0, 12), "gzip stream is truncated",
       kept},
      {"damaged CRC", flipped(8), "damaged gzip stream: incorrect data check", kept},
      {"damaged length", flipped(2), "damaged gzip stream: incorrect length check", kept},
      {"gzip cut in the first header", whole.substr(0, 10), "tar archive incomplete: gzip stream is truncated", {}},
      {"empty file", "", "tar archive incomplete: gzip stream is truncated", {}},
      {"not gzip", good + end_blocks(), "tar archive incomplete: damaged gzip stream: incorrect header check", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch s;
    EXPECT_EQ(s.unpack_gz(c.gz), c.error);
    EXPECT_EQ(tree(s.target()), c.tree);
    EXPECT_EQ(s.beside(), ONLY_OURS);
  }
}

TEST(TarFailures, MissingArchiveIsTheOpenError) {
  // No Scratch here, because its unpack functions write the archive first.
  TempDir d;
  auto r = extract_tar_gz(d / "missing.tar.gz", d.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(error_chain_text(r.error()), "No such file or directory (os error 2)");
}

// Every name as a file and as a folder entry: the safe ones land where they should, the unsafe
// ones fail before anything is created, inside the target or beside it.
TEST(TarPaths, NamesAreKeptInsideTheTarget) {
  struct Safe {
    std::string name, path;  // path relative to the target; "" is the target itself
  };
  // "." components and repeated slashes vanish, and a backslash separates like a slash. Only a
  // component of exactly two dots climbs, so "..." and "..x" are plain names. A colon is accepted
  // in "ab:c" because two letters precede it; after a single first letter it would read as a
  // drive.
  const std::vector<Safe> safe = {
      {"./", ""}, {".", ""}, {"./a/./b.txt", "a/b.txt"}, {"././a", "a"}, {"a\\b", "a/b"}, {"a//b/", "a/b"},
      {"...", "..."}, {"ab:c", "ab:c"}, {"d/..x", "d/..x"},
  };
  for (const auto& c : safe) {
    for (char type : {'0', '5'}) {
      SCOPED_TRACE(c.name + " type " + type);
      Scratch s;
      // The "?" stands in for a refused name, so a refusal shows up as a path mismatch.
      EXPECT_EQ(safe_entry_path(s.target(), c.name).value_or("?"), c.path.empty() ? s.target() : s.target() / c.path);
      if (c.path.empty()) continue;  // a file over the target folder itself is the file system's error
      ASSERT_EQ(s.unpack(entry(c.name, type == '0' ? "c" : "", type) + end_blocks()), "");
      // Only the entry itself is looked up, as parent folders may be in the tree too. A missing
      // path yields an empty string, which equals neither expectation.
      EXPECT_EQ(tree(s.target())[c.path], type == '0' ? "file:c" : "dir");
      EXPECT_EQ(s.beside(), ONLY_OURS);
    }
  }

  // Supplies an absolute path into a real, writable folder. Had the extractor followed it, the new
  // entry would show up in probe.beside() below.
  Scratch probe;
  // ".." is refused wherever it stands, even in "a/.." which would resolve to the target itself.
  // Leading slashes of either kind, a single letter with a colon, and the empty name are refused
  // as well.
  const std::vector<std::string> unsafe = {
      "", "/x", "\\x", "C:x", "c:\\x", "z:", "a:b", "//srv/x", "\\\\srv\\x", "..", "a/../b", "a\\..\\b", "./../x", "a/..", "../x",
      "./.././x", (probe.dir / "abs").string(),
  };
  for (const auto& name : unsafe) {
    for (char type : {'0', '5'}) {
      SCOPED_TRACE(name + " type " + type);
      Scratch s;
      EXPECT_EQ(s.unpack(entry(name, "", type) + end_blocks()), "unsafe path in archive: " + name);
      EXPECT_EQ(tree(s.target()), Tree{});
      EXPECT_EQ(s.beside(), ONLY_OURS);
    }
  }
  EXPECT_EQ(probe.beside(), std::set<std::string>{});

  // A NUL inside the name (before other characters) is refused and shown escaped.
  Scratch s;
  EXPECT_EQ(s.unpack(entry("a\0b"s, "x") + end_blocks()), "unsafe path in archive: a\\0b");
  EXPECT_EQ(tree(s.target()), Tree{});
}

TEST(TarPaths, OnlyFilesAndFoldersAreMade) {
  // Links, devices, FIFOs and the remaining types stop the extraction with an error instead of
  // being skipped. A link must never be made, since a later entry could be written through it to a
  // place outside the target.
  for (char type : {'1', '2', '3', '4', '6', '7', 'K', 'S', 'V'}) {
    SCOPED_TRACE(std::string("type ") + type);
    Scratch s;
    EXPECT_EQ(s.unpack(entry("node", "", type) + end_blocks()), std::string("unsupported tar entry type ") + type + " for node");
    EXPECT_EQ(tree(s.target()), Tree{});
    EXPECT_EQ(s.beside(), ONLY_OURS);
  }
  // A flag byte outside ASCII is shown as a character; the name comes from the long name.
  Scratch s;
  // The byte E9 is shown as the character U+00E9, which is C3 A9 in UTF-8. The long name loses its
  // trailing NUL before it appears in the message.
  EXPECT_EQ(s.unpack(entry("@", "long/one\0"s, 'L') + entry("short", "", '\xE9') + end_blocks()),
            "unsupported tar entry type \xC3\xA9 for long/one");
}

}  // namespace
