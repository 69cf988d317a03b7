// identity.json and the Pem form of the site identity.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "tarvek-link/src/pfx/identity.hpp"
#include "tests/pfx/fixtures.hpp"

namespace tarvek::test {
namespace {

using link::IdentityFile;
using link::KeyForm;
using link::PemIdentityFile;
using link::PfxIdentityFile;

constexpr const char* NO_VARIANT = "data did not match any variant of untagged enum File";

std::span<const unsigned char> bytes_of(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// ------------------------------------------------------------------ identity.json

struct FormCase {
  const char* name;
  const char* text;
  const char* expect;  // "pfx", "pem", or an error text the message must start with
};

TEST(PfxIdentityFile, ChoosesTheFormByTheKeysPresent) {
  const FormCase cases[] = {
      {"pfx", R"({"clientCertificateFile":"a.pfx","clientCertificatePassword":"pw","clientCertificateSha256":"ab"})", "pfx"},
      {"pfx with the installer's extra keys",
       R"({"siteId":"s1","clientCertificateFile":"a.pfx","clientCertificatePassword":"pw",
           "clientCertificateSha256":"ab","clientCertificateExpiresAtUtc":"2030-01-01T00:00:00Z"})", "pfx"},
      {"pfx with an empty password", R"({"clientCertificateFile":"a.pfx","clientCertificatePassword":"","clientCertificateSha256":"ab"})", "pfx"},
      {"both forms complete: pfx wins",
       R"({"clientCertificateFile":"a.pfx","clientCertificatePassword":"pw","clientCertificateSha256":"ab",
           "certificate_pem":"c.pem","private_key_pem":"k.pem"})", "pfx"},
      {"two pfx keys and both pem keys",
       R"({"clientCertificateFile":"a.pfx","clientCertificateSha256":"ab","certificate_pem":"c.pem","private_key_pem":"k.pem"})", "pem"},
      {"pfx key given twice falls back to pem",
       R"({"clientCertificateFile":"a.pfx","clientCertificateFile":"b.pfx","clientCertificatePassword":"pw",
           "clientCertificateSha256":"ab","certificate_pem":"c.pem","private_key_pem":"k.pem"})", "pem"},
      {"pem", R"({"certificate_pem":"c.pem","private_key_pem":"k.pem"})", "pem"},
      {"password as a number", R"({"clientCertificateFile":"a.pfx","clientCertificatePassword":5,"clientCertificateSha256":"ab"})", NO_VARIANT},
      {"pfx key given twice, no pem",
       R"({"clientCertificateFile":"a.pfx","clientCertificatePassword":"pw","clientCertificatePassword":"pw","clientCertificateSha256":"ab"})", NO_VARIANT},
      {"keys match case exactly", R"({"ClientCertificateFile":"a.pfx","clientCertificatePassword":"pw","clientCertificateSha256":"ab"})", NO_VARIANT},
      {"pem path null", R"({"certificate_pem":null,"private_key_pem":"k.pem"})", NO_VARIANT},
      {"empty object", "{}", NO_VARIANT},
      {"array of the pem values", R"(["c.pem","k.pem"])", NO_VARIANT},
      {"string", R"("c.pem")", NO_VARIANT},
      {"trailing whitespace", "{\"certificate_pem\":\"c.pem\",\"private_key_pem\":\"k.pem\"} \t\r\n", "pem"},
      {"trailing characters", R"({"certificate_pem":"c.pem","private_key_pem":"k.pem"} x)", "trailing characters"},
      {"syntax error inside", R"({"certificate_pem":"c.pem","private_key_pem":})", "expected value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = link::parse_identity_file(c.text);
    const std::string expect = c.expect;
    if (expect == "pfx" || expect == "pem") {
      ASSERT_TRUE(r) << text_of(r.error());
      EXPECT_EQ(expect == "pfx", std::holds_alternative<PfxIdentityFile>(r->form));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message().rfind(expect, 0), 0u) << r.error().message();
    }
  }
}

TEST(PfxIdentityFile, KeepsTheValuesOfTheChosenForm) {
  auto pfx = link::parse_identity_file(
      R"({"clientCertificateSha256":"AB01","clientCertificatePassword":"","clientCertificateFile":"dir/site.pfx"})");
  ASSERT_TRUE(pfx);
  const auto& p = std::get<PfxIdentityFile>(pfx->form);
  EXPECT_EQ(p.client_certificate_file, "dir/site.pfx");
  EXPECT_EQ(p.client_certificate_password, "");
  EXPECT_EQ(p.client_certificate_sha256, "AB01");

  auto pem = link::parse_identity_file(R"({"private_key_pem":"k.pem","certificate_pem":"c.pem","extra":[1,{"x":2}]})");
  ASSERT_TRUE(pem);
  const auto& m = std::get<PemIdentityFile>(pem->form);
  EXPECT_EQ(m.certificate_pem, "c.pem");
  EXPECT_EQ(m.private_key_pem, "k.pem");
}

TEST(PfxIdentityFile, LoadErrorsNameTheFile) {
  TempDir dir;
  const auto missing = dir / "missing.json";
  auto r = link::load_site_identity(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(text_of(r.error()), "read " + missing.string() + ": No such file or directory (os error 2)");

  write_file(dir / "latin1.json", "{\"certificate_pem\":\"\xe9\"}");
  r = link::load_site_identity(dir / "latin1.json");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read " + (dir / "latin1.json").string());

  write_file(dir / "bom.json", "\xef\xbb\xbf{}");
  r = link::load_site_identity(dir / "bom.json");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "parse " + (dir / "bom.json").string());

  write_file(dir / "neither.json", R"({"certificate_pem":"c.pem"})");
  r = link::load_site_identity(dir / "neither.json");
  ASSERT_FALSE(r);
  EXPECT_EQ(text_of(r.error()), "parse " + (dir / "neither.json").string() + ": " + NO_VARIANT);
}

// ------------------------------------------------------------------ PEM sections

std::string section(const std::string& label, const std::string& base64) {
  return "-----BEGIN " + label + "-----\n" + base64 + "\n-----END " + label + "-----\n";
}

TEST(PfxPemKey, TakesTheFirstPrivateKeySectionByItsLabel) {
  struct Case {
    const char* name;
    std::string pem;
    bool found;
    KeyForm form;
    std::vector<unsigned char> der;
  };
  const std::vector<Case> cases = {
      {"rsa", section("RSA PRIVATE KEY", "AAEC"), true, KeyForm::Pkcs1, {0, 1, 2}},
      {"pkcs8", section("PRIVATE KEY", "AwQF"), true, KeyForm::Pkcs8, {3, 4, 5}},
      {"ec", section("EC PRIVATE KEY", "BgcI"), true, KeyForm::Sec1, {6, 7, 8}},
      {"certificate first, then an ec key",
       section("CERTIFICATE", "CQoL") + section("EC PRIVATE KEY", "DA0O"), true, KeyForm::Sec1, {12, 13, 14}},
      {"first of two keys", section("PRIVATE KEY", "AAEC") + section("RSA PRIVATE KEY", "AwQF"), true, KeyForm::Pkcs8, {0, 1, 2}},
      {"text around sections", "comment\n" + section("PUBLIC KEY", "AAEC") + "more\n" + section("RSA PRIVATE KEY", "AwQF"),
       true, KeyForm::Pkcs1, {3, 4, 5}},
      {"only other kinds",
       section("CERTIFICATE", "AAEC") + section("PUBLIC KEY", "AAEC") + section("X509 CRL", "AAEC") +
           section("CERTIFICATE REQUEST", "AAEC") + section("ENCRYPTED PRIVATE KEY", "AAEC"),
       false, KeyForm::Pkcs8, {}},
      {"empty file", "", false, KeyForm::Pkcs8, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = link::load_pem_private_key(bytes_of(c.pem));
    if (!c.found) {
      ASSERT_FALSE(r);
      EXPECT_EQ(text_of(r.error()), "TLS key missing");
      continue;
    }
    ASSERT_TRUE(r) << text_of(r.error());
    EXPECT_EQ(r->form, c.form);
    EXPECT_EQ(r->der.bytes(), c.der);
  }
}

TEST(PfxPemKey, MalformedPemIsTheReadersError) {
  for (const std::string& pem : {section("RSA PRIVATE KEY", "!!!!"),
                                std::string("-----BEGIN RSA PRIVATE KEY-----\nAAEC\n")}) {
    auto r = link::load_pem_private_key(bytes_of(pem));
    ASSERT_FALSE(r);
    EXPECT_NE(text_of(r.error()), "TLS key missing");
    EXPECT_FALSE(text_of(r.error()).empty());
  }
}

TEST(PfxPemCertificates, CollectsCertificateSectionsInOrder) {
  auto r = link::pem_certificates(bytes_of(section("CERTIFICATE", "AAEC") + section("PRIVATE KEY", "AwQF") +
                                           section("CERTIFICATE", "BgcI")));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0], (link::Der{0, 1, 2}));
  EXPECT_EQ((*r)[1], (link::Der{6, 7, 8}));
  auto bad = link::pem_certificates(bytes_of(section("CERTIFICATE", "AAEC") + section("CERTIFICATE", "@@@@")));
  EXPECT_FALSE(bad);
}

// ------------------------------------------------------------------ the Pem form, end to end

TEST(PfxPemIdentity, LoadsChainAndKeyInEveryForm) {
  const auto& pki = shared_pki();
  const auto chain = pki.client_chain_pem();
  struct Case {
    const char* name;
    std::filesystem::path key;
    KeyForm form;
  };
  const Case cases[] = {{"pkcs8", pki.client().key_pem, KeyForm::Pkcs8},
                        {"sec1", pki.client().key_traditional_pem, KeyForm::Sec1}};
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto json = dir / (std::string(c.name) + ".json");
    write_file(json, "{\"certificate_pem\":\"" + chain.string() + "\",\"private_key_pem\":\"" + c.key.string() + "\"}");
    auto id = link::load_site_identity(json);
    ASSERT_TRUE(id) << text_of(id.error());
    ASSERT_EQ(id->chain.size(), 2u);
    EXPECT_EQ(id->chain[0], der_of(pki.client()));
    EXPECT_EQ(id->chain[1], der_of(pki.intermediate()));
    EXPECT_EQ(id->key_form, c.form);
    EXPECT_FALSE(id->key.empty());
  }
}

TEST(PfxPemIdentity, RsaKeyInPkcs1) {
  TempDir dir;
  auto& pki = scratch_pki();
  pki::LeafOptions o;
  o.key = pki::KeyType::Rsa;
  auto leaf = pki.make_leaf("rsa-pem-leaf", pki.intermediate(), o);
  auto json = pki.write_pem_identity("rsa-pem.json", leaf.cert_pem, leaf.key_traditional_pem);
  auto id = link::load_site_identity(json);
  ASSERT_TRUE(id) << text_of(id.error());
  EXPECT_EQ(id->key_form, KeyForm::Pkcs1);
  EXPECT_EQ(id->chain, std::vector<link::Der>{der_of(leaf)});
}

TEST(PfxPemIdentity, Failures) {
  const auto& pki = shared_pki();
  TempDir dir;
  const auto key_only = dir / "key-only.pem";
  write_file(key_only, read_file(pki.client().key_pem));
  const auto certs_only = pki.client_chain_pem();
  const auto broken = dir / "broken.pem";
  write_file(broken, section("CERTIFICATE", "%%%%"));

  struct Case {
    const char* name;
    std::string cert;
    std::string key;
    std::string expect;
  };
  const Case cases[] = {
      {"certificate file missing", (dir / "nothing.pem").string(), pki.client().key_pem.string(),
       "No such file or directory (os error 2)"},
      // The key file does not exist: it must not even be opened.
      {"no certificate in the certificate file", key_only.string(), (dir / "nothing.key").string(),
       "no certificate in " + key_only.string()},
      {"key file missing", certs_only.string(), (dir / "nothing.key").string(), "No such file or directory (os error 2)"},
      {"no key in the key file", certs_only.string(), certs_only.string(), "TLS key missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto json = dir / "identity.json";
    write_file(json, "{\"certificate_pem\":\"" + c.cert + "\",\"private_key_pem\":\"" + c.key + "\"}");
    auto r = link::load_site_identity(json);
    ASSERT_FALSE(r);
    EXPECT_EQ(text_of(r.error()), c.expect);
  }

  const auto json = dir / "broken.json";
  write_file(json, "{\"certificate_pem\":\"" + broken.string() + "\",\"private_key_pem\":\"" +
                       pki.client().key_pem.string() + "\"}");
  auto r = link::load_site_identity(json);
  ASSERT_FALSE(r);
  EXPECT_EQ(text_of(r.error()).find("no certificate"), std::string::npos) << text_of(r.error());
}

// The PEM form is bounded like the PKCS#12 form: each file at most 65536 bytes, at most 16
// certificates.
TEST(PfxPemIdentity, BoundsOfThePkcs12FormApply) {
  const auto& pki = shared_pki();
  TempDir dir;
  const std::string leaf = read_file(pki.client().cert_pem);
  const std::string key = read_file(pki.client().key_pem);
  auto repeated = [&](std::size_t n) {
    std::string s;
    for (std::size_t k = 0; k < n; ++k) s += leaf;
    return s;
  };
  // Text outside the sections is skipped by the PEM reader: it only makes the file larger.
  auto padded = [](std::string pem, std::size_t size) {
    std::string filler = "\n";
    while (pem.size() + filler.size() < size) filler += 'x';
    return pem + filler.substr(0, size - pem.size());
  };
  struct Case {
    const char* name;
    std::string cert;
    std::string key;
    std::string expect;  // empty: loads
  };
  const Case cases[] = {
      {"16 certificates", repeated(16), key, ""},
      {"17 certificates", repeated(17), key, "identity chain too long"},
      {"certificate file of 65536 bytes", padded(leaf, 65536), key, ""},
      {"certificate file of 65537 bytes", padded(leaf, 65537), key, "identity file too large"},
      {"key file of 65536 bytes", leaf, padded(key, 65536), ""},
      {"key file of 65537 bytes", leaf, padded(key, 65537), "identity file too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / "cert.pem", c.cert);
    write_file(dir / "key.pem", c.key);
    write_file(dir / "identity.json", "{\"certificate_pem\":\"" + (dir / "cert.pem").string() +
                                          "\",\"private_key_pem\":\"" + (dir / "key.pem").string() + "\"}");
    auto r = link::load_site_identity(dir / "identity.json");
    if (c.expect.empty()) {
      ASSERT_TRUE(r) << text_of(r.error());
      EXPECT_EQ(r->chain.front(), der_of(pki.client()));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(text_of(r.error()), c.expect);
    }
  }
}

// Opens each FIFO for writing once `after` has passed, so a reader stuck waiting for a writer
// gets an empty file instead of hanging the test.
class FifoWatchdog {
 public:
  FifoWatchdog(std::vector<std::filesystem::path> fifos, std::chrono::seconds after)
      : thread_([this, fifos = std::move(fifos), after] {
          const auto deadline = std::chrono::steady_clock::now() + after;
          while (!done_) {
            if (std::chrono::steady_clock::now() >= deadline) {
              for (const auto& f : fifos) {
                int fd = open(f.c_str(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0) close(fd);
              }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}
  ~FifoWatchdog() {
    done_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST(PfxIdentityFile, SpecialFilesAreRefusedWithoutWaiting) {
  const auto& pki = shared_pki();
  TempDir dir;
  const auto fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  FifoWatchdog watchdog({fifo}, std::chrono::seconds(5));
  const std::string chain = pki.client_chain_pem().string();
  const std::string key = pki.client().key_pem.string();
  auto pem_json = [](const std::string& c, const std::string& k) {
    return "{\"certificate_pem\":\"" + c + "\",\"private_key_pem\":\"" + k + "\"}";
  };
  struct Case {
    const char* name;
    std::string identity_json;  // empty: identity.json is the FIFO itself
    std::string expect;
  };
  const Case cases[] = {
      {"identity.json", "", "read " + fifo.string() + ": not a regular file"},
      {"certificate file", pem_json(fifo.string(), key), "not a regular file"},
      {"key file", pem_json(chain, fifo.string()), "not a regular file"},
      {"endless certificate file", pem_json("/dev/zero", key), "not a regular file"},
      {"folder as key file", pem_json(chain, dir.path().string()), "not a regular file"},
      {"PKCS#12 file",
       "{\"clientCertificateFile\":\"" + fifo.string() +
           "\",\"clientCertificatePassword\":\"\",\"clientCertificateSha256\":\"" + pki.client().sha256 + "\"}",
       "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::path json = fifo;
    if (!c.identity_json.empty()) {
      json = dir / "identity.json";
      write_file(json, c.identity_json);
    }
    auto r = link::load_site_identity(json);  // a wait on the FIFO ends as an empty file
    ASSERT_FALSE(r);
    EXPECT_EQ(text_of(r.error()), c.expect);
  }
}

TEST(PfxPemIdentity, RelativePathsAreFromTheCurrentFolder) {
  const auto& pki = shared_pki();
  TempDir dir;
  TempDir elsewhere;
  write_file(dir / "chain.pem", read_file(pki.client_chain_pem()));
  write_file(dir / "key.pem", read_file(pki.client().key_pem));
  // identity.json lives in another folder: its own folder must not be used.
  write_file(elsewhere / "identity.json", R"({"certificate_pem":"chain.pem","private_key_pem":"key.pem"})");
  write_file(elsewhere / "chain.pem", "not the one");

  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto id = link::load_site_identity(elsewhere / "identity.json");
  std::filesystem::current_path(before);
  ASSERT_TRUE(id) << text_of(id.error());
  EXPECT_EQ(id->chain.size(), 2u);
}

}  // namespace
}  // namespace tarvek::test
