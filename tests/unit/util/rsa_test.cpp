/*
 * Checks RSA decryption with a PEM private key, through a one-shot function and through an object
 * that takes its key from a file. Key pairs are made with OpenSSL at run time, written to PEM text
 * in memory, and used here to encrypt the plaintexts that the code under test has to give back.
 * The two pairs are built on first use and then shared by the tests. Failures are told apart by
 * the start of their error text, so the wording of those errors is part of what is checked.
 */
#include "util/rsa.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace tidemark::util {
namespace {

// A key pair made for this test run only; nothing is stored in the repository.
struct TestKey {
  // Encrypts in the tests, while the code under test is given only the PEM text or a file holding
  // it.
  EVP_PKEY* key = nullptr;
  std::string pkcs8Pem;
  // The same key in the traditional encoding, which the decryption is expected to refuse although
  // the key itself would fit.
  std::string pkcs1Pem;
};

// The pointer from BIO_get_mem_data refers to memory of the BIO, so the bytes are copied here,
// before the caller frees it.
std::string bioText(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  return std::string(p, static_cast<size_t>(n));
}

TestKey makeRsaKey(int bits) {
  TestKey k;
  k.key = EVP_RSA_gen(bits);
  BIO* b = BIO_new(BIO_s_mem());
  // With a null cipher and no passphrase the PEM text is written unencrypted.
  PEM_write_bio_PrivateKey(b, k.key, nullptr, nullptr, 0, nullptr, nullptr);  // PKCS#8
  k.pkcs8Pem = bioText(b);
  BIO_free(b);
  // A fresh BIO is needed: writing into the first one would leave both PEM blocks in one text.
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey_traditional(b, k.key, nullptr, nullptr, 0, nullptr, nullptr);  // PKCS#1
  k.pkcs1Pem = bioText(b);
  BIO_free(b);
  return k;
}

std::string encrypt(EVP_PKEY* key, const std::string& plain, int padding) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_encrypt_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, padding);
  size_t len = 0;
  // With a null output buffer the call only reports the largest size the result can have; the
  // second call encrypts and sets len to the size really written.
  EVP_PKEY_encrypt(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(plain.data()), plain.size());
  std::string out(len, '\0');
  EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                   reinterpret_cast<const unsigned char*>(plain.data()), plain.size());
  out.resize(len);
  EVP_PKEY_CTX_free(ctx);
  return out;
}

// A function-local static is initialized once even when several threads arrive together. The 1024
// bits matter to RefusalsTable, whose raw block must be as long as the modulus, 1024 / 8 = 128
// bytes.
const TestKey& keyA() {
  static TestKey k = makeRsaKey(1024);
  return k;
}
const TestKey& keyB() {
  static TestKey k = makeRsaKey(1024);
  return k;
}

// Returns the path of a new file holding the text. mkstemp replaces the X characters inside the
// array, so name is the real path afterwards. The caller removes the file.
std::string writeTemp(const std::string& text) {
  char name[] = "/tmp/tidemark-rsa-XXXXXX";
  int fd = mkstemp(name);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  return name;
}

TEST(RsaTest, DecryptsPkcs1v15WithPkcs8Key) {
  // Covers an empty text, a text with a NUL inside (the explicit length 7 keeps the bytes after
  // it), and 100 bytes, which is under the 128 - 11 = 117 that PKCS#1 v1.5 padding leaves room
  // for.
  const std::string plains[] = {"AKIDEXAMPLE", "", std::string("bin\0ary", 7), std::string(100, 'x')};
  for (const auto& plain : plains) {
    auto r = RsaDecryptWithPem(keyA().pkcs8Pem, encrypt(keyA().key, plain, RSA_PKCS1_PADDING));
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(*r, plain);
  }
}

TEST(RsaTest, RefusalsTable) {
  const std::string good = encrypt(keyA().key, "secret", RSA_PKCS1_PADDING);
  std::string raw(128, '\x01');  // not PKCS#1 v1.5 padded
  // Without padding OpenSSL takes the block as one number, which must be smaller than the modulus;
  // a leading zero byte guarantees that.
  raw[0] = 0;
  const std::string badPadding = encrypt(keyA().key, raw, RSA_NO_PADDING);
  EVP_PKEY* ec = EVP_EC_gen("P-256");
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, ec, nullptr, nullptr, 0, nullptr, nullptr);
  const std::string ecPem = bioText(b);
  BIO_free(b);
  EVP_PKEY_free(ec);
  struct Case {
    std::string name;
    std::string pem;
    std::string cipher;
    std::string wantPrefix;
  };
  // Three kinds of refusal are kept apart: text that yields no RSA key, a key in the wrong
  // encoding, and a ciphertext that the key does not open. The short ciphertext is 127 bytes
  // instead of 128.
  const Case cases[] = {
      {"wrong key", keyB().pkcs8Pem, good, "crypto/rsa: decryption error"},
      {"bad padding", keyA().pkcs8Pem, badPadding, "crypto/rsa: decryption error"},
      {"short ciphertext", keyA().pkcs8Pem, good.substr(1), "crypto/rsa: decryption error"},
      {"empty ciphertext", keyA().pkcs8Pem, "", "crypto/rsa: decryption error"},
      {"no pem block", "not a key at all", good, "private key error"},
      {"empty key", "", good, "private key error"},
      {"not rsa", ecPem, good, "private key error"},
      {"pkcs1 instead of pkcs8", keyA().pkcs1Pem, good, "x509: failed to parse private key"},
  };
  for (const auto& c : cases) {
    auto r = RsaDecryptWithPem(c.pem, c.cipher);
    ASSERT_FALSE(r.ok()) << c.name;
    // Searching backwards from position 0 can match only at the start, so this tests the prefix
    // and allows further detail after it.
    EXPECT_EQ(r.error().text.rfind(c.wantPrefix, 0), 0u) << c.name << ": " << r.error().text;
  }
}

TEST(RsaTest, KeyFileReadOnceAndMissingFileFails) {
  const std::string path = writeTemp(keyA().pkcs8Pem);
  RsaKeyFile file(path);
  const std::string cipher = encrypt(keyA().key, "dst-sk", RSA_PKCS1_PADDING);
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes its own element and no lock is needed.
  std::vector<std::string> got(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto r = file.Decrypt(cipher);
      got[i] = r.ok() ? *r : "ERR " + r.error().text;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, "dst-sk");
  // The text was read once: replacing the file does not change the key in use.
  std::ofstream(path, std::ios::trunc) << keyB().pkcs8Pem;
  auto again = file.Decrypt(cipher);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, "dst-sk");
  std::remove(path.c_str());

  // Construction gives no result to check, so the unreadable path shows up at the first Decrypt.
  RsaKeyFile missing("/nonexistent/tidemark/key.pem");
  auto r = missing.Decrypt(cipher);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "private key error");
}

// Tasks of one migration carry the same ciphertexts: the private-key operation runs once per
// distinct text; a failure is never remembered (the same text fails again, through the key).
TEST(RsaTest, KeyFileRemembersSuccessfulDecryptionsOnly) {
  const std::string path = writeTemp(keyA().pkcs8Pem);
  RsaKeyFile file(path);
  const std::string ak = encrypt(keyA().key, "dst-ak", RSA_PKCS1_PADDING);
  const std::string sk = encrypt(keyA().key, "dst-sk", RSA_PKCS1_PADDING);
  // Encrypted for the other pair, so the key in the file cannot open it.
  const std::string foreign = encrypt(keyB().key, "other", RSA_PKCS1_PADDING);
  for (int round = 0; round < 50; ++round) {
    auto a = file.Decrypt(ak);
    auto b = file.Decrypt(sk);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(*a, "dst-ak");
    EXPECT_EQ(*b, "dst-sk");
  }
  // 100 calls over two distinct texts cost two private-key operations.
  EXPECT_EQ(file.operations(), 2u);
  for (int round = 0; round < 3; ++round) {
    auto r = file.Decrypt(foreign);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "crypto/rsa: decryption error");
  }
  // The three failed calls each went through the key: 2 + 3 = 5.
  EXPECT_EQ(file.operations(), 5u);
  std::remove(path.c_str());
}

}  // namespace
}  // namespace tidemark::util
