#pragma once
// RSA decryption of task credentials: PKCS#8 private keys in PEM, RSA PKCS#1 v1.5 padding
// (OpenSSL applies blinding from the system random source).
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/result.h"

namespace tidemark::util {

// Decrypts `ciphertext` with the first PEM block of `pemText`. No PEM block, or a key that
// is not RSA, gives "private key error"; a block that is not PKCS#8 gives its parse error;
// a ciphertext of the wrong length or padding gives "crypto/rsa: decryption error".
Result<std::string> RsaDecryptWithPem(std::string_view pemText, std::string_view ciphertext);

// A key file read once, on the first decryption, and kept for the life of the object.
// An unreadable file leaves the key text empty, so every decryption fails with
// "private key error". Thread-safe.
//
// Every transfer task of a migration task carries the same encrypted credentials, and one RSA
// private-key operation costs about a millisecond of CPU, several times what copying a small
// object costs: successful decryptions are remembered (at most kRememberedTexts of them; the
// memory is forgotten whole when full), failures are not.
class RsaKeyFile {
 public:
  static constexpr size_t kRememberedTexts = 1024;

  explicit RsaKeyFile(std::string path) : path_(std::move(path)) {}
  Result<std::string> Decrypt(std::string_view ciphertext);
  const std::string& path() const { return path_; }
  // Private-key operations carried out so far (for tests).
  uint64_t operations() const;

 private:
  const std::string path_;
  std::once_flag once_;
  std::string pem_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::string> remembered_;
  uint64_t operations_ = 0;
};

// The process-wide key named by the configuration's RsaPrivateKeyFile. The process entry sets
// the path once before any task runs; a later call after the key was used has no effect.
void SetRsaPrivateKeyFile(const std::string& path);

// Decrypts with the process-wide key.
Result<std::string> RsaDecrypt(std::string_view ciphertext);

}  // namespace tidemark::util
