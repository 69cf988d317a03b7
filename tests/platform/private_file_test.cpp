// Files for the administrator alone: root's, mode 0600, whatever stood at the target or at its
// temporary name before.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <vector>
#include <string>

#include "platform/private_file.hpp"
#include "tests/support/helpers.hpp"

namespace {

namespace fs = std::filesystem;
using tarvek::test::read_file;
using tarvek::test::TempDir;
using tarvek::test::write_file;

struct stat stat_of(const fs::path& p) {
  struct stat s {};
  EXPECT_EQ(::lstat(p.c_str(), &s), 0) << p;
  return s;
}

TEST(PrivateFile, RootsAloneWhateverStoodThereBefore) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& target, const fs::path& outside)> arrange;
  };
  const std::vector<Case> cases = {
      {"a new file in a new folder", [](const fs::path&, const fs::path&) {}},
      {"over a file open to everyone",
       [](const fs::path& target, const fs::path&) {
         write_file(target, "old");
         fs::permissions(target, fs::perms(0666));
       }},
      {"a temporary file left open to everyone",
       [](const fs::path& target, const fs::path&) {
         write_file(fs::path(target).replace_extension("tmp"), "left behind");
         fs::permissions(fs::path(target).replace_extension("tmp"), fs::perms(0666));
       }},
      {"a link at the temporary name",
       [](const fs::path& target, const fs::path& outside) {
         fs::create_directories(target.parent_path());
         fs::create_symlink(outside, fs::path(target).replace_extension("tmp"));
       }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path target = dir / "locked" / "secret.json";
    const fs::path outside = dir / "outside.txt";
    write_file(outside, "untouched");
    fs::permissions(outside, fs::perms(0644));
    c.arrange(target, outside);
    auto r = tarvek::platform::write_private_json(target, tarvek::json::Json{{"k", "v"}});
    ASSERT_TRUE(r) << c.what << ": " << tarvek::error_chain_text(r.error());
    EXPECT_EQ(read_file(target), "{\n  \"k\": \"v\"\n}") << c.what;
    const struct stat s = stat_of(target);
    EXPECT_TRUE(S_ISREG(s.st_mode)) << c.what;
    EXPECT_EQ(s.st_mode & 07777, 0600u) << c.what;
    EXPECT_EQ(s.st_uid, 0u) << c.what;
    EXPECT_EQ(s.st_gid, 0u) << c.what;
    EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path(target).replace_extension("tmp")))) << c.what;
    EXPECT_EQ(read_file(outside), "untouched") << c.what;
    EXPECT_EQ(stat_of(outside).st_mode & 07777, 0644u) << c.what;
  }
}

}  // namespace
