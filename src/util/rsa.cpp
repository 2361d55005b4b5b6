/*
 * Decrypts RSA ciphertexts with a PKCS#8 key held as PEM text. The process-wide call goes to one
 * key object created on first use, which loads its file on the first decryption, looks the
 * ciphertext up among remembered results and runs the OpenSSL work only on a miss. The path has to
 * be set before that first use, because the object takes its own copy when it is created.
 */
#include "util/rsa.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/err.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "util/format.h"

namespace tidemark::util {
namespace {

// Takes the oldest queued error, which belongs to the current call because RsaDecryptWithPem
// empties the queue on entry. The rest are dropped so that they cannot surface in later OpenSSL
// work on this thread.
std::string openSslReason() {
  unsigned long code = ERR_get_error();
  std::string reason = code ? ERR_reason_error_string(code) ? ERR_reason_error_string(code) : "unknown" : "unknown";
  ERR_clear_error();
  return reason;
}

// With these deleters, unique_ptr releases the OpenSSL objects on each early return.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct P8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};

}  // namespace

Result<std::string> RsaDecryptWithPem(std::string_view pemText, std::string_view ciphertext) {
  ERR_clear_error();
  if (pemText.empty()) return Error("private key error");
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pemText.data(), static_cast<int>(pemText.size())));
  if (!bio) return Error("private key error");
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // The first PEM block of any type, as the key file is read.
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return Error("private key error");
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  // The d2i call advances the pointer it is given, so it gets a copy and `data` keeps the address
  // to free.
  const unsigned char* p = data;
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len));
  OPENSSL_free(data);
  if (!p8) return Errorf("x509: failed to parse private key: %s", openSslReason());
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKCS82PKEY(p8.get()));
  if (!key) return Errorf("x509: failed to parse private key: %s", openSslReason());
  // PKCS#8 can also wrap other key types, such as EC, so the type is checked before RSA padding is
  // set.
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return Error("private key error");

  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0) {
    ERR_clear_error();
    return Error("crypto/rsa: decryption error");
  }
  // Newer OpenSSL releases answer bad padding with random bytes instead of an error; a wrong
  // key must be reported, not turned into a garbage credential. Older releases lack the knob.
  if (EVP_PKEY_CTX_ctrl_str(ctx.get(), "rsa_pkcs1_implicit_rejection", "0") <= 0) ERR_clear_error();
  const size_t keyBytes = static_cast<size_t>(EVP_PKEY_get_size(key.get()));
  // A PKCS#1 v1.5 ciphertext is as long as the modulus: 256 bytes for a 2048-bit key.
  if (ciphertext.size() != keyBytes) return Error("crypto/rsa: decryption error");
  std::string out(keyBytes, '\0');
  size_t outLen = out.size();
  if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &outLen,
                       reinterpret_cast<const unsigned char*>(ciphertext.data()), ciphertext.size()) <= 0) {
    ERR_clear_error();
    return Error("crypto/rsa: decryption error");
  }
  // The padding takes at least 11 bytes, so the plaintext is shorter than the buffer; outLen now
  // holds its real length.
  out.resize(outLen);
  return out;
}

Result<std::string> RsaKeyFile::Decrypt(std::string_view ciphertext) {
  std::call_once(once_, [this] {
    std::ifstream in(path_, std::ios::binary);
    if (!in) return;
    std::ostringstream ss;
    ss << in.rdbuf();
    pem_ = ss.str();
  });
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = remembered_.find(std::string(ciphertext));
    if (it != remembered_.end()) return it->second;
    ++operations_;
  }
  // Runs without the lock, so a slow decryption does not hold up other lookups. Two threads may
  // both miss on the same ciphertext; emplace then keeps the first result.
  auto plain = RsaDecryptWithPem(pem_, ciphertext);
  if (plain.ok()) {
    std::lock_guard<std::mutex> lock(mu_);
    if (remembered_.size() >= kRememberedTexts) remembered_.clear();
    remembered_.emplace(std::string(ciphertext), *plain);
  }
  return plain;
}

uint64_t RsaKeyFile::operations() const {
  std::lock_guard<std::mutex> lock(mu_);
  return operations_;
}

namespace {
std::mutex gKeyMu;
std::string gKeyPath;
RsaKeyFile* gKey = nullptr;  // created on first use, never destroyed (process-wide)

// The reference stays valid after the lock is released, since gKey is set once and not replaced.
RsaKeyFile& processKey() {
  std::lock_guard<std::mutex> lock(gKeyMu);
  if (!gKey) gKey = new RsaKeyFile(gKeyPath);
  return *gKey;
}
}  // namespace

void SetRsaPrivateKeyFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(gKeyMu);
  if (!gKey) gKeyPath = path;
}

Result<std::string> RsaDecrypt(std::string_view ciphertext) { return processKey().Decrypt(ciphertext); }

}  // namespace tidemark::util
