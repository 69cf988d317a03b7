// Enrollment against the hub fake: the request on the wire, the hub's refusals, and what each
// kind of answer leaves in the identity folder.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/json_file.hpp"
#include "tarvek-link/src/pfx/identity.hpp"
#include "tarvek-station/src/install/enrollment.hpp"
#include "tests/install/hub_setup.hpp"
#include "tests/install/scripted_console.hpp"

namespace tarvek::station::test {
namespace {

namespace fs = std::filesystem;
using tarvek::test::read_file;
using tarvek::test::TempDir;
using tarvek::test::write_file;

// Runs enroll_site and ensure_enrolled against a hub fake that returns the answer a test has
// scripted. A Station bundles the hub, the token file and the identity folder; a test normally
// calls answer() first, then enrolls, then compares the error text, the files left in the folder
// and the requests recorded. good_answer() is the valid baseline, and the refused answers are
// mostly made from it by changing, adding or removing one field, so that a case has a single
// cause.
constexpr const char* ENROLL = "/api/v1/agents/enroll";

// EVP_EncodeBlock writes 4 characters for each started group of 3 bytes and then a NUL, hence the
// + 1. For 4 bytes the buffer is 4 * ((4 + 2) / 3) + 1 = 9, the call returns 8, and the resize
// drops the NUL.
std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The hub's answer for the test PKI's site certificate.
json::Json good_answer() {
  const auto& pki = tarvek::test::pki::trusted_pki();
  // Certificate, password and fingerprint come from the same PKI because enrollment loads the
  // saved identity at the end and fails if it does not open. The field "extra" shows that unknown
  // fields are tolerated.
  return json::Json{{"clientCertificateBase64", base64(read_file(pki.client_pfx()))},
                    {"clientCertificatePassword", tarvek::test::pki::Pki::CLIENT_PFX_PASSWORD},
                    {"clientCertificateSha256", pki.client().sha256},
                    {"siteId", "site-7"},
                    {"clientCertificateExpiresAtUtc", "2031-05-01T00:00:00Z"},
                    {"maintenanceKeys", {"ssh-ed25519 AAAA op1", "ssh-ed25519 BBBB op2"}},
                    {"extra", true}};
}

// Reports every other name as unset, so the request does not depend on the machine running the
// tests. With USERNAME and SUDO_USER unset, the maintenance user is taken from USER.
EnvLookup fixed_env() {
  return [](const char* name) -> std::optional<std::string> {
    if (std::string(name) == "COMPUTERNAME") return "OBS-7";
    if (std::string(name) == "USER") return "observer";
    return std::nullopt;
  };
}

// The error_code form makes a missing folder read as empty instead of throwing, since a refusal
// can come before the folder is made. An empty set therefore does not tell an absent folder from
// an empty one.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

// dir must be declared before identity, whose initializer uses it. The identity folder lies two
// levels down and is not created here, so a successful enrollment has to make both levels itself.
struct Station {
  TempDir dir;
  FakeHub hub{tarvek::test::pki::trusted_pki().server_chain_pem(), tarvek::test::pki::trusted_pki().server().key_pem, optional_client_certificate()};
  fs::path identity = dir / "root" / "identity";

  // The body goes out as given, which lets a test send text that is not JSON.
  void answer(int status, const std::string& body) { hub.route("POST", ENROLL, {HubAnswer{status, body}}); }

  // enroll_site with a token file of its own beside the identity folder.
  Result<EnrollmentSummary> enroll(const std::string& origin, const std::string& token = "ABCD-EFGH") {
    write_file(dir / "token.txt", token);
    return enroll_site(origin, identity, dir / "token.txt", std::string("ab12"), fixed_env());
  }
  Result<EnrollmentSummary> enroll() { return enroll(hub.origin()); }
};

TEST(Enrollment, TheRequestOnTheWire) {
  Station st;
  st.answer(200, json::to_compact(good_answer()));
  // The spaces and the CR LF around the token must be trimmed: the body below carries the bare
  // ABCD-EFGH.
  auto r = st.enroll(st.hub.origin(), "  ABCD-EFGH\r\n");
  ASSERT_TRUE(r) << error_chain_text(r.error());
  auto reqs = st.hub.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, ENROLL);
  EXPECT_EQ(reqs[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(reqs[0].client_subject, "");  // asked for, and none was sent
  // The whole text is compared, so key order, spacing and the written-out agentVersion all count.
  // A new version number has to be entered here too.
  EXPECT_EQ(reqs[0].body,
            "{\"agentVersion\":\"0.4.216\",\"endpointId\":\"ab12\",\"enrollmentToken\":\"ABCD-EFGH\","
            "\"instanceId\":\"OBS-7\",\"maintenanceUser\":\"observer\"}");
}

TEST(Enrollment, OriginsWithTrailingSlashesReachTheSameUrlOthersAreRefused) {
  Station st;
  st.answer(200, json::to_compact(good_answer()));
  auto r = st.enroll(st.hub.origin() + "///");
  ASSERT_TRUE(r) << error_chain_text(r.error());
  ASSERT_EQ(st.hub.requests().size(), 1u);
  EXPECT_EQ(st.hub.requests()[0].target, ENROLL);

  // An origin with a path, one with plain http and one without a host. st already holds an
  // identity, which would be refused for its own reason, so each of them gets a new Station whose
  // identity folder must stay absent.
  for (const std::string& origin : {st.hub.origin() + "/api", "http://" + st.hub.host(), std::string("https://")}) {
    Station other;
    auto bad = other.enroll(origin);
    ASSERT_FALSE(bad) << origin;
    EXPECT_EQ(error_chain_text(bad.error()), "origin must be https://HOST");
    EXPECT_TRUE(other.hub.requests().empty());
    EXPECT_FALSE(fs::exists(other.identity));
  }
}

TEST(Enrollment, ARefusalNamesTheStatusAndTheCodeFileIsGone) {
  Station st;
  // The bytes FF and FE cannot occur in UTF-8. Each becomes one replacement character, EF BF BD,
  // in the error text, and the rest of the hub's words is kept.
  st.answer(403, "code already used \xff\xfe!");
  ScriptedConsole console({" ABCD-EFGH "});
  auto r = ensure_enrolled(console, st.hub.origin(), st.identity, "ab12", fixed_env());
  ASSERT_FALSE(r);
  EXPECT_EQ(error_chain_text(r.error()),
            "enrollment answered HTTP 403: code already used \xef\xbf\xbd\xef\xbf\xbd! (a used or expired code "
            "needs a new one from the admin console)");
  // The code typed at the console must not stay on disk after a refusal, so no file may be left in
  // the folder.
  EXPECT_EQ(names_in(st.identity), std::set<std::string>{});
  // The question ends without a line break and the typed answer is not part of console.out, so the
  // progress text follows on the same line.
  EXPECT_EQ(console.out, "请输入授权码（8 位，如 ABCD-EFGH）: 正在注册……\n");
  ASSERT_EQ(st.hub.requests().size(), 1u);
  EXPECT_NE(st.hub.requests()[0].body.find("\"enrollmentToken\":\"ABCD-EFGH\""), std::string::npos);
}

TEST(Enrollment, ASuccessfulDialoguePrintsTheSiteAndLeavesTheIdentity) {
  Station st;
  st.answer(200, json::to_compact(good_answer()));
  ScriptedConsole console({"ABCD-EFGH"});
  auto r = ensure_enrolled(console, st.hub.origin(), st.identity, "ab12", fixed_env());
  ASSERT_TRUE(r) << error_chain_text(r.error());
  EXPECT_EQ(console.out, "请输入授权码（8 位，如 ABCD-EFGH）: 正在注册……\n已注册：\"site-7\"\n");
  EXPECT_EQ(names_in(st.identity), (std::set<std::string>{"identity.json", "maintenance-keys.txt", "site.pfx"}));

  // identity.json stores the certificate's absolute path, so the expected text has to be built
  // from one as well.
  const fs::path pfx = fs::absolute(st.identity / "site.pfx");
  EXPECT_EQ(read_file(pfx), read_file(tarvek::test::pki::trusted_pki().client_pfx()));
  // The file is compared byte for byte: sorted keys, two spaces of indent and no line break after
  // the last brace. The certificate itself is not in it, only the path of site.pfx.
  EXPECT_EQ(read_file(st.identity / "identity.json"),
            "{\n"
            "  \"clientCertificateExpiresAtUtc\": \"2031-05-01T00:00:00Z\",\n"
            "  \"clientCertificateFile\": \"" + pfx.string() + "\",\n"
            "  \"clientCertificatePassword\": \"test-password\",\n"
            "  \"clientCertificateSha256\": \"" + tarvek::test::pki::trusted_pki().client().sha256 + "\",\n"
            "  \"siteId\": \"site-7\"\n"
            "}");
  // The keys are joined by line breaks, with none after the last.
  EXPECT_EQ(read_file(st.identity / "maintenance-keys.txt"), "ssh-ed25519 AAAA op1\nssh-ed25519 BBBB op2");
  // Loading checks that the stored path, password and certificate fit together, which the text
  // comparison alone cannot show.
  EXPECT_TRUE(link::load_site_identity(st.identity / "identity.json"));

  // Enrolled: a second run asks nothing and sends nothing.
  ScriptedConsole again({"WXYZ-0000"});
  ASSERT_TRUE(ensure_enrolled(again, st.hub.origin(), st.identity, "ab12", fixed_env()));
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.reads, 0);
  EXPECT_EQ(st.hub.requests().size(), 1u);
}

TEST(Enrollment, TheSummaryNamesTheFiles) {
  Station st;
  st.answer(200, json::to_compact(good_answer()));
  auto r = st.enroll();
  ASSERT_TRUE(r) << error_chain_text(r.error());
  // The whole object is compared, so an added field fails too. The identity path is given as it
  // was passed in, while the PFX path is made absolute.
  EXPECT_EQ(*r, (json::Json{{"siteId", "site-7"},
                            {"sha256", tarvek::test::pki::trusted_pki().client().sha256},
                            {"expires", "2031-05-01T00:00:00Z"},
                            {"identity", (st.identity / "identity.json").string()},
                            {"pfx", fs::absolute(st.identity / "site.pfx").string()}}));
}

// Each answer, and what the identity folder holds after it.
TEST(Enrollment, AnswersAndTheFilesTheyLeave) {
  // The three sets mark how far enrollment got: NOTHING when the answer fails before a certificate
  // is decoded, PFX_ONLY when site.pfx is saved and a later field is refused, ALL when everything
  // is written and the final load fails.
  const std::set<std::string> NOTHING{};
  const std::set<std::string> PFX_ONLY{"site.pfx"};
  const std::set<std::string> ALL{"identity.json", "maintenance-keys.txt", "site.pfx"};
  // with() and without() start from a fresh good_answer(), so a change cannot leak into the next
  // case. Assigning by key also adds a field that is not there yet, which the "padding" case
  // relies on.
  auto with = [](const char* key, json::Json value) {
    json::Json a = good_answer();
    a[key] = std::move(value);
    return json::to_compact(a);
  };
  auto without = [](const char* key) {
    json::Json a = good_answer();
    a.erase(key);
    return json::to_compact(a);
  };
  const std::string b64 = good_answer()["clientCertificateBase64"].get<std::string>();
  ASSERT_EQ(b64.back(), '=') << "the test PKCS#12 must need padding for the padding cases";
  // Drops one or two "=", so the length is no longer a multiple of 4.
  std::string trimmed_pad = b64;
  while (trimmed_pad.back() == '=') trimmed_pad.pop_back();

  struct Case {
    const char* what;
    std::string body;
    std::string error;  // the start of the error chain
    std::set<std::string> files;
  };
  // In "QUJ=" the J is 9, 001001, and its two low bits belong to no byte; the canonical text for
  // "AB" is "QUI=". "QUJD" is valid Base64 for "ABC" but no PKCS#12, so it passes decoding and
  // fails only at the final load. In the last row the padding text alone has 1048576 bytes, and
  // the other fields push the answer over the limit.
  const std::vector<Case> cases = {
      {"not JSON", "{\"siteId\":", "EOF while parsing", NOTHING},
      {"an array", "[1]", "no certificate in the answer", NOTHING},
      {"no certificate", without("clientCertificateBase64"), "no certificate in the answer", NOTHING},
      {"a certificate that is no text", with("clientCertificateBase64", 5), "no certificate in the answer", NOTHING},
      {"white space in the Base64", with("clientCertificateBase64", b64.substr(0, 8) + "\n" + b64.substr(8)),
       "invalid Base64", NOTHING},
      {"padding missing", with("clientCertificateBase64", trimmed_pad), "invalid Base64", NOTHING},
      {"padding added", with("clientCertificateBase64", b64 + "=="), "invalid Base64", NOTHING},
      {"spare bits set", with("clientCertificateBase64", "QUJ="), "invalid Base64: non-canonical", NOTHING},
      {"no password", without("clientCertificatePassword"), "incomplete enrollment answer", PFX_ONLY},
      {"a numeric password", with("clientCertificatePassword", 1234), "incomplete enrollment answer", PFX_ONLY},
      {"no expiry", without("clientCertificateExpiresAtUtc"), "incomplete enrollment answer", PFX_ONLY},
      {"no site", without("siteId"), "incomplete enrollment answer", PFX_ONLY},
      {"an empty site", with("siteId", ""), "the enrollment answer's site id \"\" is not", PFX_ONLY},
      {"a site with a path", with("siteId", "../x"), "the enrollment answer's site id \"../x\" is not", PFX_ONLY},
      {"a site of 65 characters", with("siteId", std::string(65, 's')), "the enrollment answer's site id", PFX_ONLY},
      {"a wrong password", with("clientCertificatePassword", "wrong"),
       "the saved identity does not load; it was kept for inspection: ", ALL},
      {"a certificate that is no PKCS#12", with("clientCertificateBase64", "QUJD"),
       "the saved identity does not load; it was kept for inspection: ", ALL},
      {"an answer over 1 MiB", with("padding", std::string(1024 * 1024, 'x')), "answer larger than 1048576 bytes",
       NOTHING},
  };
  for (const auto& c : cases) {
    // A new Station for each case: files from an earlier one would be counted again, and an
    // identity.json left by an ALL case would block the next enrollment.
    Station st;
    st.answer(200, c.body);
    auto r = st.enroll();
    ASSERT_FALSE(r) << c.what;
    // Only the start is compared, because the parser's or the crypto library's own words may
    // follow.
    EXPECT_EQ(error_chain_text(r.error()).rfind(c.error, 0), 0u) << c.what << ": " << error_chain_text(r.error());
    EXPECT_EQ(names_in(st.identity), c.files) << c.what;
  }
}

TEST(Enrollment, TheKeysListForms) {
  // Text entries are kept in order and others are skipped, so 7 and null vanish from the second
  // row and two lines remain. A value that is not an array counts as an empty list, and none of
  // these forms makes the enrollment fail.
  const std::vector<std::pair<json::Json, std::string>> cases = {
      {json::Json::array({"ssh-ed25519 AAAA one"}), "ssh-ed25519 AAAA one"},
      {json::Json::array({7, "ssh-rsa A a", nullptr, "ssh-rsa B b"}), "ssh-rsa A a\nssh-rsa B b"},
      {json::Json::array(), ""},
      {json::Json("ssh-rsa A a"), ""},
      {json::Json(nullptr), ""},
  };
  for (const auto& [keys, file] : cases) {
    Station st;
    json::Json a = good_answer();
    a["maintenanceKeys"] = keys;
    st.answer(200, json::to_compact(a));
    ASSERT_TRUE(st.enroll()) << keys.dump();
    EXPECT_EQ(read_file(st.identity / "maintenance-keys.txt"), file) << keys.dump();
  }
  // A missing list is accepted like an empty one, unlike a missing password, expiry or site, which
  // makes the answer incomplete.
  Station absent;
  json::Json a = good_answer();
  a.erase("maintenanceKeys");
  absent.answer(200, json::to_compact(a));
  ASSERT_TRUE(absent.enroll());
  EXPECT_EQ(read_file(absent.identity / "maintenance-keys.txt"), "");
}

TEST(Enrollment, AnExistingIdentityIsNeverReplaced) {
  Station st;
  st.answer(200, json::to_compact(good_answer()));
  fs::create_directories(st.identity);
  // This is no usable identity, and still it blocks enrollment: the file's presence decides, not
  // its content.
  write_file(st.identity / "identity.json", "{\"mine\":1}");
  auto r = st.enroll();
  ASSERT_FALSE(r);
  EXPECT_EQ(error_chain_text(r.error()), st.identity.string() + " already holds an identity; it is not replaced");
  // The refusal comes before the hub is asked, so no code is used up.
  EXPECT_TRUE(st.hub.requests().empty());
  EXPECT_EQ(read_file(st.identity / "identity.json"), "{\"mine\":1}");
  EXPECT_EQ(names_in(st.identity), std::set<std::string>{"identity.json"});
}

TEST(Enrollment, KeysThatCannotBeWrittenLeaveTheStationUnenrolled) {
  // identity.json comes last: without it the next setup enrolls again and gets the keys anew.
  Station st;
  st.answer(200, json::to_compact(good_answer()));
  // A folder under the name of the keys file makes that write fail, even for root, whom permission
  // bits would not stop. The hub's answer itself is good, so the failure comes from the disk.
  fs::create_directories(st.identity / "maintenance-keys.txt");
  write_file(st.identity / "maintenance-keys.txt" / "in-the-way", "");
  auto r = st.enroll();
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(st.identity / "identity.json"));
}

TEST(Enrollment, AnUnreadableTokenIsNamed) {
  Station st;
  // Called directly because enroll() would first write the token file that has to be missing here.
  auto r = enroll_site(st.hub.origin(), st.identity, st.dir / "no-token.txt", std::nullopt, fixed_env());
  ASSERT_FALSE(r);
  EXPECT_EQ(error_chain_text(r.error()), "read the invitation token: No such file or directory (os error 2)");
  // The token is read before the hub is contacted, so a bad path costs no request.
  EXPECT_TRUE(st.hub.requests().empty());
}

}  // namespace
}  // namespace tarvek::station::test
