/*
 * Reads an RSA key from PEM text or a PEM file and encrypts short texts with it. Load reads the
 * whole file and hands the text to FromPem, which tries the public form before the private one.
 * Copies of the result share one OpenSSL key, freed with the last copy, and Encrypt works on it
 * through a context of its own.
 */
#include "control_plane/public_key.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <fstream>
#include <sstream>

namespace tidemark::devstack::controlplane {

struct RsaPublicKey::Key {
  EVP_PKEY* pkey = nullptr;
  // Freeing null is a no-op, so FromPem may return early with no key read.
  ~Key() { EVP_PKEY_free(pkey); }
};

namespace {

EVP_PKEY* ReadPem(std::string_view pem, bool privateKey) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return nullptr;
  EVP_PKEY* k = privateKey ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr)
                           : PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return k;
}

}  // namespace

Result<RsaPublicKey> RsaPublicKey::FromPem(std::string_view pem) {
  auto key = std::make_shared<Key>();
  key->pkey = ReadPem(pem, false);
  if (!key->pkey) key->pkey = ReadPem(pem, true);
  // A private key fails the public attempt first; clearing the thread's OpenSSL error queue keeps
  // that failure from surfacing in a later, unrelated call.
  ERR_clear_error();
  if (!key->pkey) return Error("no PEM public or private key");
  if (EVP_PKEY_get_base_id(key->pkey) != EVP_PKEY_RSA) return Error("the PEM key is not an RSA key");
  return RsaPublicKey(std::move(key));
}

Result<RsaPublicKey> RsaPublicKey::Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("cannot read key file " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  auto k = FromPem(ss.str());
  if (!k) return Error(path + ": " + k.error().text);
  return k;
}

Result<std::string> RsaPublicKey::Encrypt(std::string_view plain) const {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key_->pkey, nullptr);
  // Sized to the modulus: a 2048-bit key gives 256 bytes, of which the padding takes at least 11,
  // so at most 245 bytes of text fit.
  std::string out(static_cast<size_t>(EVP_PKEY_get_size(key_->pkey)), '\0');
  size_t outLen = out.size();
  bool ok = ctx && EVP_PKEY_encrypt_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
            EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char*>(out.data()), &outLen,
                             reinterpret_cast<const unsigned char*>(plain.data()), plain.size()) > 0;
  EVP_PKEY_CTX_free(ctx);
  ERR_clear_error();
  if (!ok) return Error("RSA encryption failed (a credential longer than the key allows?)");
  out.resize(outLen);
  return out;
}

}  // namespace tidemark::devstack::controlplane
