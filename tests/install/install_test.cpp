// The installer's pieces that need no hub: Base64, the endpoint key, the console question, the
// enrollment request body, program paths, the tunnel configuration and folder locks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "platform/crypto.hpp"
#include "tarvek-link/src/wire/ids.hpp"
#include "tarvek-station/src/install/identity/base64.hpp"
#include "tarvek-station/src/install/console.hpp"
#include "tarvek-station/src/install/downloads.hpp"
#include "tarvek-station/src/install/enrollment.hpp"
#include "tarvek-station/src/install/hub_origin.hpp"
#include "tarvek-station/src/install/locks.hpp"
#include "tarvek-station/src/sky_data/endpoint_key.hpp"
#include "tests/install/scripted_console.hpp"
#include "tests/support/helpers.hpp"

namespace tarvek::station::test {
namespace {

namespace fs = std::filesystem;
using tarvek::test::read_file;
using tarvek::test::TempDir;
using tarvek::test::write_file;

// Checks the installer's pieces one at a time, mostly with tables that pair an input with the
// exact value or error text expected. Tests that write files do so in a TempDir of their own,
// while ScriptedConsole and env_of() take the place of the terminal and the process environment,
// so results do not depend on the machine. err_text() flattens an error with its causes into the
// one string that is compared.
std::string err_text(const Error& e) { return error_chain_text(e); }

// ------------------------------------------------------------------ Base64

TEST(Base64, DecodesCanonicalText) {
  // The lengths cover two, one and no padding characters. "+/+/" is 62, 63, 62, 63, or 111110
  // 111111 111110 111111, which regroups into FB FF BF. The zero bytes need std::string(3, '\0'),
  // since a plain literal would end at the first of them.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {"Zg==", "f"}, {"Zm8=", "fo"}, {"Zm9v", "foo"}, {"Zm9vYg==", "foob"},
      {"Zm9vYmE=", "fooba"}, {"Zm9vYmFy", "foobar"}, {"+/+/", "\xfb\xff\xbf"}, {"AAAA", std::string(3, '\0')},
  };
  for (const auto& [text, bytes] : cases) {
    auto r = decode_base64(text);
    ASSERT_TRUE(r) << text << ": " << err_text(r.error());
    EXPECT_EQ(std::string(r->begin(), r->end()), bytes) << text;
  }
}

TEST(Base64, RefusesEverythingButTheCanonicalForm) {
  // The length is judged first: "Zm9v\nYmFy" has 9 characters and is refused for that, not for the
  // line break at offset 4. After that the error names the offset of the offending character. In
  // "Zh==" the h is 33, 100001, but its four low bits belong to no byte and must be zero, as in
  // "Zg==" with 100000. In "Zm9=" the 9 is 61, 111101, and its two low bits must be zero, as in
  // "Zm8=".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Zm9", "length 3 is not a multiple of 4"},       // padding missing
      {"Zg=", "length 3 is not a multiple of 4"},
      {"Zg===", "length 5 is not a multiple of 4"},     // one "=" too many
      {"Zg======", "padding before the end at offset 2"},
      {"Zm9v\nYmFy", "length 9 is not a multiple of 4"},  // white space
      {"Zm9v YmE", "unexpected byte at offset 4"},
      {" Zm9", "unexpected byte at offset 0"},
      {"Zm=v", "padding before the end at offset 2"},   // "=" inside
      {"Zm9-", "unexpected byte at offset 3"},          // the URL alphabet
      {"Zh==", "non-canonical last character"},         // spare bits set
      {"Zm9=", "non-canonical last character"},
      {"====", "padding before the end at offset 0"},
  };
  for (const auto& [text, want] : cases) {
    auto r = decode_base64(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(err_text(r.error()), "invalid Base64: " + want) << text;
  }
}

// ------------------------------------------------------------------ Endpoint key

constexpr unsigned char RFC8032_SEED[32] = {
    0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a, 0xf4, 0x92, 0xec, 0x2c, 0xc4,
    0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32, 0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};
// The Ed25519 public key that belongs to the seed above, in lowercase hex, the form
// endpoint_id_text() returns.
constexpr const char* RFC8032_PUBLIC = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

TEST(EndpointKey, TheStandardTestVectorGivesItsPublicKeyAsId) {
  TempDir dir;
  // The length is passed because the seed is raw bytes without a terminating zero.
  write_file(dir / "endpoint.key", std::string(reinterpret_cast<const char*>(RFC8032_SEED), 32));
  auto key = sky_data::load_or_create_endpoint_key(dir / "endpoint.key");
  ASSERT_TRUE(key) << err_text(key.error());
  EXPECT_EQ(sky_data::endpoint_id_text(*key), RFC8032_PUBLIC);
  EXPECT_EQ(std::string(key->seed.bytes().begin(), key->seed.bytes().end()),
            std::string(reinterpret_cast<const char*>(RFC8032_SEED), 32));
}

TEST(EndpointKey, AFileOfAnotherLengthIsRefusedAndKept) {
  // 31 and 33 lie on either side of the one accepted length. 0 matters for another reason: an
  // empty file is refused like the others and does not count as a missing key.
  for (std::size_t n : {0u, 31u, 33u}) {
    TempDir dir;
    const std::string bytes(n, '\x5a');
    write_file(dir / "endpoint.key", bytes);
    auto key = sky_data::load_or_create_endpoint_key(dir / "endpoint.key");
    ASSERT_FALSE(key) << n;
    EXPECT_EQ(err_text(key.error()), "endpoint key must be 32 bytes");
    // The bytes must survive the refusal, since a new key in their place would change the
    // station's id.
    EXPECT_EQ(read_file(dir / "endpoint.key"), bytes);
  }
}

TEST(EndpointKey, AnUnreadableKeyIsAnErrorNotANewKey) {
  TempDir dir;
  // A folder exists at the path but cannot be read as a key, which separates "unreadable" from
  // "missing". Only a missing key may lead to a new one.
  fs::create_directory(dir / "endpoint.key");
  auto key = sky_data::load_or_create_endpoint_key(dir / "endpoint.key");
  // Documents are opened only when they are regular files, so a folder is refused as such.
  ASSERT_FALSE(key);
  EXPECT_EQ(err_text(key.error()), "not a regular file");
  EXPECT_TRUE(fs::is_directory(dir / "endpoint.key"));
  EXPECT_TRUE(fs::is_empty(dir / "endpoint.key"));
}

TEST(EndpointKey, AMissingKeyIsMadeOnceAndKeepsItsId) {
  TempDir dir;
  // Neither data nor station exists yet, so the call has to create the parent folders as well.
  const fs::path path = dir / "data" / "station" / "endpoint.key";
  auto first = sky_data::load_or_create_endpoint_key(path);
  ASSERT_TRUE(first) << err_text(first.error());
  EXPECT_EQ(fs::file_size(path), 32u);
  // The listing must be exactly the key file; a temporary left from writing it would show up as a
  // second entry.
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(path.parent_path()), {}), std::vector<fs::path>{path});
  const std::string id = sky_data::endpoint_id_text(*first);
  // 32 bytes of public key at two hex digits each.
  EXPECT_EQ(id.size(), 64u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);

  // This call has to read the saved file: a freshly drawn seed would give another id.
  auto again = sky_data::load_or_create_endpoint_key(path);
  ASSERT_TRUE(again) << err_text(again.error());
  EXPECT_EQ(sky_data::endpoint_id_text(*again), id);

  // Two new keys differ: the seed comes from the random source.
  TempDir other;
  auto second = sky_data::load_or_create_endpoint_key(other / "endpoint.key");
  ASSERT_TRUE(second);
  EXPECT_NE(sky_data::endpoint_id_text(*second), id);
}

// A bare file name has an empty parent_path() and is refused. The last check looks into the
// working directory, where a key would otherwise have landed.
TEST(EndpointKey, APathWithoutAFolderIsRefused) {
  auto key = sky_data::load_or_create_endpoint_key("tarvek-no-such-endpoint.key");
  ASSERT_FALSE(key);
  EXPECT_EQ(err_text(key.error()), "endpoint key path has no folder");
  EXPECT_FALSE(fs::exists("tarvek-no-such-endpoint.key"));
}

// ------------------------------------------------------------------ Console question

TEST(PromptLine, PrintsTheQuestionAndReturnsTheTrimmedAnswer) {
  // Trimming covers Unicode spaces and leaves inner ones alone. The literal is split before ABCD
  // because a hex escape takes every hex digit after it, so "\x80ABCD" would be read as one
  // number. An empty list of answers gives the same empty text as a blank line, so the caller
  // cannot tell the two apart.
  const std::vector<std::pair<std::deque<std::string>, std::string>> cases = {
      {{"  ABCD-EFGH \t"}, "ABCD-EFGH"},
      {{"\xe3\x80\x80" "ABCD\xc2\xa0"}, "ABCD"},  // ideographic and no-break spaces
      {{"A B"}, "A B"},
      {{""}, ""},
      {{}, ""},  // end of input
  };
  for (const auto& [answers, want] : cases) {
    ScriptedConsole console(answers);
    auto r = prompt_line(console, "问题");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, want);
    EXPECT_EQ(console.out, "问题: ");
    // The question has no line break, so without a flush it could stay in a buffer while the
    // program already waits for the answer.
    EXPECT_EQ(console.flushes, 1);
  }
}

TEST(PromptLine, ConsoleFailuresAreReturned) {
  ScriptedConsole broken_out({"x"});
  broken_out.fail_writes = true;
  auto w = prompt_line(broken_out, "q");
  ASSERT_FALSE(w);
  EXPECT_EQ(err_text(w.error()), "console write failed");
  // No answer is read once the question could not be shown.
  EXPECT_EQ(broken_out.reads, 0);

  ScriptedConsole broken_in({"x"});
  broken_in.fail_reads = true;
  auto r = prompt_line(broken_in, "q");
  ASSERT_FALSE(r);
  EXPECT_EQ(err_text(r.error()), "console read failed");
}

// ------------------------------------------------------------------ Enrollment request

EnvLookup env_of(std::map<std::string, std::string> vars) {
  // The map is captured by value because vars ends with this function while the lookup lives on.
  // An absent name gives nullopt and an entry with an empty value gives an empty string, two cases
  // the table below both uses.
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(EnrollmentRequest, BodyOverTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string user;  // as JSON
  };
  // The candidates are tried in the order USERNAME, SUDO_USER, USER, and the rows show root, empty
  // text and invalid UTF-8 being passed over. In the fourth row USERNAME is empty and SUDO_USER
  // holds the byte FF, so carol is taken. When no candidate is left, the field is sent as null,
  // not omitted.
  const std::vector<Case> cases = {
      {{{"COMPUTERNAME", "OBS-7"}, {"USERNAME", "alice"}, {"SUDO_USER", "bob"}, {"USER", "carol"}}, "\"alice\""},
      {{{"COMPUTERNAME", "OBS-7"}, {"USERNAME", "root"}, {"USER", "carol"}}, "\"carol\""},
      {{{"COMPUTERNAME", "OBS-7"}, {"USERNAME", "root"}, {"SUDO_USER", "bob"}, {"USER", "carol"}}, "\"bob\""},
      {{{"COMPUTERNAME", "OBS-7"}, {"USERNAME", ""}, {"SUDO_USER", "b\xff"}, {"USER", "carol"}}, "\"carol\""},
      {{{"COMPUTERNAME", "OBS-7"}, {"USERNAME", "root"}, {"USER", "root"}}, "null"},
      {{{"COMPUTERNAME", "OBS-7"}}, "null"},
  };
  for (const auto& c : cases) {
    // The token's leading space survives: the body builder does not trim, so that has to happen
    // before the call.
    EXPECT_EQ(enrollment_request_body(" ABCD-EFGH", std::string("ab12"), env_of(c.env)),
              "{\"agentVersion\":\"0.4.216\",\"endpointId\":\"ab12\",\"enrollmentToken\":\" ABCD-EFGH\","
              "\"instanceId\":\"OBS-7\",\"maintenanceUser\":" +
                  c.user + "}");
  }
  // An absent endpoint id becomes null, while an empty token stays an empty string.
  EXPECT_EQ(enrollment_request_body("", std::nullopt, env_of({{"COMPUTERNAME", "PC"}})),
            "{\"agentVersion\":\"0.4.216\",\"endpointId\":null,\"enrollmentToken\":\"\",\"instanceId\":\"PC\","
            "\"maintenanceUser\":null}");
}

TEST(EnrollmentRequest, WithoutAComputerNameEveryAttemptHasANewUuid) {
  // A name that is not valid UTF-8 counts as no name: C3 opens a two-byte character and the second
  // byte is missing.
  for (const auto& env : {env_of({}), env_of({{"COMPUTERNAME", "PC\xc3"}})}) {
    std::vector<std::string> ids;
    for (int i = 0; i < 2; ++i) {
      auto body = json::parse_generic(enrollment_request_body("T", std::nullopt, env));
      ASSERT_TRUE(body);
      const std::string id = (*body)["instanceId"].get<std::string>();
      EXPECT_TRUE(link::is_canonical_uuid(id)) << id;
      // Index 14 is the UUID's version digit, after 8 digits, a hyphen, 4 digits and another
      // hyphen. The 4 marks a random UUID.
      EXPECT_EQ(id[14], '4') << id;
      ids.push_back(id);
    }
    EXPECT_NE(ids[0], ids[1]);
  }
}

TEST(HubOrigin, NormalFormAndHost) {
  // Trailing slashes are dropped however many there are. The port stays in the origin but not in
  // the host, and an IPv6 host keeps its brackets, so the colons inside them are not taken for the
  // start of a port.
  const std::vector<std::tuple<std::string, std::string, std::string>> good = {
      {"https://hub.example", "https://hub.example", "hub.example"},
      {"https://hub.example///", "https://hub.example", "hub.example"},
      {"https://hub.example:8443/", "https://hub.example:8443", "hub.example"},
      {"https://[::1]:443", "https://[::1]:443", "[::1]"},
  };
  for (const auto& [in, norm, host] : good) {
    auto r = normalize_origin(in);
    ASSERT_TRUE(r) << in;
    EXPECT_EQ(*r, norm);
    EXPECT_EQ(origin_host(*r), host);
  }
  for (std::string bad : {"http://hub.example", "https://", "https:///", "https://hub.example/api", "hub.example",
                          "HTTPS://hub.example"}) {
    auto r = normalize_origin(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(err_text(r.error()), "origin must be https://HOST");
  }
}

// ------------------------------------------------------------------ Program paths and lists

const std::string OWN = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// Its first eight digits differ from those of OWN, so swapping the two arguments would show in the
// file names.
const std::string CAPTURE = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

TEST(InstallPaths, NamesByTheFirstEightDigits) {
  auto p = install_paths("/opt/TarvekStation", OWN, CAPTURE);
  ASSERT_TRUE(p) << err_text(p.error());
  EXPECT_EQ(p->agent, "/opt/TarvekStation/bin/tarvek-agent-01234567");
  EXPECT_EQ(p->capture, "/opt/TarvekStation/bin/tarvek-capture-fedcba98");
  EXPECT_EQ(p->worker_choice, "/opt/TarvekStation/data/station/agent-worker.json");
}

TEST(InstallPaths, APublishedTextThatCannotNameAFileIsRefused) {
  // All 64 digits are checked although eight go into the name. The "../../x" row is 7 + 57 = 64
  // characters long, so the length alone would let it through and the path would lead out of bin;
  // the digit check is what refuses it.
  const std::vector<std::string> bad = {
      "",
      "abc",
      CAPTURE.substr(0, 63),
      CAPTURE + "0",
      "FEDCBA98" + CAPTURE.substr(8),               // upper case never matches a download
      "fedcba9g" + CAPTURE.substr(8),
      "\xe6\x98\x9f\xe6\x98\x9f\xe6" + CAPTURE.substr(7),  // the eighth byte inside a character
      "../../x" + CAPTURE.substr(7),
  };
  for (const auto& sha : bad) {
    auto p = install_paths("/opt/T", OWN, sha);
    ASSERT_FALSE(p) << sha;
    // The refused text may not be valid UTF-8, so it is made so before it is quoted as JSON.
    EXPECT_EQ(err_text(p.error()), "the published capture program SHA-256 " +
                                       json::to_compact(json::Json(lossy_utf8(sha))) +
                                       " is not 64 lowercase hex digits");
  }
  // The agent's own hash is held to the same rule as the published one.
  EXPECT_FALSE(install_paths("/opt/T", "0123", CAPTURE));
}

TEST(ReleasesIndex, TheCaptureSha256OrNothingPublished) {
  // The first entry wins, "ab" over "cd". A text this short is accepted because only its type is
  // checked here; install_paths() judges its form.
  auto sha = published_capture_sha256(json::Json::parse(R"({"capture":[{"sha256":"ab","v":1},{"sha256":"cd"}],"x":0})"));
  ASSERT_TRUE(sha);
  EXPECT_EQ(*sha, "ab");
  // Each document breaks one step on the way to the value: no "capture", a top level that is no
  // object, "capture" no array, an empty array, an entry that is no object, "sha256" no text,
  // "sha256" absent. The error is the same throughout.
  for (const char* doc : {R"({})", R"([])", R"({"capture":{}})", R"({"capture":[]})", R"({"capture":["ab"]})",
                          R"({"capture":[{"sha256":5}]})", R"({"capture":[{}]})"}) {
    auto r = published_capture_sha256(json::Json::parse(doc));
    ASSERT_FALSE(r) << doc;
    EXPECT_EQ(err_text(r.error()), "no capture program published");
  }
}

TEST(TunnelConfig, CopiesTheIdentityValuesAsTheyAre) {
  const std::string pfx = "pfx bytes";
  // The site id comes from the argument, not from the "x" in the identity. A numeric password
  // stays a number, an absent fingerprint becomes null instead of an error, and the host keeps its
  // port, unlike the result of origin_host().
  auto config = build_tunnel_config("https://hub.example:8443", "site-7",
                                    json::Json::parse(R"({"clientCertificatePassword":1234,"siteId":"x"})"), pfx);
  EXPECT_EQ(json::to_pretty(config),
            "{\n"
            "  \"certificate_file_sha256\": \"" + hex_lower(platform::sha256_bytes(pfx)) + "\",\n"
            "  \"certificate_password\": 1234,\n"
            "  \"certificate_sha256\": null,\n"
            "  \"host\": \"hub.example:8443\",\n"
            "  \"site_id\": \"site-7\",\n"
            "  \"version\": 1\n"
            "}");
  auto texts = build_tunnel_config("https://h", "s",
                                   json::Json::parse(R"({"clientCertificatePassword":"pw","clientCertificateSha256":"AB"})"), "");
  EXPECT_EQ(texts["certificate_password"], "pw");
  // The fingerprint is copied without a change of case, unlike the file hash, which is computed
  // here in lowercase.
  EXPECT_EQ(texts["certificate_sha256"], "AB");
  EXPECT_EQ(texts["certificate_file_sha256"], "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// ------------------------------------------------------------------ Locks

struct Owner {
  uid_t uid;
  gid_t gid;
  mode_t mode;
};

// lstat does not follow a link, so a link would report its own owner and mode. The mask removes
// the file type and keeps the set-id and sticky bits.
Owner owner_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return {st.st_uid, st.st_gid, st.st_mode & 07777};
}

TEST(Locks, FoldersAndFilesGoToRootAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "setting the owner needs root";
  TempDir dir;
  const fs::path folder = dir / "identity";
  fs::create_directory(folder);
  write_file(folder / "site.pfx", "x");
  // Starting from a foreign owner and the widest mode ensures that the values checked below come
  // from the lock and not from how the files were created.
  for (const auto& p : {folder, folder / "site.pfx"}) {
    ASSERT_EQ(::chown(p.c_str(), 1234, 1234), 0);
    ASSERT_EQ(::chmod(p.c_str(), 0777), 0);
  }
  ASSERT_TRUE(restrict_acl(folder, FOLDER_LOCK));
  ASSERT_TRUE(restrict_acl(folder / "site.pfx", FILE_LOCK));
  auto f = owner_of(folder);
  EXPECT_EQ(f.uid, 0u);
  EXPECT_EQ(f.gid, 0u);
  // A folder keeps the execute bit, which its owner needs to enter it; the file below gets 0600.
  EXPECT_EQ(f.mode, 0700u);
  auto k = owner_of(folder / "site.pfx");
  EXPECT_EQ(k.uid, 0u);
  EXPECT_EQ(k.gid, 0u);
  EXPECT_EQ(k.mode, 0600u);

  // The parent folders are missing too and must be created on the way; the checks look at the last
  // level only.
  const fs::path made = dir / "a" / "b" / "tunnel";
  ASSERT_TRUE(create_private_dir(made));
  auto m = owner_of(made);
  EXPECT_EQ(m.uid, 0u);
  EXPECT_EQ(m.mode, 0700u);
  EXPECT_TRUE(create_private_dir(made));  // again: nothing to make, still locked
}

// None of these calls gets as far as changing an owner, so the test also runs without root.
TEST(Locks, RefusalsNameThePath) {
  TempDir dir;
  write_file(dir / "target", "x");
  // 0644 differs from the 0600 that FILE_LOCK sets, so a lock that followed the link would show in
  // the target's mode.
  ASSERT_EQ(::chmod((dir / "target").c_str(), 0644), 0);
  fs::create_symlink(dir / "target", dir / "link");
  auto link = restrict_acl(dir / "link", FILE_LOCK);
  ASSERT_FALSE(link);
  // There is no loop here: Linux gives this same error when a single link is opened with following
  // turned off.
  EXPECT_EQ(err_text(link.error()), "lock " + (dir / "link").string() + ": Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(owner_of(dir / "target").mode, 0644u);  // the link's target was not touched

  auto missing = restrict_acl(dir / "none", FOLDER_LOCK);
  ASSERT_FALSE(missing);
  EXPECT_EQ(err_text(missing.error()), "lock " + (dir / "none").string() + ": No such file or directory (os error 2)");

  // The target exists, so the permission text alone is the cause. An unknown text is refused, not
  // replaced by a default mode.
  auto unknown = restrict_acl(dir / "target", "(OI)F");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(err_text(unknown.error()), "unknown permission text \"(OI)F\"");

  write_file(dir / "file", "x");
  // The parent is a regular file, so no folder can be made below it. Only the start of the message
  // is compared, up to the system's reason.
  auto under_file = create_private_dir(dir / "file" / "sub");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(err_text(under_file.error()).rfind("create " + (dir / "file" / "sub").string() + ": ", 0), 0u);
}

}  // namespace
}  // namespace tarvek::station::test
