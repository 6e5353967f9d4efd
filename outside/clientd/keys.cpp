// A side's key and self-signed certificate (one PEM file, 0600), their
// fingerprint, and the pins file of a settings folder.
#include <sys/stat.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cctype>
#include <cstdio>
#include <memory>

#include "clientd/keyspriv.h"
#include "clientd/link.h"
#include "readfile.h"
#include "settings.h"

namespace {

// Keeps a side's lasting identity and the list of fingerprints it has pinned. ClKeysLoad reads the
// key and certificate, or makes and stores them when there are none, and the caller returns them
// through ClKeysFree. A certificate is known by the SHA-256 digest of its encoding in lower-case
// hex. ClPinsRead and ClPinsAdd bring pins to that same form, so plain string comparison is
// enough.
constexpr char kKeyFile[] = "identity.pem";
constexpr char kPinsFile[] = "pins";
constexpr size_t kKeyFileMax = 16384;
constexpr size_t kPinsFileMax = 1 << 20;

// Makes a C free function into a deleter type, so that the early returns below release their
// OpenSSL objects.
template <class T, void (*F)(T*)>
struct Freer {
  void operator()(T* p) const { F(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Freer<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;

// A new Ed25519 key and a certificate for it, signed by itself, valid 100 years.
bool makeKeys(PkeyPtr* key, X509Ptr* cert) {
  key->reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  cert->reset(X509_new());
  if (!*key || !*cert) return false;
  X509* c = cert->get();
  uint8_t serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return false;
  // Clearing the top bit keeps the serial positive within 16 bytes: a first byte of 0xFF becomes
  // 0x7F.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  const bool serialSet = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c));
  BN_free(bn);
  X509_NAME* name = X509_get_subject_name(c);
  // Version value 2 means X.509 v3. The start lies one day back, so a machine whose clock is up to
  // a day slow still finds the certificate valid. Signing comes last because it covers the fields
  // set before it, and it takes no digest because Ed25519 has its own hashing.
  return serialSet && X509_set_version(c, 2) && X509_gmtime_adj(X509_getm_notBefore(c), -86400) &&
         X509_gmtime_adj(X509_getm_notAfter(c), 100L * 365 * 86400) &&
         X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char*>("kestrum link"), -1, -1, 0) &&
         X509_set_issuer_name(c, name) && X509_set_pubkey(c, key->get()) && X509_sign(c, key->get(), nullptr) > 0;
}

// The key then the certificate, as PEM.
bool pemOf(EVP_PKEY* key, X509* cert, std::string* out) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || !PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) ||
      !PEM_write_bio_X509(bio.get(), cert))
    return false;
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  // data points into the BIO's own memory, so it is copied before bio is freed.
  out->assign(data, size_t(n));
  return true;
}

bool parsePem(const std::string& pem, PkeyPtr* key, X509Ptr* cert) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
  if (!bio) return false;
  // Both reads advance through the same BIO, so the key has to come first, as pemOf writes it.
  // Reading the certificate first would skip past the key.
  key->reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  cert->reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  // The halves must also belong together: a key beside another key's certificate is refused.
  return *key && *cert && X509_check_private_key(cert->get(), key->get()) == 1;
}

std::string hexOf(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s.push_back(digits[p[i] >> 4]);
    s.push_back(digits[p[i] & 15]);
  }
  return s;
}

}  // namespace

std::string ClCertFingerprint(X509* cert) {
  uint8_t md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  // A null certificate or a failed digest gives an empty string. Otherwise the 32 digest bytes
  // become 64 digits, the length ClFingerprintValid asks for.
  if (!cert || X509_digest(cert, EVP_sha256(), md, &n) != 1) return {};
  return hexOf(md, n);
}

int ClKeysLoad(const std::string& dir, ClKeys** keys, std::string* why) {
  *keys = nullptr;
  const std::string path = dir + "/" + kKeyFile;
  std::string pem;
  if (!HostReadSettingsFile(dir, kKeyFile, kKeyFileMax, &pem, why)) return kClKeyFiles;
  PkeyPtr key;
  X509Ptr cert;
  if (pem.empty()) {
    // The new pair is handed out only once it is stored; otherwise the next start would make
    // another key and the fingerprint would change.
    if (!makeKeys(&key, &cert) || !pemOf(key.get(), cert.get(), &pem)) {
      *why = "cannot make a key";
      return kClKeyFiles;
    }
    if (StoreWriteFile(dir, kKeyFile, pem.data(), pem.size(), 0600) != 0) {
      *why = std::string(kKeyFile) + ": cannot write it";
      return kClKeyFiles;
    }
  } else {
    struct stat st;
    // Any permission bit for group or others refuses the file: 0640 & 077 leaves 040, while 0600
    // leaves 0.
    if (stat(path.c_str(), &st) != 0 || (st.st_mode & 077) != 0) {
      *why = std::string(kKeyFile) + ": group or others may read it";
      return kClKeyFiles;
    }
    if (!parsePem(pem, &key, &cert)) {
      *why = std::string(kKeyFile) + ": not a key and its certificate";
      return kClKeyFiles;
    }
  }
  // The text holds the private key in the clear, and freeing the string would not erase it.
  OPENSSL_cleanse(pem.data(), pem.size());
  *keys = new ClKeys{key.release(), cert.release()};
  return 0;
}

// Frees what ClKeysLoad released from its smart pointers, so it is called once for each loaded
// set; null is accepted.
void ClKeysFree(ClKeys* keys) {
  if (!keys) return;
  EVP_PKEY_free(keys->key);
  X509_free(keys->cert);
  delete keys;
}

std::string ClKeysFingerprint(const ClKeys* keys) { return keys ? ClCertFingerprint(keys->cert) : std::string(); }

bool ClFingerprintValid(const std::string& fp, std::string* norm) {
  if (fp.size() != 64) return false;
  std::string s;
  for (char c : fp) {
    // The cast matters because isxdigit is undefined for negative values, which a char above 127
    // can have.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    s.push_back(char(std::tolower(static_cast<unsigned char>(c))));
  }
  // norm is written only on success and may be null when just the check is wanted.
  if (norm) *norm = s;
  return true;
}

int ClPinsRead(const std::string& dir, std::vector<std::string>* pins, std::string* why) {
  pins->clear();
  std::string text;
  if (!HostReadSettingsFile(dir, kPinsFile, kPinsFileMax, &text, why)) return kClKeyFiles;
  size_t at = 0;
  for (int line = 1; at < text.size(); ++line) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string s = text.substr(at, end - at);
    at = end + 1;
    while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.erase(0, 1);
    // Skipped lines still count, so the number in an error matches the file as an editor shows it.
    if (s.empty() || s[0] == '#') continue;
    std::string fp;
    if (!ClFingerprintValid(s, &fp)) {
      *why = std::string(kPinsFile) + ": line " + std::to_string(line) + " is not a fingerprint";
      // One bad line empties the whole list, so a caller does not go on with part of it.
      pins->clear();
      return kClKeyFiles;
    }
    pins->push_back(fp);
  }
  return 0;
}

int ClPinsAdd(const std::string& dir, const std::string& fp, std::string* why) {
  std::string norm;
  if (!ClFingerprintValid(fp, &norm)) {
    *why = "not a fingerprint: 64 hex digits are needed";
    return kClBadParam;
  }
  std::vector<std::string> pins;
  // A pins file that cannot be read or parsed ends the call here, before the write below could
  // replace it.
  if (const int r = ClPinsRead(dir, &pins, why); r != 0) return r;
  std::string text;
  bool known = false;
  for (const std::string& p : pins) {
    known = known || p == norm;
    text += p + "\n";
  }
  // Adding a known pin succeeds and leaves the file untouched.
  if (known) return 0;
  text += norm + "\n";
  // The file is written anew from the parsed pins, one per line in lower case, with the new one
  // last.
  if (StoreWriteFile(dir, kPinsFile, text.data(), text.size(), 0600) != 0) {
    *why = std::string(kPinsFile) + ": cannot write it";
    return kClKeyFiles;
  }
  return 0;
}
