#pragma once
// The RSA key the control plane encrypts task credentials with (RSA PKCS#1 v1.5 padding, the
// form the worker decrypts). The PEM file may hold a public key ("PUBLIC KEY") or a private key,
// of which the public half is used.
// Thread safety: Encrypt may run on many threads at once (each call has its own context).
#include <memory>
#include <string>
#include <string_view>

#include "util/result.h"

namespace tidemark::devstack::controlplane {

class RsaPublicKey {
 public:
  static Result<RsaPublicKey> FromPem(std::string_view pem);
  static Result<RsaPublicKey> Load(const std::string& path);

  // The ciphertext bytes (as long as the key's modulus). A text longer than the key allows fails.
  Result<std::string> Encrypt(std::string_view plain) const;

 private:
  struct Key;
  explicit RsaPublicKey(std::shared_ptr<Key> key) : key_(std::move(key)) {}
  std::shared_ptr<Key> key_;
};

}  // namespace tidemark::devstack::controlplane
