// Archives written by GNU tar unpack to the same tree as GNU tar itself unpacks them to.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "tarvek-station/src/components/tar_reader.hpp"
#include "tests/archive/tar_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarvek;
using tarvek::test::TempDir;

const std::string TAR = "/usr/bin/tar";

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

enum class Names {
  Short,      // every path within the 100-byte name field
  Prefixed,   // paths over 100 bytes that split into a ustar prefix and name
  LongNames,  // also a single 150-byte component, which only GNU's long-name entry stores
};

// A tree with names of the given kind, block-size edges, empty files and folders.
void make_tree(const fs::path& root, Names names) {
  const std::string deep = names == Names::Short ? "deep/" + std::string(20, 'p')
                                                 : "deep/" + std::string(60, 'p') + "/" + std::string(50, 'q');
  test::write_file(root / "short.txt", "short\n");
  test::write_file(root / deep / "file-with-a-long-name-of-its-own.bin", random_bytes(70000, 1));
  test::write_file(root / "edges" / "block", std::string(512, 'b'));
  test::write_file(root / "edges" / "block-and-one", std::string(513, 'c'));
  test::write_file(root / "edges" / "empty", "");
  test::write_file(root / "空 格" / "名字.txt", "中文\n");
  test::write_file(root / "big.bin", random_bytes(1 << 20, 2));
  fs::create_directories(root / "empty-dir");
  test::write_file(root / "bin" / "tool.sh", "#!/bin/sh\n");
  fs::permissions(root / "bin" / "tool.sh", fs::perms(0755));
  if (names == Names::LongNames) {
    test::write_file(root / (std::string(150, 'L') + ".txt"), "through a long-name entry");
    std::string stars;
    for (int i = 0; i < 40; ++i) stars += "星";  // 120 bytes of UTF-8 in one component
    test::write_file(root / "长" / (stars + ".txt"), "a long name that is not ASCII");
  }
}

// Paths of the regular files whose owner may execute them.
std::set<std::string> executables(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file() && (e.status().permissions() & fs::perms::owner_exec) != fs::perms::none) {
      out.insert(fs::relative(e.path(), root).string());
    }
  }
  return out;
}

struct Format {
  const char* name;
  std::vector<std::string> flags;
  Names names;
};

TEST(GnuTar, ArchivesUnpackAsTarUnpacksThem) {
  const std::vector<Format> formats = {
      {"default", {}, Names::LongNames},
      {"gnu", {"--format=gnu"}, Names::LongNames},
      {"ustar", {"--format=ustar"}, Names::Prefixed},
      // The pax forms keep names over 100 bytes (and names not in ASCII) in pax "path" records.
      {"pax", {"--format=pax"}, Names::LongNames},
      {"posix", {"--format=posix"}, Names::LongNames},
      {"v7", {"--format=v7"}, Names::Short},
      {"oldgnu", {"--format=oldgnu"}, Names::LongNames},
  };
  for (const auto& f : formats) {
    SCOPED_TRACE(f.name);
    TempDir d;
    make_tree(d / "src", f.names);
    std::vector<std::string> args = {"-czf", (d / "a.tar.gz").string()};
    args.insert(args.end(), f.flags.begin(), f.flags.end());
    args.insert(args.end(), {"-C", (d / "src").string(), "."});
    auto packed = test::run_program(TAR, args);
    ASSERT_EQ(packed.exit_code, 0) << packed.err;

    fs::create_directories(d / "theirs");
    auto theirs = test::run_program(TAR, {"-xzf", (d / "a.tar.gz").string(), "-C", (d / "theirs").string()});
    ASSERT_EQ(theirs.exit_code, 0) << theirs.err;

    fs::create_directories(d / "ours");
    auto r = station::components::extract_tar_gz(d / "a.tar.gz", d / "ours");
    ASSERT_TRUE(r) << error_chain_text(r.error());

    auto expected = test::tar::tree(d / "theirs");
    EXPECT_EQ(test::tar::tree(d / "ours"), expected);
    EXPECT_EQ(expected, test::tar::tree(d / "src"));  // the peer itself kept every name
    EXPECT_EQ(executables(d / "ours"), executables(d / "theirs"));
    EXPECT_EQ(executables(d / "ours"), std::set<std::string>{"bin/tool.sh"});
  }
}

}  // namespace
