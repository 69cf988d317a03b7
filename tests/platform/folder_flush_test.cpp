// A replacement is done once its rename is done: what the folder flush after it says may be
// reported, never turned into a failure.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "platform/file_handle.hpp"
#include "platform/fs.hpp"
#include "platform/fs_internal.hpp"
#include "platform/json_file.hpp"
#include "tests/support/helpers.hpp"

namespace {

using tarvek::Result;
using tarvek::json::Json;
using tarvek::platform::fail_next_folder_flush;
using tarvek::test::read_file;
using tarvek::test::TempDir;

struct Writer {
  const char* name;
  // Writes `text` as the new content of `target`.
  std::function<Result<void>(const std::filesystem::path& target, const std::string& text)> write;
  // The file's bytes after writing `text`.
  std::function<std::string(const std::string& text)> content;
};

const Writer WRITERS[] = {
    {"write_json_atomic",
     [](const std::filesystem::path& t, const std::string& text) { return tarvek::write_json_atomic(t, Json(text)); },
     [](const std::string& text) { return "\"" + text + "\""; }},
    {"write_bytes_atomic",
     [](const std::filesystem::path& t, const std::string& text) { return tarvek::write_bytes_atomic(t, text); },
     [](const std::string& text) { return text; }},
    {"write_file_replacing",
     [](const std::filesystem::path& t, const std::string& text) {
       return tarvek::platform::write_file_replacing(
           t, tarvek::temp_path_for(t), 0644, std::nullopt,
           [&](tarvek::platform::FileHandle& f) { return f.write_all(text.data(), text.size()); });
     },
     [](const std::string& text) { return text; }},
};

TEST(FolderFlush, AFailedFlushAfterTheRenameLeavesTheWriteDone) {
  struct Case {
    int err;
    bool reported;  // a file system without folder flushes is not worth a line
  };
  const Case cases[] = {{EINVAL, false}, {ENOTSUP, false}, {EIO, true}, {EACCES, true}};
  for (const auto& w : WRITERS) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(w.name) + " errno " + std::to_string(c.err));
      TempDir d;
      const auto folder = d / "a b";  // a path the line shows as it is
      const auto target = folder / "state.json";
      std::filesystem::create_directories(folder);
      ASSERT_TRUE(w.write(target, "old"));

      fail_next_folder_flush(c.err);
      testing::internal::CaptureStderr();
      auto r = w.write(target, "new");
      // The next write finds no fault left: it reports nothing.
      auto again = w.write(target, "newer");
      const std::string err = testing::internal::GetCapturedStderr();
      fail_next_folder_flush(0);

      ASSERT_TRUE(r) << tarvek::error_chain_text(r.error());
      ASSERT_TRUE(again) << tarvek::error_chain_text(again.error());
      EXPECT_EQ(read_file(target), w.content("newer"));
      EXPECT_FALSE(std::filesystem::exists(tarvek::temp_path_for(target)));
      if (c.reported) {
        EXPECT_EQ(err, "folder flush failed: " + folder.string() + ": " + tarvek::platform::os_error_text(c.err) + "\n");
      } else {
        EXPECT_EQ(err, "");
      }
    }
  }
}

TEST(FolderFlush, TheLineQuotesTheFolderAndAFaultWaitsForItsFolder) {
  TempDir d;
  const auto other = d / "other";
  const auto odd = d / "line\nbreak";
  // Aimed at one folder: a flush of another folder passes it by.
  fail_next_folder_flush(EIO, odd);
  testing::internal::CaptureStderr();
  auto passed = tarvek::write_bytes_atomic(other / "x", "1");
  const std::string before = testing::internal::GetCapturedStderr();
  testing::internal::CaptureStderr();
  auto struck = tarvek::write_bytes_atomic(odd / "x", "2");
  const std::string after = testing::internal::GetCapturedStderr();
  fail_next_folder_flush(0);

  ASSERT_TRUE(passed);
  ASSERT_TRUE(struck);
  EXPECT_EQ(before, "");
  EXPECT_EQ(after, "folder flush failed: " + d.path().string() + "/line\\u000abreak: Input/output error (os error 5)\n");
  EXPECT_EQ(read_file(odd / "x"), "2");
}

TEST(FolderFlush, AFolderThatCannotBeOpenedIsReported) {
  TempDir d;
  testing::internal::CaptureStderr();
  tarvek::platform::sync_dir_after_change(d / "gone");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "folder flush failed: " + (d / "gone").string() + ": No such file or directory (os error 2)\n");
}

}  // namespace
