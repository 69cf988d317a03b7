// A test PKI made at test time with the openssl CLI: no key is ever committed.
//
//   tarvek::test::TempDir dir;
//   tarvek::test::pki::Pki pki(dir.path());          // root -> intermediate -> two leaves
//   pki.server()    leaf for "localhost" and 127.0.0.1 (serverAuth)
//   pki.client()    the site's leaf (clientAuth), pki.client_chain_pem() = leaf + intermediate
//   pki.client_pfx() / pki.client_identity_json()     PKCS#12 and identity.json (Pfx form)
//
// Every maker writes into the folder given to the constructor and throws std::runtime_error
// with openssl's output when openssl fails. Link with the target tarvek-test-pki.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tarvek::test::pki {

enum class KeyType { Rsa, Ec };

// One certificate and its key, as files.
struct Issued {
  std::string name;                          // file stem inside the folder
  std::filesystem::path cert_pem;            // the certificate alone
  std::filesystem::path cert_der;
  std::filesystem::path key_pem;             // PKCS#8 "PRIVATE KEY"
  std::filesystem::path key_traditional_pem; // "RSA PRIVATE KEY" (PKCS#1) or "EC PRIVATE KEY" (SEC1)
  std::string sha256;                        // lowercase hex SHA-256 of the DER (the pin)
  std::string subject;                       // as given to openssl, e.g. "/CN=localhost"
};

struct LeafOptions {
  KeyType key = KeyType::Ec;
  std::string subject;                 // default "/CN=<name>"
  std::vector<std::string> dns;        // subjectAltName DNS entries
  std::vector<std::string> ips;        // subjectAltName IP entries
  bool server_auth = true;
  bool client_auth = true;
  int rsa_bits = 2048;
  std::string extra_extension;         // one more line for the extension section (e.g. a filler)
};

struct PfxOptions {
  std::string password;
  bool legacy = false;        // RC2/3DES as older tools write them (needs OpenSSL's legacy provider)
  bool encrypt = true;        // false: certificates and key stored without encryption
  bool mac = true;
};

class Pki {
 public:
  // Makes root "Tarvek Test Root" -> intermediate "Tarvek Test Intermediate" -> server leaf
  // (localhost, 127.0.0.1) and client leaf "site-test", all with keys of the given type.
  explicit Pki(std::filesystem::path dir, KeyType key = KeyType::Ec);

  const std::filesystem::path& dir() const { return dir_; }
  const Issued& root() const { return root_; }
  const Issued& intermediate() const { return intermediate_; }
  const Issued& server() const { return server_; }
  const Issued& client() const { return client_; }

  std::filesystem::path server_chain_pem() const { return dir_ / "server-chain.pem"; }  // leaf, intermediate
  std::filesystem::path client_chain_pem() const { return dir_ / "client-chain.pem"; }  // leaf, intermediate
  std::filesystem::path client_pfx() const { return dir_ / "client.pfx"; }              // password "test-password"
  std::filesystem::path client_identity_json() const { return dir_ / "client-identity.json"; }  // Pfx form
  std::filesystem::path client_pem_identity_json() const { return dir_ / "client-pem-identity.json"; }
  static constexpr const char* CLIENT_PFX_PASSWORD = "test-password";

  // Makers. Names are file stems and must be unique within the folder.
  Issued make_root(const std::string& name, KeyType key = KeyType::Ec, const std::string& subject = "");
  Issued make_ca(const std::string& name, const Issued& issuer, KeyType key = KeyType::Ec,
                 const std::string& subject = "");
  Issued make_leaf(const std::string& name, const Issued& issuer, const LeafOptions& options = {});

  // A PKCS#12 file holding `with_key`'s certificate and key (unless nullptr: no key), then the
  // `others` in order.
  std::filesystem::path make_pfx(const std::string& name, const Issued* with_key,
                                 const std::vector<const Issued*>& others, const PfxOptions& options = {});
  // The files' bytes one after the other.
  std::filesystem::path concat(const std::string& file_name, const std::vector<std::filesystem::path>& parts);

  // identity.json in the Pfx form ("clientCertificateFile", "clientCertificatePassword",
  // "clientCertificateSha256") and in the Pem form ("certificate_pem", "private_key_pem").
  std::filesystem::path write_pfx_identity(const std::string& file_name, const std::filesystem::path& pfx,
                                           const std::string& password, const std::string& sha256);
  std::filesystem::path write_pem_identity(const std::string& file_name, const std::filesystem::path& cert_pem,
                                           const std::filesystem::path& key_pem);

  // Runs /usr/bin/openssl; returns its standard output, throws with its standard error.
  static std::string openssl(const std::vector<std::string>& args);

 private:
  Issued make_key(const std::string& name, KeyType key, int rsa_bits, const std::string& subject);
  void finish(Issued& issued);
  std::string next_serial();

  std::filesystem::path dir_;
  std::filesystem::path config_;
  unsigned serial_base_ = 0;
  unsigned serial_count_ = 0;
  Issued root_, intermediate_, server_, client_;
};

}  // namespace tarvek::test::pki
