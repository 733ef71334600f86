#pragma once

// Certificates and keys made when the tests run (nothing secret is committed): roots,
// intermediates and leaf certificates, written as PEM files into a 0700 folder.

#include <map>
#include <string>

typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

namespace velmora_test {

// What a certificate holds besides its key, name and issuer.
struct CertificateOptions {
  std::string altNames;             // subjectAltName, e.g. "IP:127.0.0.1,DNS:localhost"; empty: none
  long notBeforeSeconds = -3600;    // validity, in seconds from now
  long notAfterSeconds = 2 * 86400;
};

class TestPki {
 public:
  enum class Kind { Root, Intermediate, CodeSigning, ServerAuth };

  struct Identity {
    std::string commonName;
    std::string keyPath;
    std::string certPath;
    std::string chainPath;  // intermediate to include when signing; empty: none
  };

  // The folder is made (0700) when missing.
  explicit TestPki(const std::string& folder);
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  // A P-256 key and a certificate (by default valid from an hour ago for two days); issuer
  // empty: self-signed.
  void Add(const std::string& name, const std::string& commonName, Kind kind,
           const std::string& issuer, const CertificateOptions& options = CertificateOptions());

  const Identity& Get(const std::string& name) const { return identities_.at(name); }
  // Lower-case hex SHA-256 of the certificate.
  std::string Sha256(const std::string& name) const;

 private:
  std::string folder_;
  std::map<std::string, EVP_PKEY*> keys_;
  std::map<std::string, X509*> certs_;
  std::map<std::string, Identity> identities_;
  std::map<std::string, bool> isRoot_;
};

// The TLS identities of the tests that talk to servers on 127.0.0.1, made once per test process
// under the temporary root: "ca" (trusted through the platform setting caFile), "server"
// (IP:127.0.0.1, DNS:localhost), "expired" (the same names, ended a day ago), "wrongHost"
// (DNS:wrong.example only), all three issued by "ca"; and "foreign" (the good names) issued by
// "foreignCa", which no test trusts.
const TestPki& TlsPki();

// The code-signing identities of the tests that install signed programs, made once per test
// process under the temporary root: "root" (to pin through the publisherCertificate setting),
// "publisher" (the maker's name, issued by "root") and "stranger" (another name, issued by "root").
const TestPki& PublisherPki();

// Signs the path with the signature tool as the identity (its chain included); false with the
// tool's output in *output when it fails.
bool SignWithTool(const std::string& toolPath, const TestPki::Identity& identity,
                  const std::string& path, std::string* output = nullptr);

}  // namespace velmora_test
