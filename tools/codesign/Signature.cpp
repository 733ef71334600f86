/*
 * Signs a program file with a detached CMS signature kept beside it, and verifies such a signature
 * against one pinned certificate. CodeFiles::Open comes first: it finds the executable, either a
 * plain file or the one named in a bundle's Info.plist, and holds descriptors for it and its
 * signature. VerifyCode and SignCode then work on those descriptors. Verification checks the
 * file's bytes before the certificate chain and fills in the facts a requirement is tested
 * against. OpenSSL objects are held in owning pointers, and its error queue is emptied so that old
 * errors do not show up in later messages.
 */
#include "Signature.h"

// pem.h first: cms.h declares its PEM functions only when pem.h came before it.
#include <openssl/pem.h>

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/PropertyList.h"
#include "platform/UniqueFd.h"

namespace codesign {

namespace {

// Caps what is held in memory before parsing. It also keeps the size within int, to which
// ParseSignature casts it.
constexpr size_t kMaxSignatureSize = 4 * 1024 * 1024;
constexpr size_t kMaxInfoPlistSize = 1024 * 1024;

const char kNotSigned[] = "code object is not signed at all";
const char kInvalid[] = "invalid signature (code or signature have been modified)";
const char kBadBundle[] = "bundle format unrecognized, invalid, or unsuitable";
const char kMissingResource[] = "a sealed resource is missing or invalid";
const char kUntrusted[] = "does not satisfy its designated Requirement";

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct CmsFree {
  void operator()(CMS_ContentInfo* cms) const { CMS_ContentInfo_free(cms); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
// Frees the certificates along with the stack, so it suits only stacks that hold their own
// references, such as those from the get1 functions.
struct X509StackFree {
  void operator()(STACK_OF(X509) * certs) const { sk_X509_pop_free(certs, X509_free); }
};
// CMS_get0_signers hands out a stack of borrowed certificates: only the stack is freed.
struct BorrowedStackFree {
  void operator()(STACK_OF(X509) * certs) const { sk_X509_free(certs); }
};
struct StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* ctx) const { X509_STORE_CTX_free(ctx); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

using BioPtr = std::unique_ptr<BIO, BioFree>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, CmsFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackFree>;
using BorrowedStackPtr = std::unique_ptr<STACK_OF(X509), BorrowedStackFree>;
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, StoreCtxFree>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// The last OpenSSL error as one line; the error queue is emptied.
std::string OpenSslError() {
  // ERR_get_error takes the oldest entry in the queue, usually the one nearest the cause; the
  // others are dropped below. An empty queue gives an empty text.
  unsigned long code = ERR_get_error();
  std::string text;
  if (code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text = buffer;
  }
  ERR_clear_error();
  return text;
}

// Returns false both for a read error and for too much data, and out may then hold a part. Exactly
// limit bytes pass: with a limit of 10 and 8 bytes held, 2 more are accepted and 3 are not.
bool ReadLimited(int fd, size_t limit, std::string* out) {
  out->clear();
  char buffer[16384];
  while (true) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (out->size() + static_cast<size_t>(n) > limit) return false;
    out->append(buffer, static_cast<size_t>(n));
  }
}

// A regular file opened without following a link; -1 with errno otherwise.
int OpenRegularAt(int folderFd, const char* name) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; fstat then turns the FIFO
  // away.
  int fd = openat(folderFd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    // Set after close, which may change errno. CodeFiles::Open reads ENOENT as "no signature", so
    // a wrong file type must carry another value.
    errno = EINVAL;
    return -1;
  }
  return fd;
}

int OpenFolderAt(int folderFd, const char* name) {
  return openat(folderFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

using Fd = platform::UniqueFd;

// For a name taken from Info.plist: a slash or ".." could lead out of the MacOS folder, and a zero
// byte would cut the name short in c_str().
bool IsPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Names are printed one per line: a line break in a certificate must not make up another line.
std::string Printable(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    const unsigned char byte = static_cast<unsigned char>(c);
    // Bytes from 0x80 up are kept, so UTF-8 names come through unchanged.
    if (byte < 0x20 || byte == 0x7f) c = '?';
  }
  return out;
}

std::string NameOf(X509* cert) {
  X509_NAME* subject = X509_get_subject_name(cert);
  // The -1 starts the search at the beginning, so the first common name counts when there are
  // several.
  const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (index >= 0) {
    ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, value);
    if (length >= 0) {
      std::string name(reinterpret_cast<char*>(utf8), static_cast<size_t>(length));
      OPENSSL_free(utf8);
      return Printable(name);
    }
  }
  // No common name: the whole subject, in the usual one-line form.
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_NAME_print_ex(bio.get(), subject, 0, XN_FLAG_RFC2253) < 0) return "?";
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return Printable(std::string(data, size > 0 ? static_cast<size_t>(size) : 0));
}

std::string Sha256Hex(X509* cert) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // A failure gives an empty text, which cannot equal a parsed digest, since those have 64 digits.
  if (X509_digest(cert, EVP_sha256(), digest, &length) != 1) return std::string();
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first, so the byte 0x3f becomes "3f".
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

X509Ptr LoadCertificate(const std::string& path) {
  BioPtr bio(BIO_new_file(path.c_str(), "rb"));
  if (!bio) return nullptr;
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) {
    ERR_clear_error();
    // The PEM attempt has consumed the file, so it is rewound before being read as DER. A PEM file
    // yields its first certificate only.
    BIO_reset(bio.get());
    cert.reset(d2i_X509_bio(bio.get(), nullptr));
  }
  ERR_clear_error();
  return cert;
}

CmsPtr ParseSignature(const std::string& bytes) {
  BioPtr der(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  CmsPtr cms(der ? d2i_CMS_bio(der.get(), nullptr) : nullptr);
  if (!cms) {
    ERR_clear_error();
    // A fresh BIO is needed because the DER attempt may have consumed part of the first one.
    BioPtr pem(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    if (pem) cms.reset(PEM_read_bio_CMS(pem.get(), nullptr, nullptr, nullptr));
  }
  ERR_clear_error();
  return cms;
}

// A code-signing certificate: when it states its uses they include signing code and signatures.
bool FitForCodeSigning(X509* leaf) {
  // A certificate without the extended key usage extension is turned down. One without the plain
  // key usage extension passes the last test, because X509_get_key_usage then returns all bits
  // set.
  if ((X509_get_extension_flags(leaf) & EXFLAG_XKUSAGE) == 0) return false;
  if ((X509_get_extended_key_usage(leaf) & XKU_CODE_SIGN) == 0) return false;
  return (X509_get_key_usage(leaf) & KU_DIGITAL_SIGNATURE) != 0;
}

// Stands in for OpenSSL's default callback, which would ask on the terminal. An encrypted key
// therefore fails to load instead of stopping for input.
int NoPassword(char*, int, int, void*) { return 0; }

}  // namespace

CodeFiles::~CodeFiles() {
  if (executableFd_ >= 0) close(executableFd_);
  if (signatureFd_ >= 0) close(signatureFd_);
}

// Succeeds even without a signature: signatureFd_ is then negative, which VerifyCode reports as
// not signed and SignCode does not mind.
bool CodeFiles::Open(const std::string& path, std::string* reason) {
  Fd top(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (top.get() < 0) {
    *reason = errno == ELOOP ? "is a symbolic link; only the file itself can be checked"
                             : std::strerror(errno);
    return false;
  }
  struct stat info;
  // Asked of the open descriptor, so the type belongs to the same object that is read later, even
  // if the path is renamed meanwhile.
  if (fstat(top.get(), &info) != 0) {
    *reason = std::strerror(errno);
    return false;
  }
  std::string signatureName;
  Fd folder(-1);  // holds the signature; AT_FDCWD for a plain file
  if (S_ISREG(info.st_mode)) {
    executablePath_ = path;
    executableFd_ = top.Release();
    signatureName = path + ".p7s";
  } else if (S_ISDIR(info.st_mode)) {
    // Each part is opened relative to the descriptor of the folder before it, and none may be a
    // symbolic link. A failed step passes -1 on, so one test below covers them all.
    Fd contents(OpenFolderAt(top.get(), "Contents"));
    Fd plist(contents.get() < 0 ? -1 : OpenRegularAt(contents.get(), "Info.plist"));
    std::string text;
    platform::PlistValue root;
    std::string executable;
    if (plist.get() < 0 || !ReadLimited(plist.get(), kMaxInfoPlistSize, &text) ||
        !platform::ParsePropertyList(text, &root, nullptr) ||
        !root.GetString("CFBundleExecutable", &executable) || !IsPlainName(executable)) {
      *reason = kBadBundle;
      return false;
    }
    folder.Reset(OpenFolderAt(contents.get(), "MacOS"));
    const int executableFd =
        folder.get() < 0 ? -1 : OpenRegularAt(folder.get(), executable.c_str());
    if (executableFd < 0) {
      *reason = kMissingResource;
      return false;
    }
    // Trailing slashes go, but a lone "/" stays. "Demo.app/" with the executable "demo" gives
    // "Demo.app/Contents/MacOS/demo", with "demo.p7s" next to it.
    std::string base = path;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    executablePath_ = base + "/Contents/MacOS/" + executable;
    executableFd_ = executableFd;
    signatureName = executable + ".p7s";
  } else {
    *reason = kNotSigned;
    return false;
  }
  // A plain file's signature name still contains the caller's path, so it is resolved from the
  // working directory; a bundle's is a bare name inside the MacOS folder.
  signatureFd_ = OpenRegularAt(folder.get() < 0 ? AT_FDCWD : folder.get(), signatureName.c_str());
  if (signatureFd_ < 0 && errno != ENOENT) {
    *reason = std::string("the signature cannot be opened: ") + std::strerror(errno);
    return false;
  }
  return true;
}

// Works in stages, each returning with its own reason. The leaf's name and digest are filled in
// even when the chain is not trusted, while chainNames and anchoredAtPin are set only on full
// success.
Verification VerifyCode(const CodeFiles& code, const std::string& anchorPath) {
  Verification result;
  if (code.signatureFd() < 0) {
    result.reason = kNotSigned;
    return result;
  }
  std::string bytes;
  if (!ReadLimited(code.signatureFd(), kMaxSignatureSize, &bytes)) {
    result.reason = kInvalid;
    result.detail = "the signature cannot be read or is too large";
    return result;
  }
  CmsPtr cms = ParseSignature(bytes);
  // Exactly one signer is required because the code below judges a single leaf; with two it would
  // be unclear whose certificate counts.
  if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed ||
      CMS_is_detached(cms.get()) != 1 ||
      sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(cms.get())) != 1) {
    result.reason = kInvalid;
    result.detail = "the signature is not one detached CMS signature";
    return result;
  }

  // The bytes first: the signer's certificate is judged only once it is known to have signed
  // exactly this file.
  if (lseek(code.executableFd(), 0, SEEK_SET) != 0) {
    result.reason = kInvalid;
    result.detail = std::strerror(errno);
    return result;
  }
  // BIO_NOCLOSE leaves the descriptor open; CodeFiles owns it and closes it.
  BioPtr content(BIO_new_fd(code.executableFd(), BIO_NOCLOSE));
  // No extra certificates are passed, so the signer's must be inside the signature. The first flag
  // leaves the chain to the code below; CMS_BINARY prevents line-end conversion, which would
  // change the digest.
  if (!content || CMS_verify(cms.get(), nullptr, nullptr, content.get(), nullptr,
                             CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) != 1) {
    result.reason = kInvalid;
    result.detail = OpenSslError();
    return result;
  }
  // CMS_get0_signers gives a result only after CMS_verify has succeeded, so this cannot move up.
  BorrowedStackPtr signers(CMS_get0_signers(cms.get()));
  X509* leaf =
      signers && sk_X509_num(signers.get()) == 1 ? sk_X509_value(signers.get(), 0) : nullptr;
  if (leaf == nullptr) {
    result.reason = kInvalid;
    result.detail = "no signing certificate";
    return result;
  }

  X509Ptr anchor = LoadCertificate(anchorPath);
  if (!anchor) {
    result.reason = "the pinned publisher certificate cannot be read";
    result.detail = anchorPath;
    return result;
  }
  // Certificates carried in the signature only help to build the path; the store holds the pinned
  // one alone.
  X509StackPtr untrusted(CMS_get1_certs(cms.get()));
  StorePtr store(X509_STORE_new());
  StoreCtxPtr context(X509_STORE_CTX_new());
  bool chained = false;
  if (store && context && X509_STORE_add_cert(store.get(), anchor.get()) == 1 &&
      X509_STORE_CTX_init(context.get(), store.get(), leaf, untrusted.get()) == 1) {
    // The pinned certificate is the anchor even when it is not self-signed.
    X509_STORE_CTX_set_flags(context.get(), X509_V_FLAG_PARTIAL_CHAIN);
    chained = X509_verify_cert(context.get()) == 1;
    if (!chained)
      result.detail = X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.get()));
  }
  X509StackPtr chain(chained ? X509_STORE_CTX_get1_chain(context.get()) : nullptr);
  const int length = chain ? sk_X509_num(chain.get()) : 0;
  // The chain runs from the leaf upwards, so with leaf and issuer the length is 2 and index 1 must
  // be the pinned certificate.
  if (length > 0 && X509_cmp(sk_X509_value(chain.get(), length - 1), anchor.get()) != 0) {
    chained = false;
    result.detail = "the chain does not end in the pinned certificate";
  }
  // No purpose was set on the context, so X509_verify_cert has not demanded code signing; that is
  // tested here.
  if (chained && !FitForCodeSigning(leaf)) {
    chained = false;
    result.detail = "the signing certificate is not meant for signing code";
  }
  result.facts.leafName = NameOf(leaf);
  result.facts.leafDigest = Sha256Hex(leaf);
  ERR_clear_error();
  if (!chained || length == 0) {
    result.outcome = Outcome::Untrusted;
    result.reason = kUntrusted;
    if (result.detail.empty()) result.detail = "the certificate chain cannot be verified";
    return result;
  }
  for (int i = 0; i < length; ++i)
    result.chainNames.push_back(NameOf(sk_X509_value(chain.get(), i)));
  result.facts.anchoredAtPin = true;
  result.outcome = Outcome::Valid;
  return result;
}

// Reads and checks the key, certificate and chain before signing, and touches the signature's path
// only in the final rename, so a failure leaves an earlier signature as it was.
bool SignCode(const CodeFiles& code, const std::string& keyPath, const std::string& certPath,
              const std::string& chainPath, std::string* error) {
  BioPtr keyFile(BIO_new_file(keyPath.c_str(), "rb"));
  KeyPtr key(keyFile ? PEM_read_bio_PrivateKey(keyFile.get(), nullptr, NoPassword, nullptr)
                     : nullptr);
  if (!key) {
    *error = "cannot read the private key " + keyPath;
    ERR_clear_error();
    return false;
  }
  X509Ptr cert = LoadCertificate(certPath);
  if (!cert) {
    *error = "cannot read the certificate " + certPath;
    return false;
  }
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    *error = "the private key does not belong to the certificate";
    ERR_clear_error();
    return false;
  }
  X509StackPtr chain(sk_X509_new_null());
  if (!chain) {
    *error = "out of memory";
    return false;
  }
  if (!chainPath.empty()) {
    BioPtr chainFile(BIO_new_file(chainPath.c_str(), "rb"));
    while (chainFile) {
      X509* next = PEM_read_bio_X509(chainFile.get(), nullptr, nullptr, nullptr);
      if (next == nullptr) break;
      // The stack takes ownership only when the push succeeds; otherwise the certificate must be
      // freed here.
      if (sk_X509_push(chain.get(), next) <= 0) {
        X509_free(next);
        break;
      }
    }
    // Reaching the end of the file also queues an error in OpenSSL, so it is cleared after a
    // normal read too.
    ERR_clear_error();
    if (sk_X509_num(chain.get()) == 0) {
      *error = "no certificate in the chain file " + chainPath;
      return false;
    }
  }

  if (lseek(code.executableFd(), 0, SEEK_SET) != 0) {
    *error = std::strerror(errno);
    return false;
  }
  BioPtr content(BIO_new_fd(code.executableFd(), BIO_NOCLOSE));
  // Both flags must agree with VerifyCode, which accepts only detached signatures and hashes the
  // raw bytes. The signing certificate is embedded by default, and verification needs it there.
  CmsPtr cms(content ? CMS_sign(cert.get(), key.get(), chain.get(), content.get(),
                                CMS_DETACHED | CMS_BINARY)
                     : nullptr);
  if (!cms) {
    *error = "signing failed: " + OpenSslError();
    return false;
  }

  const std::string target = code.signaturePath();
  // The temporary file lies in the target's folder, so rename stays on one file system and
  // replaces the old signature in a single step. mkostemp writes the chosen name into this string.
  std::string temp = target + ".XXXXXX";
  int fd = mkostemp(&temp[0], O_CLOEXEC);
  if (fd < 0) {
    *error = target + ": " + std::strerror(errno);
    return false;
  }
  bool written = false;
  {
    BioPtr out(BIO_new_fd(fd, BIO_NOCLOSE));
    // mkostemp creates the file with mode 0600, so it is opened up for other users to read. The
    // fsync comes before the rename so that a crash does not leave the final name on unwritten
    // data.
    written = out && fchmod(fd, 0644) == 0 && i2d_CMS_bio(out.get(), cms.get()) == 1 &&
              BIO_flush(out.get()) == 1 && fsync(fd) == 0;
  }
  // Kept before close, which may overwrite the errno of the failed write. A failing close also
  // counts as a failed write, since it can report a delayed error.
  const int savedErrno = errno;
  if (close(fd) != 0) written = false;
  if (!written || rename(temp.c_str(), target.c_str()) != 0) {
    *error = target + ": " + (written ? std::strerror(errno) : std::strerror(savedErrno));
    unlink(temp.c_str());
    ERR_clear_error();
    return false;
  }
  return true;
}

}  // namespace codesign
