/*
 * Builds test certificate hierarchies with OpenSSL and signs files by running a tool with their
 * keys. Add creates a key and certificate, keeps both in memory under a short name so that later
 * certificates can be issued from them, and writes PEM files whose paths go into an Identity. An
 * issuer must therefore be added before anything it signs. TlsPki and PublisherPki each build a
 * fixed set on first use below TempRoot(), which must be set by then; SignWithTool hands an
 * Identity's paths to the tool.
 */
#include "TestPki.h"

// pem.h first: cms.h declares its PEM functions only when pem.h came before it.
#include <openssl/pem.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <stdexcept>
#include <vector>

#include "TestHelpers.h"

namespace velmora_test {

namespace {

// The context carries both certificates because values such as "hash" and "keyid:always" are
// computed from them: the first from the subject's public key, the second from the issuer's key
// identifier. The key must be set before this is called.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (extension == nullptr) throw std::runtime_error(std::string("bad extension ") + value);
  // X509_add_ext stores a copy, so the extension made here is still ours to free.
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

}  // namespace

TestPki::TestPki(const std::string& folder) : folder_(folder) {
  MakeFolders(folder_);
  // MakeFolders creates folders with mode 0755; private keys are written here, so only the owner
  // may enter.
  chmod(folder_.c_str(), 0700);
}

TestPki::~TestPki() {
  for (auto& entry : keys_) EVP_PKEY_free(entry.second);
  for (auto& entry : certs_) X509_free(entry.second);
}

void TestPki::Add(const std::string& name, const std::string& commonName, Kind kind,
                  const std::string& issuerName, const CertificateOptions& options) {
  // Shared by all TestPki objects and raised before use: the first certificate gets 1001, and no
  // two in the process get the same number.
  static long serial = 1000;
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) throw std::runtime_error("no key");
  X509* cert = X509_new();
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), ++serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), options.notBeforeSeconds);
  X509_gmtime_adj(X509_getm_notAfter(cert), options.notAfterSeconds);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  // With no issuer name the certificate signs itself with its own key; an unknown name makes at()
  // throw.
  X509* issuer = issuerName.empty() ? cert : certs_.at(issuerName);
  EVP_PKEY* issuerKey = issuerName.empty() ? key : keys_.at(issuerName);
  X509_set_issuer_name(cert, X509_get_subject_name(issuer));
  // The subject key identifier comes first: a self-signed certificate is its own issuer, and the
  // authority identifier is taken from it.
  AddExtension(cert, issuer, NID_subject_key_identifier, "hash");
  AddExtension(cert, issuer, NID_authority_key_identifier, "keyid:always");
  if (kind == Kind::Root || kind == Kind::Intermediate) {
    AddExtension(cert, issuer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(cert, issuer, NID_basic_constraints, "CA:FALSE");
    AddExtension(cert, issuer, NID_key_usage, "critical,digitalSignature");
    AddExtension(cert, issuer, NID_ext_key_usage,
                 kind == Kind::CodeSigning ? "codeSigning" : "serverAuth");
  }
  if (!options.altNames.empty())
    AddExtension(cert, issuer, NID_subject_alt_name, options.altNames.c_str());
  if (X509_sign(cert, issuerKey, EVP_sha256()) <= 0) throw std::runtime_error("cannot sign");
  // The maps own the key and certificate from here on, and the destructor frees them.
  keys_[name] = key;
  certs_[name] = cert;

  Identity identity;
  identity.commonName = commonName;
  identity.keyPath = folder_ + "/" + name + ".key";
  identity.certPath = folder_ + "/" + name + ".pem";
  BIO* out = BIO_new_file(identity.keyPath.c_str(), "wb");
  PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
  BIO_free(out);
  chmod(identity.keyPath.c_str(), 0600);
  out = BIO_new_file(identity.certPath.c_str(), "wb");
  PEM_write_bio_X509(out, cert);
  BIO_free(out);
  // The chain to ship with a signature: the issuing intermediate, when the issuer is no root.
  if (!issuerName.empty() && !isRoot_.at(issuerName))
    identity.chainPath = identities_.at(issuerName).certPath;
  // Remembered for certificates issued later: one issued by a root gets an empty chainPath, one
  // issued by an intermediate gets that intermediate's PEM file.
  isRoot_[name] = kind == Kind::Root;
  identities_[name] = identity;
}

std::string TestPki::Sha256(const std::string& name) const {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  X509_digest(certs_.at(name), EVP_sha256(), digest, &length);
  std::string hex;
  char pair[3];
  for (unsigned int i = 0; i < length; ++i) {
    // Two digits per byte keep leading zeros, so 0x0a becomes "0a" and the 32-byte digest 64
    // lowercase characters.
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

const TestPki& TlsPki() {
  static const TestPki* pki = [] {
    auto* made = new TestPki(TempRoot() + "/tls-pki");  // kept until the process ends
    CertificateOptions good;
    good.altNames = "IP:127.0.0.1,DNS:localhost";
    CertificateOptions expired = good;
    // Valid from ten days ago until one day ago, with the same names as the good certificate, so
    // only the dates are wrong.
    expired.notBeforeSeconds = -10 * 86400;
    expired.notAfterSeconds = -86400;
    CertificateOptions otherHost;
    otherHost.altNames = "DNS:wrong.example";
    made->Add("ca", "Velmora Test CA", TestPki::Kind::Root, "");
    made->Add("foreignCa", "Foreign Test CA", TestPki::Kind::Root, "");
    made->Add("server", "127.0.0.1", TestPki::Kind::ServerAuth, "ca", good);
    made->Add("expired", "127.0.0.1", TestPki::Kind::ServerAuth, "ca", expired);
    made->Add("foreign", "127.0.0.1", TestPki::Kind::ServerAuth, "foreignCa", good);
    made->Add("wrongHost", "wrong.example", TestPki::Kind::ServerAuth, "ca", otherHost);
    return made;
  }();
  return *pki;
}

// Both signing certificates come from the same root, so a check of the chain alone cannot tell
// them apart; the subject name or fingerprint can.
const TestPki& PublisherPki() {
  static const TestPki* pki = [] {
    auto* made = new TestPki(TempRoot() + "/publisher-pki");  // kept until the process ends
    made->Add("root", "Velmora Test Signing Root", TestPki::Kind::Root, "");
    made->Add("publisher", "Zorvo Systems Incorporated", TestPki::Kind::CodeSigning, "root");
    made->Add("stranger", "Someone Else Limited", TestPki::Kind::CodeSigning, "root");
    return made;
  }();
  return *pki;
}

bool SignWithTool(const std::string& toolPath, const TestPki::Identity& identity,
                  const std::string& path, std::string* output) {
  std::vector<std::string> arguments = {"--sign", identity.keyPath, "--cert", identity.certPath};
  if (!identity.chainPath.empty()) {
    arguments.push_back("--chain");
    arguments.push_back(identity.chainPath);
  }
  arguments.push_back("--");
  arguments.push_back(path);
  const ProgramRun run = RunProgram(toolPath, arguments);
  if (output != nullptr) *output = run.output;
  return run.exited && run.status == 0;
}

}  // namespace velmora_test
