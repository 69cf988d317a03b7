/*
 * Builds a small certificate hierarchy in a folder by running the openssl command line: a root, an
 * intermediate signed by it, and a server and a client leaf signed by the intermediate. Each
 * certificate goes through the same path: make_key() creates the key and fixes the file names, the
 * caller has the certificate issued, and finish() derives the DER copy and the fingerprint. An
 * issuer must therefore be complete before anything is signed with it. Chains, PKCS#12 files and
 * JSON identity files are then put together from these results.
 */
#include "tests/support/pki/pki.hpp"

#include <cstdio>
#include <random>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "tests/support/helpers.hpp"

namespace tarvek::test::pki {
namespace fs = std::filesystem;

namespace {

// Puts the separator between parts only: "serverAuth" and "clientAuth" with "," give
// "serverAuth,clientAuth", and an empty list gives an empty string.
std::string join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

}  // namespace

// Returns standard output. Any exit code but 0 becomes an exception with the arguments and
// openssl's error text, so callers need not check each step.
std::string Pki::openssl(const std::vector<std::string>& args) {
  RunResult r = run_program("/usr/bin/openssl", args);
  if (r.exit_code != 0) {
    throw std::runtime_error("openssl " + join(args, " ") + " failed (" + std::to_string(r.exit_code) +
                             "): " + r.err);
  }
  return r.out;
}

// The order matters: each certificate needs its issuer's files, and the chains, the PKCS#12 file
// and the identities need the finished leaves.
Pki::Pki(fs::path dir, KeyType key) : dir_(std::move(dir)) {
  fs::create_directories(dir_);
  std::random_device rd;
  serial_base_ = rd();
  root_ = make_root("root", key, "/CN=Tarvek Test Root");
  intermediate_ = make_ca("intermediate", root_, key, "/CN=Tarvek Test Intermediate");
  LeafOptions server;
  server.key = key;
  server.subject = "/CN=localhost";
  server.dns = {"localhost"};
  server.ips = {"127.0.0.1"};
  server.client_auth = false;
  server_ = make_leaf("server", intermediate_, server);
  LeafOptions client;
  client.key = key;
  client.subject = "/CN=site-test";
  client.server_auth = false;
  client_ = make_leaf("client", intermediate_, client);
  // The leaf comes first and its issuer after it, the order in which TLS sends a chain. The root
  // is left out, as the peer must already have it.
  concat("server-chain.pem", {server_.cert_pem, intermediate_.cert_pem});
  concat("client-chain.pem", {client_.cert_pem, intermediate_.cert_pem});
  PfxOptions pfx;
  pfx.password = CLIENT_PFX_PASSWORD;
  make_pfx("client", &client_, {&intermediate_, &root_}, pfx);
  write_pfx_identity("client-identity.json", client_pfx(), CLIENT_PFX_PASSWORD, client_.sha256);
  write_pem_identity("client-pem-identity.json", client_chain_pem(), client_.key_pem);
}

std::string Pki::next_serial() {
  // Unique within this PKI, and unlikely to repeat across PKIs of one test run.
  ++serial_count_;
  char buf[32];
  // The random base fills the upper digits and the count the lower four: base 0x1a2b3c4d and count
  // 1 give "0x1a2b3c4d0001". Only 16 bits of the count are used, so serials stay distinct for
  // 65536 certificates.
  std::snprintf(buf, sizeof buf, "0x%08x%04x", serial_base_, serial_count_ & 0xffffu);
  return buf;
}

// Writes the two key files but only names the certificate files, which do not exist until the
// caller issues the certificate and calls finish(). Without a subject the name becomes the common
// name. rsa_bits has no effect on an EC key, which is on P-256.
Issued Pki::make_key(const std::string& name, KeyType key, int rsa_bits, const std::string& subject) {
  Issued out;
  out.name = name;
  out.subject = subject.empty() ? "/CN=" + name : subject;
  out.cert_pem = dir_ / (name + ".pem");
  out.cert_der = dir_ / (name + ".der");
  out.key_pem = dir_ / (name + ".key");
  out.key_traditional_pem = dir_ / (name + ".traditional.key");
  if (key == KeyType::Rsa) {
    openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:" + std::to_string(rsa_bits),
             "-out", out.key_pem.string()});
  } else {
    openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", out.key_pem.string()});
  }
  // Writes the same key a second time in the traditional, algorithm-specific PEM form, for code
  // that has to read both.
  openssl({"pkey", "-in", out.key_pem.string(), "-traditional", "-out", out.key_traditional_pem.string()});
  return out;
}

// Needs cert_pem to be written already. The fingerprint is taken over the DER bytes, not the PEM
// text, so the conversion has to come first.
void Pki::finish(Issued& issued) {
  openssl({"x509", "-in", issued.cert_pem.string(), "-outform", "DER", "-out", issued.cert_der.string()});
  std::string digest = openssl({"dgst", "-sha256", "-r", issued.cert_der.string()});
  // With "-r" the digest comes first, followed by a space and the file name, so the text up to the
  // first space is the hex digest.
  issued.sha256 = digest.substr(0, digest.find(' '));
}

Issued Pki::make_root(const std::string& name, KeyType key, const std::string& subject) {
  Issued out = make_key(name, key, 2048, subject);
  fs::path cfg = dir_ / (name + ".cnf");
  // The dn section may stay empty because the subject is given with "-subj", but req still expects
  // distinguished_name to point to a section.
  write_file(cfg,
             "[req]\ndistinguished_name = dn\n[dn]\n[ext]\n"
             "basicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign,cRLSign\n"
             "subjectKeyIdentifier = hash\n");
  openssl({"req", "-x509", "-new", "-key", out.key_pem.string(), "-subj", out.subject, "-days", "30",
           "-set_serial", next_serial(), "-config", cfg.string(), "-extensions", "ext", "-out",
           out.cert_pem.string()});
  finish(out);
  return out;
}

// Unlike the root, this certificate is not signed with its own key: the new key signs only a
// request, from which the issuer then makes the certificate. The issuer's certificate and key
// files must exist by then.
Issued Pki::make_ca(const std::string& name, const Issued& issuer, KeyType key, const std::string& subject) {
  Issued out = make_key(name, key, 2048, subject);
  fs::path cfg = dir_ / (name + ".cnf");
  write_file(cfg,
             "[req]\ndistinguished_name = dn\n[dn]\n[ext]\n"
             "basicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign,cRLSign\n"
             "subjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid\n");
  fs::path csr = dir_ / (name + ".csr");
  openssl({"req", "-new", "-key", out.key_pem.string(), "-subj", out.subject, "-config", cfg.string(), "-out",
           csr.string()});
  // The extensions are given again through "-extfile", since the request does not carry them. The
  // authority key identifier is taken from the issuer's subject key identifier, which both kinds
  // of CA made here have.
  openssl({"x509", "-req", "-in", csr.string(), "-CA", issuer.cert_pem.string(), "-CAkey",
           issuer.key_pem.string(), "-set_serial", next_serial(), "-days", "30", "-extfile", cfg.string(),
           "-extensions", "ext", "-out", out.cert_pem.string()});
  finish(out);
  return out;
}

// Collects the extensions as configuration text, then issues the certificate by way of a request
// as make_ca() does.
Issued Pki::make_leaf(const std::string& name, const Issued& issuer, const LeafOptions& o) {
  Issued out = make_key(name, o.key, o.rsa_bits, o.subject);
  std::string ext = "basicConstraints = critical,CA:FALSE\n";
  // Key encipherment applies to RSA keys only; an EC key cannot encrypt a key for its peer.
  ext += o.key == KeyType::Rsa ? "keyUsage = critical,digitalSignature,keyEncipherment\n"
                               : "keyUsage = critical,digitalSignature\n";
  std::vector<std::string> eku;
  if (o.server_auth) eku.push_back("serverAuth");
  if (o.client_auth) eku.push_back("clientAuth");
  // With both flags off the extension is left out altogether, which means no restriction on the
  // extended usage rather than no permitted usage.
  if (!eku.empty()) ext += "extendedKeyUsage = " + join(eku, ",") + "\n";
  std::vector<std::string> san;
  for (const auto& d : o.dns) san.push_back("DNS:" + d);
  for (const auto& ip : o.ips) san.push_back("IP:" + ip);
  if (!san.empty()) ext += "subjectAltName = " + join(san, ",") + "\n";
  ext += "subjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid\n";
  // Inserted as it stands, so it must be valid OpenSSL configuration text for the ext section.
  if (!o.extra_extension.empty()) ext += o.extra_extension + "\n";
  fs::path cfg = dir_ / (name + ".cnf");
  write_file(cfg, "[req]\ndistinguished_name = dn\n[dn]\n[ext]\n" + ext);
  fs::path csr = dir_ / (name + ".csr");
  openssl({"req", "-new", "-key", out.key_pem.string(), "-subj", out.subject, "-config", cfg.string(), "-out",
           csr.string()});
  openssl({"x509", "-req", "-in", csr.string(), "-CA", issuer.cert_pem.string(), "-CAkey",
           issuer.key_pem.string(), "-set_serial", next_serial(), "-days", "30", "-extfile", cfg.string(),
           "-extensions", "ext", "-out", out.cert_pem.string()});
  finish(out);
  return out;
}

// Joins the files in the given order and adds nothing between them, so each PEM part must end with
// a newline of its own. An existing file name is reused.
fs::path Pki::concat(const std::string& file_name, const std::vector<fs::path>& parts) {
  std::string bytes;
  for (const auto& p : parts) bytes += read_file(p);
  fs::path out = dir_ / file_name;
  write_file(out, bytes);
  return out;
}

// With a key, the file holds that certificate and its key, plus the others as extra certificates.
// With a null with_key it holds certificates only, and then at least one is required. The others
// pass through a side file, name.others.pem, because openssl takes them from a single file.
fs::path Pki::make_pfx(const std::string& name, const Issued* with_key, const std::vector<const Issued*>& others,
                       const PfxOptions& o) {
  fs::path out = dir_ / (name + ".pfx");
  std::vector<std::string> args = {"pkcs12", "-export", "-out", out.string(), "-passout", "pass:" + o.password};
  std::vector<fs::path> rest;
  for (const auto* c : others) rest.push_back(c->cert_pem);
  if (with_key) {
    args.insert(args.end(), {"-in", with_key->cert_pem.string(), "-inkey", with_key->key_pem.string()});
    if (!rest.empty()) args.insert(args.end(), {"-certfile", concat(name + ".others.pem", rest).string()});
  } else {
    if (rest.empty()) throw std::runtime_error("a PKCS#12 file needs at least one certificate");
    args.insert(args.end(), {"-nokeys", "-in", concat(name + ".others.pem", rest).string()});
  }
  if (o.legacy) args.push_back("-legacy");
  // NONE for both leaves the key and the certificates unencrypted; the integrity check is a
  // separate choice, made by o.mac.
  if (!o.encrypt) args.insert(args.end(), {"-keypbe", "NONE", "-certpbe", "NONE"});
  if (!o.mac) args.push_back("-nomac");
  openssl(args);
  return out;
}

// Records the path, password and fingerprint as given, without comparing them with the file, so a
// test can also write an identity that does not match. The ordered JSON type keeps the members in
// the order they are set.
fs::path Pki::write_pfx_identity(const std::string& file_name, const fs::path& pfx, const std::string& password,
                                 const std::string& sha256) {
  nlohmann::ordered_json j;
  j["clientCertificateFile"] = pfx.string();
  j["clientCertificatePassword"] = password;
  j["clientCertificateSha256"] = sha256;
  fs::path out = dir_ / file_name;
  write_file(out, j.dump(2));
  return out;
}

// Stores only the two paths, so the PEM files must stay where they are for as long as the identity
// is used.
fs::path Pki::write_pem_identity(const std::string& file_name, const fs::path& cert_pem, const fs::path& key_pem) {
  nlohmann::ordered_json j;
  j["certificate_pem"] = cert_pem.string();
  j["private_key_pem"] = key_pem.string();
  fs::path out = dir_ / file_name;
  write_file(out, j.dump(2));
  return out;
}

}  // namespace tarvek::test::pki
