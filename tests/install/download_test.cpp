// Verified program downloads from the hub fake's download tree.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "platform/crypto.hpp"
#include "tarvek-link/src/pfx/identity.hpp"
#include "tarvek-station/src/install/downloads.hpp"
#include "tarvek-station/src/station/web/request.hpp"
#include "tests/install/hub_setup.hpp"

namespace tarvek::station::test {
namespace {

namespace fs = std::filesystem;
using tarvek::test::read_file;
using tarvek::test::TempDir;
using tarvek::test::write_file;

// Runs download_verified against a hub fake that serves a temporary tree. publish() puts a program
// into that tree under its SHA-256, program_download_url() builds the matching address, and the
// tests then check the returned result, what the bin folder holds and, where it matters, the
// requests the hub recorded. Each test builds its own Downloads, so request counts and folder
// listings start from nothing.
constexpr const char* BASE_PATH = "/downloads/station/v3/";

std::string sha_of(const std::string& bytes) { return hex_lower(platform::sha256_bytes(bytes)); }

// Sorted because directory_iterator promises no order. A folder that cannot be opened throws here,
// so an empty list means the folder exists and holds nothing.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The member order matters: tree is built before hub and destroyed after it, so the served folder
// outlives its server. bin is a separate folder, so the published file itself does not show up in
// its listing.
struct Downloads {
  TempDir tree;
  TempDir bin;
  FakeHub hub{tarvek::test::pki::trusted_pki().server_chain_pem(), tarvek::test::pki::trusted_pki().server().key_pem, optional_client_certificate()};
  Downloads() { hub.serve_downloads(BASE_PATH, tree.path()); }

  std::string base() const { return hub.origin() + BASE_PATH; }
  // Publishes bytes as a program under its SHA-256; returns that SHA-256.
  std::string publish(const std::string& program, const std::string& bytes) {
    const std::string sha = sha_of(bytes);
    fs::create_directories(tree / program);
    // The .exe ending belongs to the published name; the local name comes from the destination
    // path alone.
    write_file(tree / program / (sha + ".exe"), bytes);
    return sha;
  }
};

TEST(DownloadVerified, AMatchingProgramLandsExecutable) {
  Downloads d;
  const std::string program = "#!/bin/sh\necho capture\n";
  const std::string sha = d.publish("tarvek-capture", program);
  const std::string url = program_download_url(d.base(), "tarvek-capture", sha);
  EXPECT_EQ(url, d.hub.origin() + "/downloads/station/v3/tarvek-capture/" + sha + ".exe");
  const fs::path dest = d.bin / "tarvek-capture-12345678";
  write_file(dest, "an older file under this name");  // replaced
  auto r = download_verified(url, sha, dest);
  ASSERT_TRUE(r) << error_chain_text(r.error());
  EXPECT_EQ(read_file(dest), program);
  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  // The mask 07777 drops the file type but keeps the set-id and sticky bits, so the mode must be
  // exactly 0755.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // One name in the folder also shows that no temporary file stayed beside the program.
  EXPECT_EQ(names_in(d.bin.path()), std::vector<std::string>{"tarvek-capture-12345678"});
  auto reqs = d.hub.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].client_subject, "");  // downloads go without the site's certificate
}

TEST(DownloadVerified, TheHubWouldSeeACertificateThatWasSent) {
  // What makes the empty subject above mean something: this hub records one when it comes.
  Downloads d;
  auto identity = link::load_site_identity(tarvek::test::pki::trusted_pki().client_identity_json());
  ASSERT_TRUE(identity) << error_chain_text(identity.error());
  // /x lies outside the download path. That is enough, since the test needs an answer and a
  // recorded request, not a successful status.
  auto r = web::http_request(d.hub.origin() + "/x", "GET", "", {}, std::move(*identity), 1024, {});
  ASSERT_TRUE(r) << error_chain_text(r.error());
  ASSERT_EQ(d.hub.requests().size(), 1u);
  EXPECT_EQ(d.hub.requests()[0].client_subject, "/CN=site-test");
}

TEST(DownloadVerified, NothingLandsUnlessStatusAndHashBothMatch) {
  Downloads d;
  const std::string sha = d.publish("tarvek-tunnel", "tunnel program");
  const std::string other = sha_of("another program");
  // The same digest in upper case: the comparison is by exact text, so it is refused although it
  // spells the same hash.
  std::string upper = sha;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string url;
    std::string expected;
    std::string error;
  };
  const std::string good_url = program_download_url(d.base(), "tarvek-tunnel", sha);
  const std::string missing_url = program_download_url(d.base(), "tarvek-tunnel", other);
  // The first three rows fetch the file with status 200 and fail on the hash alone; the last asks
  // for a hash that was not published and gets 404. One message serves both causes and only its
  // status tells them apart.
  const std::vector<Case> cases = {
      {good_url, other, good_url + ": download failed (HTTP 200) or hash mismatch"},
      {good_url, upper, good_url + ": download failed (HTTP 200) or hash mismatch"},
      {good_url, sha + "0", good_url + ": download failed (HTTP 200) or hash mismatch"},
      {missing_url, other, missing_url + ": download failed (HTTP 404) or hash mismatch"},
  };
  for (const auto& c : cases) {
    auto r = download_verified(c.url, c.expected, d.bin / "tarvek-tunnel");
    ASSERT_FALSE(r) << c.expected;
    EXPECT_EQ(error_chain_text(r.error()), c.error);
    EXPECT_TRUE(names_in(d.bin.path()).empty()) << c.expected;
  }
}

TEST(DownloadVerified, AProgramOverTheLimitIsRefusedAndNotWritten) {
  Downloads d;
  // One byte past the limit of 67108864, which is 64 * 1024 * 1024. The published hash is correct,
  // so the size alone causes the refusal.
  const std::string big(DOWNLOAD_LIMIT + 1, 'p');
  const std::string sha = d.publish("tarvek-capture", big);
  auto r = download_verified(program_download_url(d.base(), "tarvek-capture", sha), sha, d.bin / "tarvek-capture");
  ASSERT_FALSE(r);
  EXPECT_EQ(error_chain_text(r.error()), "answer larger than 67108864 bytes");
  EXPECT_TRUE(names_in(d.bin.path()).empty());
}

TEST(DownloadVerified, AWriteFailureLeavesNoTemporary) {
  Downloads d;
  const std::string sha = d.publish("tarvek-capture", "capture");
  const fs::path dest = d.bin / "tarvek-capture";
  fs::create_directory(dest);  // a folder where the program should go: the rename fails
  write_file(dest / "inside", "x");
  auto r = download_verified(program_download_url(d.base(), "tarvek-capture", sha), sha, dest);
  ASSERT_FALSE(r);
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // system's reason after it open.
  EXPECT_EQ(error_chain_text(r.error()).rfind("write " + dest.string() + ": ", 0), 0u) << error_chain_text(r.error());
  EXPECT_EQ(names_in(d.bin.path()), std::vector<std::string>{"tarvek-capture"});
  EXPECT_TRUE(fs::is_directory(dest));
}

}  // namespace
}  // namespace tarvek::station::test
