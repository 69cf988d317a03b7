// Opening and reading whole documents through FileHandle.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/file_handle.hpp"
#include "tests/support/helpers.hpp"

using tarvek::platform::FileHandle;
using tarvek::test::TempDir;
using tarvek::test::write_file;

namespace {

std::string error_of(const tarvek::Error& e) { return e.message(); }

// Opening must tell what kind of file it has without blocking on it, so a regression may show up
// as a hanging test and not as a failed check.
TEST(FileHandleDocument, OnlyRegularFilesOpenAndNothingWaits) {
  TempDir d;
  write_file(d / "doc.json", "{\"a\": 1}");
  // Nothing opens the other end, so a plain blocking open for reading would wait here forever.
  ASSERT_EQ(mkfifo((d / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink(d / "doc.json", d / "link.json");
  std::filesystem::create_symlink("/dev/zero", d / "zero-link");
  struct Row {
    std::filesystem::path path;
    std::string expected;  // empty: opens and reads the document
  };
  // The device and the link to it give the same refusal: what counts is the file reached, not the
  // path's own entry. A folder is refused with the same text, while a missing file keeps the
  // system's error.
  const Row rows[] = {
      {d / "doc.json", ""},
      {d / "link.json", ""},  // links are followed to the file they name
      {d / "fifo", "not a regular file"},
      {"/dev/zero", "not a regular file"},
      {d / "zero-link", "not a regular file"},
      {d.path(), "not a regular file"},
      {d / "absent", "No such file or directory (os error 2)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    auto h = FileHandle::open_document(r.path);
    if (!r.expected.empty()) {
      ASSERT_FALSE(h);
      EXPECT_EQ(error_of(h.error()), r.expected);
      continue;
    }
    ASSERT_TRUE(h) << error_of(h.error());
    auto text = h->read_to_end();
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "{\"a\": 1}");
  }
}

TEST(FileHandleDocument, ReadsWholeFilesOfAnySize) {
  TempDir d;
  // 65536 and 65537 sit at and just past a 64 KiB boundary, where a reader working in pieces may
  // stop early. Size 0 must give an empty text and not an error.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65536}, std::size_t{65537}, std::size_t{3} << 20}) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    // The letters repeat every 26 bytes, which does not divide 65536: the byte at 65536 is 'q'
    // (remainder 16), not 'a'. A 64 KiB piece that is dropped or read twice therefore changes the
    // text.
    for (std::size_t k = 0; k < size; ++k) bytes[k] = static_cast<char>('a' + k % 26);
    write_file(d / "f", bytes);
    auto h = FileHandle::open_document(d / "f");
    ASSERT_TRUE(h);
    auto text = h->read_to_end();
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, bytes);
  }
}

TEST(FileHandleDocument, SecretReadsStopPastTheLimit) {
  TempDir d;
  const std::pair<std::size_t, bool> rows[] = {{0, false}, {100, false}, {4096, false}, {4097, true}, {100000, true}};
  for (const auto& [size, too_large] : rows) {
    SCOPED_TRACE(size);
    write_file(d / "key", std::string(size, 'k'));
    auto h = FileHandle::open_document(d / "key");
    ASSERT_TRUE(h);
    bool over = false;
    // Going past the limit is reported through `over`, not as an error, so the result still holds
    // bytes. The one extra byte tells an exact fit from an overrun: 4096 bytes give 4096 and
    // false, 100000 give 4097 and true.
    auto secret = h->read_secret(4096, over);
    ASSERT_TRUE(secret);
    EXPECT_EQ(over, too_large);
    EXPECT_EQ(secret->size(), too_large ? 4097u : size);  // never more than limit + 1 read
  }
}

// A replacement either lands whole with exactly the mode asked for, or leaves the old file and no
// temporary behind.
TEST(WriteFileReplacing, LandsWholeWithItsModeOrLeavesTheOldFile) {
  TempDir dir;
  const auto target = dir / "prog";
  const auto tmp = dir / "prog.tmp";
  write_file(target, "old");
  // The text is captured by value, so the returned filler does not depend on the argument's
  // lifetime.
  auto fill_with = [](std::string text) {
    return [text](FileHandle& f) -> tarvek::Result<void> { return f.write_all(text.data(), text.size()); };
  };
  // Under this mask, creating the file with 0755 alone would give 0700, so the mode has to be set
  // explicitly as well. The mask belongs to the whole process and is put back before the first
  // assertion that could leave the test.
  const mode_t old_mask = ::umask(0077);  // the mode is exact, whatever the umask
  auto ok = tarvek::platform::write_file_replacing(target, tmp, 0755, std::nullopt, fill_with("new"));
  ::umask(old_mask);
  ASSERT_TRUE(ok) << tarvek::error_chain_text(ok.error());
  EXPECT_EQ(tarvek::test::read_file(target), "new");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // 07777 strips the file type and keeps the special bits, so a stray setuid or sticky bit would
  // be noticed too.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(std::filesystem::exists(tmp));

  auto failed = tarvek::platform::write_file_replacing(
      target, tmp, 0644, std::nullopt, [](FileHandle& f) -> tarvek::Result<void> {
        // The failure comes after four bytes are written, when the temporary already has content
        // that must not reach the target.
        if (auto r = f.write_all("half", 4); !r) return r;
        return tarvek::fail("source went away");
      });
  ASSERT_FALSE(failed);
  // The filler's error comes back as it is, without the "write <target>" prefix that a failure to
  // create the temporary gets below.
  EXPECT_EQ(tarvek::error_chain_text(failed.error()), "source went away");
  EXPECT_EQ(tarvek::test::read_file(target), "new");
  EXPECT_FALSE(std::filesystem::exists(tmp));

  // A temporary that cannot be made (its folder is missing) names the target.
  auto no_dir = tarvek::platform::write_file_replacing(target, dir / "none" / "x.tmp", 0644, std::nullopt,
                                                       fill_with("x"));
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(tarvek::error_chain_text(no_dir.error()).rfind("write " + target.string() + ": ", 0), 0u);
  EXPECT_EQ(tarvek::test::read_file(target), "new");
}

}  // namespace

