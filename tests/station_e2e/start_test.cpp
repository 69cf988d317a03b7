// What the station role refuses before it starts anything: no thread, no capture program, no
// station folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "tarvek-link/src/pfx/identity.hpp"
#include "tests/support/helpers.hpp"
#include "tests/support/pki/pki.hpp"

namespace {

namespace fs = std::filesystem;
using tarvek::json::Json;
using tarvek::test::run_program;
using tarvek::test::TempDir;
using tarvek::test::write_file;

// A station configuration without devices whose link and identity are the test's to change.
Json station_document(const fs::path& storage, const fs::path& identity) {
  // Json::object() is spelled out because empty braces would give null instead of an empty object.
  // The storage folder is only named here and not created, so its later existence would show that
  // the agent made it.
  return Json{{"devices", Json::object()},
              {"site",
               {{"longitude_east", 100.5},
                {"storage", storage.string()},
                {"centering_tolerance_px", 20.0},
                {"calibration_nudge_degrees", 0.5},
                {"recentre_fraction", 0.25}}},
              {"link", {{"host", "127.0.0.1"}, {"port", 9}, {"site", "site-test"}, {"identity", identity.string()}}}};
}

// The error is the bare message; the check adds the prefix and the newline that the agent prints
// around it.
struct Refusal {
  std::string name;
  Json link;  // replaces the whole "link" member; a discarded value removes it
  std::string error;
};

TEST(StationStart, RefusedBeforeAnythingStarts) {
  TempDir d;
  const fs::path storage = d / "storage";
  const fs::path identity = d / "identity.json";  // never reached: the refusals come first
  const Json base = station_document(storage, identity);
  // Copies the valid link and changes the site alone, so a refusal can only be about the site.
  auto with_site = [&](Json site) {
    Json link = base["link"];
    link["site"] = std::move(site);
    return link;
  };
  const std::string no_link = "station.json has no link";
  const std::string bad_site = "station.json link.site is not a valid site id";
  // A null link and a missing one are separate cases, because the first leaves the key in the
  // file. The NUL case passes its length of 6, since a plain C string would end at "site" and be a
  // valid id. 65 characters is one more than the longest id accepted by the next test.
  const Refusal cases[] = {
      {"link null", nullptr, no_link},
      {"link missing", Json(Json::value_t::discarded), no_link},
      {"empty site", with_site(""), bad_site},
      // A wildcard would subscribe to every site's commands.
      {"plus", with_site("+"), bad_site},
      {"hash", with_site("#"), bad_site},
      {"level separator", with_site("site/other"), bad_site},
      {"space", with_site("site test"), bad_site},
      {"non-ASCII letter", with_site("sité"), bad_site},
      {"NUL", with_site(std::string("site\0x", 6)), bad_site},
      {"65 characters", with_site(std::string(65, 'a')), bad_site},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh copy, so an erased or replaced link does not carry over into
    // the next.
    Json doc = base;
    // A discarded value cannot be stored as a member: dump would write it as text that is not
    // JSON. It serves as a mark for erasing the key.
    if (c.link.is_discarded()) doc.erase("link");
    else doc["link"] = c.link;
    write_file(d / "station.json", doc.dump());
    // "run" chooses the station role only for a link object; "service" always runs it.
    std::vector<std::string> commands = {"service"};
    // Eight of the ten cases have a link object and run under both commands; the null and missing
    // ones run under "service" alone, which makes 18 runs.
    if (c.link.is_object()) commands.push_back("run");
    for (const auto& command : commands) {
      auto r = run_program(TARVEK_AGENT_EXE, {command, "--config", (d / "station.json").string()});
      EXPECT_EQ(r.exit_code, 1) << c.name << " " << command;
      // Compares the whole of standard error, so an extra line before or after the refusal fails
      // too.
      EXPECT_EQ(r.err, "错误：" + c.error + "\n") << c.name << " " << command;
      EXPECT_EQ(r.out, "") << c.name << " " << command;
      EXPECT_FALSE(fs::exists(storage)) << c.name << " " << command;
    }
  }
}

// The identity file is never written, so the error about reading it proves that the site check was
// passed. The ids cover the full 64 characters, a mix of both letter cases, hyphen, underscore and
// digit, and a single character.
TEST(StationStart, SiteIdsThatPassReachTheIdentity) {
  TempDir d;
  const fs::path identity = d / "identity.json";
  for (const std::string& site : {std::string(64, 'z'), std::string("A-z_0"), std::string("9")}) {
    Json doc = station_document(d / "storage", identity);
    doc["link"]["site"] = site;
    write_file(d / "station.json", doc.dump());
    auto r = run_program(TARVEK_AGENT_EXE, {"run", "--config", (d / "station.json").string()});
    EXPECT_EQ(r.exit_code, 1) << site;
    EXPECT_EQ(r.err, "错误：read " + identity.string() + ": No such file or directory (os error 2)\n") << site;
  }
}

// The identity loader's own error reaches the user unchanged, whatever is wrong with it.
TEST(StationStart, IdentityErrorsUnchanged) {
  TempDir d;
  tarvek::test::pki::Pki pki(d / "pki");
  const auto& p = pki;
  write_file(d / "not-json.json", "{\"clientCertificateFile\": ");
  write_file(d / "empty.pfx", "");
  // Each write_ call creates its identity file while the array is being built and returns the
  // path. The two files written above must exist by the time the loop reads them.
  const fs::path identities[] = {
      d / "missing.json",
      d / "not-json.json",
      d.path(),  // a folder
      pki.write_pfx_identity("wrong-password.json", p.client_pfx(), "not-the-password", p.client().sha256),
      pki.write_pfx_identity("wrong-pin.json", p.client_pfx(), tarvek::test::pki::Pki::CLIENT_PFX_PASSWORD,
                             std::string(64, '0')),
      pki.write_pfx_identity("missing-pfx.json", d / "none.pfx", "x", p.client().sha256),
      pki.write_pfx_identity("empty-pfx.json", d / "empty.pfx", "x", p.client().sha256),
      pki.write_pem_identity("pem-swapped.json", p.client().key_pem, p.client().cert_pem),
  };
  for (const auto& identity : identities) {
    // The expected text comes from calling the loader in this process on the same path, so no
    // message is spelled out here and a reworded one does not break the test.
    auto expected = tarvek::link::load_site_identity(identity);
    // Reading error() needs a result without a value, so an identity that loads by mistake has to
    // stop the test here.
    ASSERT_FALSE(expected.has_value()) << identity;
    write_file(d / "station.json", station_document(d / "storage", identity).dump());
    auto r = run_program(TARVEK_AGENT_EXE, {"run", "--config", (d / "station.json").string()});
    EXPECT_EQ(r.exit_code, 1) << identity;
    EXPECT_EQ(r.err, "错误：" + tarvek::error_chain_text(expected.error()) + "\n") << identity;
    EXPECT_FALSE(fs::exists(d / "storage")) << identity;
  }
}

}  // namespace
