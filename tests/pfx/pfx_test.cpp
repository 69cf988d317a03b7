// The site identity from a PKCS#12 file.
#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "tarvek-link/src/pfx/identity.hpp"
#include "tests/pfx/fixtures.hpp"

namespace tarvek::test {
namespace {

using pki::Issued;
using pki::PfxOptions;

// Expected whenever the pin does not pick out exactly one certificate: no match, a malformed or
// empty pin, and two matches all give this same text.
constexpr const char* NO_PIN = "identity certificate does not match the pinned SHA-256";

// The exported key is PKCS#8 and belongs to the leaf.
bool key_is_leafs(const link::SiteIdentity& id) {
  // d2i moves p past the bytes it consumed, so comparing p with the end of the key refuses
  // anything left over after the PKCS#8 structure.
  const unsigned char* p = id.key.data();
  PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(id.key.size()));
  if (!p8 || p != id.key.data() + id.key.size()) return false;
  EVP_PKEY* key = EVP_PKCS82PKEY(p8);
  PKCS8_PRIV_KEY_INFO_free(p8);
  // at(0) throws on an empty chain, which fails the test before chain[0] is read on the next line.
  const unsigned char* c = id.chain.at(0).data();
  X509* leaf = d2i_X509(nullptr, &c, static_cast<long>(id.chain[0].size()));
  // Compares the public half of the key with the one in the certificate. The null checks come
  // first because either parse may have failed.
  bool ok = key && leaf && X509_check_private_key(leaf, key) == 1;
  EVP_PKEY_free(key);
  X509_free(leaf);
  return ok;
}

// Goes straight to the PFX loader without an identity JSON. The JSON step is covered by the tests
// that call load_site_identity.
Result<link::SiteIdentity> load(const std::filesystem::path& pfx, const std::string& password, const std::string& pin) {
  return link::load_pfx_identity(pfx, password, pin);
}

// Reads the error only when there is no value, so it can be called on either outcome.
std::string message_of(const Result<link::SiteIdentity>& r) { return r ? "(loaded)" : text_of(r.error()); }

// Takes the whole path from the identity JSON. The chain must start with the leaf, and each
// certificate after it must be the issuer of the one before.
TEST(PfxPkcs12, LoadsTheSitesPfxAsTheInstallerWritesIt) {
  const auto& pki = shared_pki();
  auto id = link::load_site_identity(pki.client_identity_json());
  ASSERT_TRUE(id) << text_of(id.error());
  ASSERT_EQ(id->chain.size(), 3u);
  EXPECT_EQ(id->chain[0], der_of(pki.client()));
  EXPECT_EQ(id->chain[1], der_of(pki.intermediate()));
  EXPECT_EQ(id->chain[2], der_of(pki.root()));
  EXPECT_EQ(id->key_form, link::KeyForm::Pkcs8);
  EXPECT_TRUE(key_is_leafs(*id));
}

// Each file is opened with the password it was written with. The files hold the intermediate but
// not the root, so a chain of two is the right answer and the absent root is no error.
TEST(PfxPkcs12, KeyTypesPasswordsAndCiphers) {
  auto& pki = scratch_pki();
  pki::LeafOptions rsa;
  rsa.key = pki::KeyType::Rsa;
  const Issued rsa_leaf = pki.make_leaf("rsa-leaf", pki.intermediate(), rsa);
  struct Case {
    const char* name;
    const Issued* leaf;
    // In the rows below the values are the password, then whether to use legacy ciphers, to
    // encrypt, and to add a MAC.
    PfxOptions options;
  };
  const Case cases[] = {
      {"ec", &pki.client(), {"secret", false, true, true}},
      {"rsa", &rsa_leaf, {"secret", false, true, true}},
      {"empty password", &pki.client(), {"", false, true, true}},
      {"legacy ciphers (RC2, 3DES)", &rsa_leaf, {"old-tool", true, true, true}},
      {"not encrypted, no MAC", &pki.client(), {"", false, false, false}},
      {"non-ASCII password", &pki.client(), {"p\xc3\xa4ss\xe2\x82\xac", false, true, true}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Adds the case name to a failure in this pass. A failed ASSERT leaves the whole test, so
    // later cases then do not run.
    SCOPED_TRACE(c.name);
    auto pfx = pki.make_pfx("kinds-" + std::to_string(n++), c.leaf, {&pki.intermediate()}, c.options);
    auto id = load(pfx, c.options.password, c.leaf->sha256);
    ASSERT_TRUE(id) << message_of(id);
    ASSERT_EQ(id->chain.size(), 2u);
    EXPECT_EQ(id->chain[0], der_of(*c.leaf));
    EXPECT_TRUE(key_is_leafs(*id));
  }
}

// All six cases expect the same text, so a wrong password reads no differently from a damaged
// file.
TEST(PfxPkcs12, UndecodableFiles) {
  auto& pki = scratch_pki();
  const auto pfx = pki.make_pfx("undecodable", &pki.client(), {}, {"right", false, true, true});
  const std::string good = read_file(pfx);
  TempDir dir;
  write_file(dir / "garbage.pfx", "this is not a PKCS#12 file");
  write_file(dir / "empty.pfx", "");
  // The structure itself is still complete here, so this case fails only if the loader also checks
  // that nothing follows it.
  write_file(dir / "trailing.pfx", good + "x");
  write_file(dir / "cut.pfx", good.substr(0, good.size() / 2));
  struct Case {
    const char* name;
    std::filesystem::path file;
    const char* password;
  };
  const Case cases[] = {
      {"wrong password", pfx, "wrong"},
      {"empty password for a protected file", pfx, ""},
      {"not DER", dir / "garbage.pfx", "right"},
      {"empty file", dir / "empty.pfx", "right"},
      {"bytes after the structure", dir / "trailing.pfx", "right"},
      {"cut short", dir / "cut.pfx", "right"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The pin is the right one in each case, so a refusal has to come from decoding and not from
    // the pin check.
    auto r = load(c.file, c.password, pki.client().sha256);
    ASSERT_FALSE(r);
    EXPECT_EQ(text_of(r.error()), "identity PFX could not be decoded");
  }
}

// Each pin goes both to cert_matches_pin and through a full load, so the two must agree. Upper or
// lower case makes no difference, but no surrounding or separating characters are stripped.
TEST(PfxPkcs12, PinMustBeExactSha256InEitherCase) {
  const auto& pki = shared_pki();
  const std::string pin = pki.client().sha256;
  std::string upper = pin;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string colons;
  // Takes two digits at a time and puts a colon before all but the first pair, so "ab12" would
  // become "ab:12".
  for (std::size_t k = 0; k < pin.size(); k += 2) colons += (k ? ":" : "") + pin.substr(k, 2);
  struct Case {
    const char* name;
    std::string pin;
    bool matches;
  };
  // The 63-digit case shows that a pin which is only the start of the digest is no match, and the
  // empty case that a missing pin does not switch the check off.
  const Case cases[] = {
      {"lowercase", pin, true},
      {"uppercase", upper, true},
      {"trailing space", pin + " ", false},
      {"leading space", " " + pin, false},
      {"colons between bytes", colons, false},
      {"63 digits", pin.substr(0, 63), false},
      {"prefix", "sha256:" + pin, false},
      {"another certificate's pin", pki.server().sha256, false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(link::cert_matches_pin(der_of(pki.client()), c.pin), c.matches);
    auto r = load(pki.client_pfx(), pki::Pki::CLIENT_PFX_PASSWORD, c.pin);
    if (c.matches) {
      EXPECT_TRUE(r) << message_of(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(text_of(r.error()), NO_PIN);
    }
  }
  // The digest is over exactly the bytes given.
  const std::string abc = "abc";
  // The input is three plain bytes and not a certificate, so the function has to hash without
  // parsing. The expected digest is the well-known SHA-256 test value for "abc", in upper case.
  EXPECT_TRUE(link::cert_matches_pin(std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(abc.data()), 3),
                                     "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"));
}

TEST(PfxPkcs12, PinMatchingTwoCertificatesIsRefused) {
  auto& pki = scratch_pki();
  // The leaf is in the file twice.
  auto pfx = pki.make_pfx("twice", &pki.client(), {&pki.client(), &pki.intermediate()}, {"pw", false, true, true});
  // Both copies have the same digest, so the pin matches twice. The loader refuses instead of
  // taking the first, even though the copies are identical.
  auto r = load(pfx, "pw", pki.client().sha256);
  ASSERT_FALSE(r);
  EXPECT_EQ(text_of(r.error()), NO_PIN);
}

TEST(PfxPkcs12, TheLeafNeedsItsOwnKey) {
  auto& pki = scratch_pki();
  struct Case {
    const char* name;
    std::filesystem::path pfx;
  };
  // In the second case the server's key is the one in the file, while the pin selects the client
  // certificate. Having some key is not enough; it has to fit the pinned leaf.
  const Case cases[] = {
      {"no key at all", pki.make_pfx("nokey", nullptr, {&pki.client(), &pki.intermediate()}, {"pw", false, true, true})},
      {"the key of another certificate", pki.make_pfx("otherkey", &pki.server(), {&pki.client()}, {"pw", false, true, true})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = load(c.pfx, "pw", pki.client().sha256);
    ASSERT_FALSE(r);
    // message() gives only the outermost text, while text_of appends the cause after a colon. The
    // cause may differ between the two cases, so only the start of the full text is compared.
    EXPECT_EQ(r.error().message(), "identity key unavailable");
    EXPECT_EQ(text_of(r.error()).rfind("identity key unavailable: ", 0), 0u);
  }
}

// The walk starts at the pinned leaf and looks up one issuer after another among the certificates
// in the file. If an issuer is absent the chain simply ends there, and the load still succeeds.
TEST(PfxPkcs12, ChainFollowsIssuersThroughTheFile) {
  auto& pki = scratch_pki();
  const Issued unrelated = pki.make_root("unrelated-root");
  struct Case {
    const char* name;
    std::vector<const Issued*> others;
    std::vector<const Issued*> chain;
  };
  // The last case stores the root ahead of the intermediate, yet the chain must come out in issuer
  // order. The server certificate and the unrelated root are dropped because neither is on the
  // client's path.
  const Case cases[] = {
      {"issuer not in the file", {}, {&pki.client()}},
      {"only the intermediate", {&pki.intermediate()}, {&pki.client(), &pki.intermediate()}},
      {"root before intermediate, unrelated left out",
       {&unrelated, &pki.root(), &pki.server(), &pki.intermediate()},
       {&pki.client(), &pki.intermediate(), &pki.root()}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pfx = pki.make_pfx("chain-" + std::to_string(n++), &pki.client(), c.others, {"pw", false, true, true});
    auto id = load(pfx, "pw", pki.client().sha256);
    ASSERT_TRUE(id) << message_of(id);
    // Comparing whole vectors checks length, order and the exact bytes together.
    std::vector<link::Der> expect;
    for (const auto* e : c.chain) expect.push_back(der_of(*e));
    EXPECT_EQ(id->chain, expect);
  }
}

TEST(PfxPkcs12, AmbiguousAndCyclicChainsAreRefused) {
  auto& pki = scratch_pki();
  // Two roots with the same name: both could have issued the leaf.
  const Issued twin_a = pki.make_root("twin-a", pki::KeyType::Ec, "/CN=Twin CA");
  const Issued twin_b = pki.make_root("twin-b", pki::KeyType::Ec, "/CN=Twin CA");
  pki::LeafOptions o;
  // Only twin_a signed this leaf, but the issuer name fits both roots. The loader does not settle
  // the tie by trying signatures.
  const Issued twin_leaf = pki.make_leaf("twin-leaf", twin_a, o);
  auto ambiguous = pki.make_pfx("ambiguous", &twin_leaf, {&twin_a, &twin_b}, {"pw", false, true, true});
  auto r = load(ambiguous, "pw", twin_leaf.sha256);
  ASSERT_FALSE(r);
  EXPECT_EQ(text_of(r.error()), "identity chain ambiguous");

  // X issued by Y, Y issued by X.
  const Issued x_root = pki.make_root("x-root", pki::KeyType::Ec, "/CN=Cycle X");
  // The two roots exist only to sign the certificates below. They stay out of the file, where each
  // would add a second candidate for its name.
  const Issued y_root = pki.make_root("y-root", pki::KeyType::Ec, "/CN=Cycle Y");
  const Issued y_by_x = pki.make_ca("y-by-x", x_root, pki::KeyType::Ec, "/CN=Cycle Y");
  o.subject = "/CN=Cycle X";
  const Issued x_by_y = pki.make_leaf("x-by-y", y_root, o);
  // From the leaf "Cycle X" the issuer name leads to "Cycle Y", and from there back to "Cycle X".
  // Without a check for certificates already visited, the walk would not end.
  auto cycle = pki.make_pfx("cycle", &x_by_y, {&y_by_x}, {"pw", false, true, true});
  r = load(cycle, "pw", x_by_y.sha256);
  ASSERT_FALSE(r);
  EXPECT_EQ(text_of(r.error()), "identity chain cycle");
}

// The limit counts the leaf and applies to what the file holds, not to the chain built from it: 15
// others plus the leaf pass, 16 plus the leaf are refused.
TEST(PfxPkcs12, AtMostSixteenCertificates) {
  auto& pki = scratch_pki();
  std::vector<Issued> extra;
  // The vector is filled completely before its elements' addresses are taken, because a later
  // push_back could move them and leave the pointers dangling.
  for (int k = 0; k < 16; ++k) extra.push_back(pki.make_root("many-" + std::to_string(k)));
  std::vector<const Issued*> fifteen, sixteen;
  // The first 15 go to one list and the last to the other; the insert below then brings that
  // second list to 16.
  for (int k = 0; k < 16; ++k) (k < 15 ? fifteen : sixteen).push_back(&extra[k]);
  sixteen.insert(sixteen.begin(), fifteen.begin(), fifteen.end());

  auto ok = load(pki.make_pfx("sixteen", &pki.client(), fifteen, {"pw", false, true, true}), "pw", pki.client().sha256);
  ASSERT_TRUE(ok) << message_of(ok);
  // The extra roots are unrelated to the client, so the chain is the leaf alone although the file
  // holds 16 certificates.
  EXPECT_EQ(ok->chain.size(), 1u);

  auto r = load(pki.make_pfx("seventeen", &pki.client(), sixteen, {"pw", false, true, true}), "pw", pki.client().sha256);
  ASSERT_FALSE(r);
  EXPECT_EQ(text_of(r.error()), "identity chain too long");
}

// The limit is inclusive: a file of exactly MAX_PFX_BYTES loads, and one byte more is refused.
TEST(PfxPkcs12, SizeLimitOnTheFileAndOnTheBytesRead) {
  auto& pki = scratch_pki();
  // Grow a certificate extension until the unencrypted PKCS#12 file is exactly 65536 bytes.
  std::size_t filler = 60000;
  std::filesystem::path pfx;
  Issued leaf;
  // Signatures vary in length by a byte or two, so the size may need several rounds to land.
  for (int round = 0; round < 40; ++round) {
    pki::LeafOptions o;
    o.extra_extension = "1.2.3.4 = ASN1:UTF8String:" + std::string(filler, 'f');
    leaf = pki.make_leaf("big-leaf", pki.intermediate(), o);
    // Left unencrypted so that no cipher padding rounds the size up, which could make the exact
    // target unreachable.
    pfx = pki.make_pfx("big", &leaf, {}, {"pw", false, false, true});
    const auto size = std::filesystem::file_size(pfx);
    if (size == link::MAX_PFX_BYTES) break;
    // Corrects the filler by the difference, in either direction: with 60000 and a file of 61500
    // bytes it becomes 64036. Adding before subtracting keeps the unsigned value from wrapping
    // when the file is too big.
    filler = filler + link::MAX_PFX_BYTES - size;
  }
  // Checked again because the loop may also end by running out of rounds. On success pfx and leaf
  // still belong to the same round, so the pin below fits the file.
  ASSERT_EQ(std::filesystem::file_size(pfx), link::MAX_PFX_BYTES);
  auto ok = load(pfx, "pw", leaf.sha256);
  EXPECT_TRUE(ok) << message_of(ok);

  TempDir dir;
  // An extra byte on a small file gives the decoding error in UndecodableFiles. Here the size
  // error must win, so the size is checked before decoding.
  write_file(dir / "too-big.pfx", read_file(pfx) + "x");
  auto r = load(dir / "too-big.pfx", "pw", leaf.sha256);
  ASSERT_FALSE(r);
  EXPECT_EQ(text_of(r.error()), "identity file too large");

  // A pipe reports no size and might never end: it is refused before anything is read.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Writes from its own thread because 70000 bytes may not fit in the pipe's buffer, and write
  // would then block the test. The thread has its own copy of the descriptor and closes it.
  std::thread writer([w = fds[1]] {
    std::string chunk(70000, 'p');
    std::size_t done = 0;
    while (done < chunk.size()) {
      ssize_t n = write(w, chunk.data() + done, chunk.size() - done);
      if (n <= 0) break;
      // write may take only part of the chunk, so the next call continues from the bytes already
      // written.
      done += static_cast<std::size_t>(n);
    }
    close(w);
  });
  // The /proc path gives the unnamed pipe a file name, so it can be passed to the loader like any
  // other file.
  r = load("/proc/self/fd/" + std::to_string(fds[0]), "pw", leaf.sha256);
  close(fds[0]);
  writer.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(text_of(r.error()), "not a regular file");
}

// Fixes the order of the checks: first the kind of file, then the password, then decoding. Each
// step uses input that would also fail a later one, so the text shows which check came first.
TEST(PfxPkcs12, PasswordAndFileErrorsBeforeDecoding) {
  TempDir dir;
  const std::string pin(64, 'a');
  // Bytes that do not decode: the password is refused before any decoding is tried.
  write_file(dir / "junk.pfx", "not a PKCS#12 file");
  // The length is given because a string built from the literal alone would stop at the zero byte
  // and become "a". The same file with "ab" gets past the password check and fails in decoding.
  auto r = load(dir / "junk.pfx", std::string("a\0b", 3), pin);
  ASSERT_FALSE(r);
  EXPECT_EQ(text_of(r.error()), "identity password invalid");
  r = load(dir / "junk.pfx", "ab", pin);
  ASSERT_FALSE(r);
  EXPECT_EQ(text_of(r.error()), "identity PFX could not be decoded");
  // Only a regular file is read: a folder, a device or a FIFO is refused before the password.
  for (const std::filesystem::path& special : {dir.path(), std::filesystem::path("/dev/zero")}) {
    r = load(special, std::string("a\0b", 3), pin);
    ASSERT_FALSE(r);
    EXPECT_EQ(text_of(r.error()), "not a regular file") << special;
  }
  // A path that does not exist reports the system's own error, not the text for special files.
  r = load(dir / "missing.pfx", "ab", pin);
  ASSERT_FALSE(r);
  EXPECT_EQ(text_of(r.error()), "No such file or directory (os error 2)");
}

TEST(PfxPkcs12, IdentityJsonPathsAreFromTheCurrentFolder) {
  const auto& pki = shared_pki();
  TempDir dir;
  write_file(dir / "site.pfx", read_file(pki.client_pfx()));
  // The password is inserted without JSON escaping, so it must not contain a quote or a backslash.
  write_file(dir / "identity.json", std::string(R"({"clientCertificateFile":"site.pfx","clientCertificatePassword":")") +
                                        pki::Pki::CLIENT_PFX_PASSWORD + R"(","clientCertificateSha256":")" +
                                        pki.client().sha256 + "\"}");
  // The current folder belongs to the whole process. It is put back straight after the load and
  // before the assertions, since a failed ASSERT would return and leave later tests in the
  // temporary folder.
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto id = link::load_site_identity("identity.json");
  std::filesystem::current_path(before);
  ASSERT_TRUE(id) << message_of(id);
  EXPECT_EQ(id->chain.size(), 3u);
}

TEST(PfxPkcs12, IssuerCandidatesCompareEncodedNames) {
  const auto& pki = shared_pki();
  std::vector<link::ImportedCert> certs;
  // This order fixes the indexes expected below: 0 client, 1 intermediate, 2 root, 3 server.
  for (const auto* c : {&pki.client(), &pki.intermediate(), &pki.root(), &pki.server()}) {
    auto imported = link::import_certificate(der_of(*c));
    ASSERT_TRUE(imported);
    certs.push_back(*imported);
  }
  EXPECT_EQ(link::find_issuer_candidates(certs, certs[0].issuer), std::vector<std::size_t>{1});
  // A root names itself as issuer, so the lookup returns the root's own index. The function does
  // not leave out the certificate being asked about; a caller walking a chain has to recognise its
  // end.
  EXPECT_EQ(link::find_issuer_candidates(certs, certs[2].issuer), std::vector<std::size_t>{2});
  EXPECT_EQ(link::find_issuer_candidates(certs, certs[0].subject), std::vector<std::size_t>{0});
  // The bytes 30 00 are an empty DER sequence, that is, a name with no parts. It matches none of
  // the four, and the result is an empty list.
  EXPECT_TRUE(link::find_issuer_candidates(certs, link::Der{0x30, 0x00}).empty());
  EXPECT_FALSE(link::import_certificate(link::Der{1, 2, 3}));
}

}  // namespace
}  // namespace tarvek::test

namespace tarvek::test {
namespace {

// The PKI that other areas' tests build on, with RSA keys throughout.
TEST(PfxTestPki, RsaPkiGivesUsableIdentities) {
  // Declared before the PKI so that the folder is destroyed after it.
  TempDir dir;
  pki::Pki rsa(dir.path(), pki::KeyType::Rsa);
  auto pfx = link::load_site_identity(rsa.client_identity_json());
  ASSERT_TRUE(pfx) << text_of(pfx.error());
  EXPECT_EQ(pfx->chain, (std::vector<link::Der>{der_of(rsa.client()), der_of(rsa.intermediate()), der_of(rsa.root())}));
  EXPECT_TRUE(key_is_leafs(*pfx));
  auto pem = link::load_site_identity(rsa.client_pem_identity_json());
  ASSERT_TRUE(pem) << text_of(pem.error());
  // The PEM identity yields only the leaf and the intermediate, while the PFX of the same client
  // also yields the root.
  EXPECT_EQ(pem->chain, (std::vector<link::Der>{der_of(rsa.client()), der_of(rsa.intermediate())}));
  const std::string traditional = read_file(rsa.server().key_traditional_pem);
  auto key = link::load_pem_private_key(
      std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(traditional.data()), traditional.size()));
  ASSERT_TRUE(key);
  // The form follows the encoding found: a traditional RSA key is reported as PKCS#1, unlike the
  // PKCS#8 key from a PFX.
  EXPECT_EQ(key->form, link::KeyForm::Pkcs1);
}

}  // namespace
}  // namespace tarvek::test
