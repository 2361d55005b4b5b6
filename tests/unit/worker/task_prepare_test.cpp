/*
 * Checks the steps that prepare a received task, each called directly on a TaskInfo: turning
 * encrypted credentials into usable ones, refusing incomplete or internally addressed tasks, and
 * completing destination names and source endpoints. Helpers for log ids, the host address,
 * HMAC-SHA1 and public URLs are covered after them. The decryption tests share one RSA key made on
 * first use, encrypt with it here and pass the matching decryptor in. Most other tests run a table
 * of inputs and expected results, and no test depends on another having run.
 */
#include "worker/task_prepare.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <set>
#include <vector>
#include <thread>

#include "util/crypto.h"
#include "util/format.h"
#include "util/rsa.h"

namespace tidemark::worker {
namespace {

using dispatch::TaskInfo;

// A key generated for this run; the decryptor is the real RSA path with it.
struct Keys {
  // Initialised before the constructor body runs, which needs it to write the PEM. With PKCS#1
  // v1.5 padding a 1024-bit key takes at most 128 - 11 = 117 bytes of plaintext, ample for the
  // short test secrets.
  EVP_PKEY* key = EVP_RSA_gen(1024);
  std::string pem;
  Keys() {
    BIO* b = BIO_new(BIO_s_mem());
    // No cipher and no passphrase, so the PEM is plain and the decryptor can load it without a
    // prompt.
    PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    // The pointer refers to memory owned by the BIO, so the text has to be copied out before
    // BIO_free.
    pem.assign(p, static_cast<size_t>(n));
    BIO_free(b);
  }
  // Returns the raw ciphertext bytes, not a text encoding of them. The padding is random, so
  // encrypting the same text twice gives different results.
  std::string encrypt(const std::string& plain) const {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_encrypt_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    size_t len = 0;
    // With a null output buffer this call only reports how large the buffer must be; the second
    // call encrypts and sets len to the bytes actually written, hence the resize.
    EVP_PKEY_encrypt(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(plain.data()), plain.size());
    std::string out(len, '\0');
    EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                     reinterpret_cast<const unsigned char*>(plain.data()), plain.size());
    EVP_PKEY_CTX_free(ctx);
    out.resize(len);
    return out;
  }
  Decryptor decryptor() const {
    // The PEM is copied into the lambda, so the decryptor does not depend on the lifetime of this
    // object.
    std::string p = pem;
    return [p](std::string_view c) { return util::RsaDecryptWithPem(p, c); };
  }
};

// Key generation is slow, so one key is made on the first call and shared by the tests that need
// it.
const Keys& keys() {
  static Keys k;
  return k;
}

TEST(TaskPrepareTest, DecryptsEncryptedCredentials) {
  TaskInfo t;
  t.SrcType = 6;
  t.EncryptionType = 1;
  t.SrcAkEncrypt = keys().encrypt("src-ak");
  t.SrcSkEncrypt = keys().encrypt("src-sk");
  t.SrcStsTokenEncrypt = "plain-token";
  t.DstAkEncrypt = keys().encrypt("dst-ak");
  t.DstSkEncrypt = keys().encrypt("dst-sk");
  ASSERT_TRUE(TransferTaskRsaDecrypt(t, keys().decryptor()).ok());
  EXPECT_EQ(t.SrcAk, "src-ak");
  EXPECT_EQ(t.SrcSk, "src-sk");
  EXPECT_EQ(t.SrcStsToken, "plain-token");  // taken as text, not decrypted
  EXPECT_EQ(t.DstAk, "dst-ak");
  EXPECT_EQ(t.DstSk, "dst-sk");
  // Printed records never carry the plain keys.
  const std::string printed = util::Format("%+v", t);
  for (const char* secret : {"src-ak", "src-sk", "dst-ak", "dst-sk", "plain-token"}) {
    EXPECT_EQ(printed.find(secret), std::string::npos) << secret << " in " << printed;
  }
}

TEST(TaskPrepareTest, DecryptionCasesTable) {
  struct Case {
    std::string name;
    // The decryption writes its results into this record, which is why the loop below takes the
    // cases by non-const reference.
    TaskInfo in;
    bool ok;
    // Compared after failures too, so the table also fixes which fields are filled when decryption
    // stops early.
    std::string srcAk, srcSk, dstAk, dstSk, sts;
  };
  auto base = [] {
    TaskInfo t;
    t.SrcType = 2;
    t.EncryptionType = 1;
    t.SrcAkEncrypt = keys().encrypt("a1");
    t.SrcSkEncrypt = keys().encrypt("s1");
    t.DstAkEncrypt = keys().encrypt("a2");
    t.DstSkEncrypt = keys().encrypt("s2");
    return t;
  };
  std::vector<Case> cases;
  {
    TaskInfo t = base();
    // The source keys are handled first, so both are already set when the empty destination key
    // ends the call; the destination secret is never reached although its ciphertext is good.
    t.DstAkEncrypt.clear();
    cases.push_back({"empty DstAkEncrypt fails", t, false, "a1", "s1", "", "", ""});
  }
  {
    TaskInfo t = base();
    // The access key decrypted before the bad secret is kept, the secret is left empty, and the
    // destination keys stay unset.
    t.SrcSkEncrypt = "garbage";
    cases.push_back({"bad source secret clears it", t, false, "a1", "", "", "", ""});
  }
  {
    TaskInfo t = base();
    // Empty source ciphertexts are accepted as absent keys, unlike an empty destination key.
    t.SrcAkEncrypt.clear();
    t.SrcSkEncrypt.clear();
    cases.push_back({"no source keys is fine", t, true, "", "", "a2", "s2", ""});
  }
  {
    TaskInfo t = base();
    // For this source type the source keys are copied as text even though EncryptionType is 1,
    // while the destination keys are still decrypted. The token is not carried over.
    t.SrcType = 12;
    t.SrcAkEncrypt = "apaas-ak";
    t.SrcSkEncrypt = "apaas-sk";
    t.SrcStsTokenEncrypt = "tok";
    cases.push_back({"APAAS keys are plain", t, true, "apaas-ak", "apaas-sk", "a2", "s2", ""});
  }
  {
    TaskInfo t;
    t.SrcType = 6;
    // All four keys are copied unchanged. The token is set in the input only to show that this
    // path leaves SrcStsToken empty.
    t.EncryptionType = 0;
    t.SrcAkEncrypt = "pa";
    t.SrcSkEncrypt = "ps";
    t.DstAkEncrypt = "pda";
    t.DstSkEncrypt = "pds";
    t.SrcStsTokenEncrypt = "never";
    cases.push_back({"type 0 is plain text without token", t, true, "pa", "ps", "pda", "pds", ""});
  }
  for (auto& c : cases) {
    Status st = TransferTaskRsaDecrypt(c.in, keys().decryptor());
    EXPECT_EQ(st.ok(), c.ok) << c.name;
    EXPECT_EQ(c.in.SrcAk, c.srcAk) << c.name;
    EXPECT_EQ(c.in.SrcSk, c.srcSk) << c.name;
    EXPECT_EQ(c.in.DstAk, c.dstAk) << c.name;
    EXPECT_EQ(c.in.DstSk, c.dstSk) << c.name;
    EXPECT_EQ(c.in.SrcStsToken, c.sts) << c.name;
  }
}

TEST(TaskPrepareTest, CheckTaskInfoRefusals) {
  // A task that passes every check. Each case breaks or replaces just what it is about, so the
  // refusal can be traced to that edit.
  auto good = [] {
    TaskInfo t;
    t.SrcType = 6;
    t.SrcAk = "a";
    t.SrcSk = "s";
    t.SrcBucketName = "sb";
    t.SrcObjectName = "so";
    t.SrcEndpoint = "s3.example";
    t.DstAk = "da";
    t.DstSk = "ds";
    t.DstBucketName = "db";
    t.DstObjectName = "do";
    return t;
  };
  net::AddressGuard guard;
  // One name leads to an internal address, literals stand for themselves, and everything else
  // counts as public, so cases with the address check on need no network.
  guard.resolve = [](const std::string& host) -> Result<std::vector<std::string>> {
    if (host == "inner.example") return std::vector<std::string>{"10.0.0.9"};
    if (net::IsIPLiteral(host)) return std::vector<std::string>{host};
    return std::vector<std::string>{"93.184.216.34"};
  };
  struct Case {
    std::string name;
    // Applied to a fresh good task. Cases that need to show that nothing else is required replace
    // the whole record with an empty one first.
    std::function<void(TaskInfo&)> edit;
    bool checkIP;
    std::string want;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"complete task", [](TaskInfo&) {}, true, ""},
      {"internal source endpoint", [](TaskInfo& t) { t.SrcEndpoint = "inner.example"; }, true,
       "check src endpoint: inner.example failed, err: host: inner.example has an internal address: 10.0.0.9"},
      {"internal endpoint unchecked when off", [](TaskInfo& t) { t.SrcEndpoint = "inner.example"; }, false, ""},
      {"HTTP checks the object URL", [](TaskInfo& t) { t.SrcType = 9; t.SrcObjectURL = "http://169.254.169.254/x"; }, true,
       "check src endpoint: http://169.254.169.254/x failed, err: host: 169.254.169.254 has an internal ip addrress: 169.254.169.254 in the resolution"},
      {"APAAS is never address-checked", [](TaskInfo& t) { t.SrcType = 12; t.SrcEndpoint = "inner.example"; }, true, ""},
      {"VEX to file system needs nothing", [](TaskInfo& t) { t = TaskInfo{}; t.SrcType = 8; t.SrcEndpoint = "vex.example"; t.DstEndpoint = "FILESYSTEM"; }, true, ""},
      {"file-system types need nothing", [](TaskInfo& t) { t = TaskInfo{}; t.SrcType = 15; }, false, ""},
      {"missing source key", [](TaskInfo& t) { t.SrcAk.clear(); }, false, "source information error, please check again"},
      {"missing source object", [](TaskInfo& t) { t.SrcObjectName.clear(); }, false, "source information error, please check again"},
      {"HTTP needs no source keys", [](TaskInfo& t) { t.SrcType = 9; t.SrcAk.clear(); t.SrcBucketName.clear(); }, false, ""},
      {"missing destination secret", [](TaskInfo& t) { t.DstSk.clear(); }, false, "destination information error, please check again"},
      {"missing destination bucket", [](TaskInfo& t) { t.DstBucketName.clear(); }, false, "destination information error, please check again"},
      {"no destination name or prefix", [](TaskInfo& t) { t.DstObjectName.clear(); }, false, "destination information error, please check again"},
      {"prefix alone is enough", [](TaskInfo& t) { t.DstObjectName.clear(); t.DstPrefix = "p"; }, false, ""},
      {"error task", [](TaskInfo& t) { t.ErrTask = true; }, false, "wrong url to migrate, please check again"},
      {"KS3 without storage class", [](TaskInfo& t) { t.SrcType = 7; }, false, "source information is missing storage class, please check again"},
      {"KS3 with storage class", [](TaskInfo& t) { t.SrcType = 7; t.SrcStorageClass = "STANDARD"; }, false, ""},
  };
  for (const auto& c : cases) {
    TaskInfo t = good();
    c.edit(t);
    Status st = checkTaskInfo(t, c.checkIP, guard);
    if (c.want.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a successful status.
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.error().text;
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().text, c.want) << c.name;
    }
  }
}

TEST(TaskPrepareTest, CompleteTaskInfoNames) {
  struct Case {
    std::string name;
    int32_t srcType;
    std::string dstEndpoint, dstPrefix, dstObject, srcPrefix, srcObject;
    // The destination name after the call; it is written back into DstObjectName.
    std::string wantDst;
  };
  // An ordinary prefix loses its outer blanks and slashes and the name its leading slashes: "
  // /a/b/ " and "/x/y" give "a/b/x/y". A prefix that trims to nothing leaves the name untouched,
  // leading slash included. The file-system cases build on the source name with the source prefix
  // removed: "dir/f" less "dir/" under "/data" gives "/data/f". Outside that prefix, type 14 uses
  // the full source name, while type 13 falls back to DstObjectName and gives "up/n".
  const std::vector<Case> cases = {
      {"prefix trimmed and joined", 6, "vex.example", " /a/b/ ", "/x/y", "", "x/y", "a/b/x/y"},
      {"slash prefix leaves name", 6, "vex.example", "/", "/x/y", "", "x/y", "/x/y"},
      {"empty prefix leaves name", 6, "vex.example", "", "k", "", "k", "k"},
      {"name keeps inner slashes", 6, "vex.example", "p", "//a//b", "", "a", "p/a//b"},
      {"file-system destination", 14, "FILESYSTEM", "/data", "ignored", "dir/", "dir/f", "/data/f"},
      {"file-system destination, name outside prefix", 14, "FILESYSTEM", "/data", "x", "other/", "dir/f", "/data/dir/f"},
      {"file system to VEX", 13, "vex.example", "up", "ignored", "/src/", "/src/a/b.txt", "up/a/b.txt"},
      {"file system to VEX, name outside prefix", 13, "vex.example", "up", "n", "/src/", "/else/a", "up/n"},
  };
  for (const auto& c : cases) {
    TaskInfo t;
    t.SrcType = c.srcType;
    t.DstEndpoint = c.dstEndpoint;
    t.DstPrefix = c.dstPrefix;
    t.DstObjectName = c.dstObject;
    t.SrcPrefix = c.srcPrefix;
    t.SrcObjectName = c.srcObject;
    ASSERT_TRUE(completeTaskInfo(t).ok());
    EXPECT_EQ(t.DstObjectName, c.wantDst) << c.name;
  }
}

TEST(TaskPrepareTest, CompleteTaskInfoCosEndpoint) {
  struct Case {
    std::string endpoint, bucket, want;
  };
  // The bucket is put in front of the host only when the host begins with the COS service name. An
  // endpoint that already carries the bucket is unchanged, so completing a task twice does not add
  // it twice, and a custom domain is left alone.
  const Case cases[] = {
      {"https://cos.ap-beijing.myqcloud.com", "b-125", "https://b-125.cos.ap-beijing.myqcloud.com"},
      {"https://b-125.cos.ap-beijing.myqcloud.com", "b-125", "https://b-125.cos.ap-beijing.myqcloud.com"},
      {"https://storage.example.com", "b-125", "https://storage.example.com"},
  };
  for (const auto& c : cases) {
    TaskInfo t;
    t.SrcType = 1;
    t.SrcEndpoint = c.endpoint;
    t.SrcBucketName = c.bucket;
    ASSERT_TRUE(completeTaskInfo(t).ok());
    EXPECT_EQ(t.SrcEndpoint, c.want);
  }
}

TEST(TaskPrepareTest, LogIdsCarryPidBitsAndVary) {
  // The low 12 bits of the process id sit in the top 12 bits of the log id: a pid of 0x12345 gives
  // 0x345 << 20 = 0x34500000.
  const uint32_t pidBits = (static_cast<uint32_t>(getpid()) & 0xfff) << 20;
  std::set<uint32_t> seen;
  for (int i = 0; i < 100; ++i) {
    uint32_t id = getNewLogid();
    // Requires the pid's set bits to be present; it does not require the remaining upper bits to
    // be zero.
    EXPECT_EQ(id & pidBits, pidBits);
    seen.insert(id);
  }
  // Ids are drawn at random, so a few repeats are tolerated instead of demanding 100 distinct
  // values.
  EXPECT_GT(seen.size(), 90u);
  // Each thread draws from a generator of its own: threads must not repeat each other's ids.
  std::vector<uint32_t> a, b;
  // Each thread fills a vector of its own, and both are read only after the joins, so no lock is
  // needed.
  std::thread ta([&] {
    for (int i = 0; i < 100; ++i) a.push_back(getNewLogid());
  });
  std::thread tb([&] {
    for (int i = 0; i < 100; ++i) b.push_back(getNewLogid());
  });
  ta.join();
  tb.join();
  std::set<uint32_t> both(a.begin(), a.end());
  both.insert(b.begin(), b.end());
  // If both threads ran through the same sequence, the union would hold at most 100 ids; more than
  // 190 of 200 shows that the sequences differ.
  EXPECT_GT(both.size(), 190u);
  EXPECT_EQ(b.front() & pidBits, pidBits);
}

TEST(TaskPrepareTest, GetIPFromAddrTable) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: none
  };
  const Case cases[] = {
      {"192.0.2.7", "192.0.2.7"}, {"192.0.2.7/24", "192.0.2.7"}, {"127.0.0.1", nullptr},
      {"127.1.2.3/8", nullptr},   {"::1", nullptr},              {"2001:db8::1/64", nullptr},
      {"::ffff:198.51.100.4", "198.51.100.4"}, {"garbage", nullptr},
  };
  for (const auto& c : cases) {
    auto got = getIPFromAddr(c.in);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.in;
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_FALSE(got.has_value()) << c.in;
    }
  }
}

TEST(TaskPrepareTest, ExternalIPOnThisHost) {
  // Independently gather the up, non-loopback IPv4 addresses of this host.
  std::set<std::string> candidates;
  ifaddrs* list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  for (ifaddrs* p = list; p; p = p->ifa_next) {
    // An interface may be listed without an address, so the pointer is tested before its family is
    // read.
    if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET) continue;
    if (!(p->ifa_flags & IFF_UP) || (p->ifa_flags & IFF_LOOPBACK)) continue;
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(p->ifa_addr)->sin_addr, buf, sizeof buf);
    // Also leaves out 127.x addresses configured on an interface that lacks the loopback flag.
    if (std::string(buf).rfind("127.", 0) != 0) candidates.insert(buf);
  }
  freeifaddrs(list);
  auto ip = ExternalIP();
  // The host decides which branch runs: without a usable address ExternalIP has to fail, and with
  // several of them any one is accepted, since the order of interfaces is not fixed.
  if (candidates.empty()) {
    ASSERT_FALSE(ip.ok());
    EXPECT_EQ(ip.error().text, "connected to the network?");
  } else {
    ASSERT_TRUE(ip.ok()) << ip.error().text;
    EXPECT_EQ(candidates.count(*ip), 1u) << *ip;
  }
}

TEST(TaskPrepareTest, HmacSHA1Rfc2202) {
  struct Case {
    std::string key, data, hex;
  };
  // The last key is 80 bytes, longer than SHA-1's 64-byte block, so HMAC has to hash it down to 20
  // bytes before use; the two shorter keys are only padded.
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
  };
  for (const auto& c : cases) {
    auto r = HmacSHA1(c.key, c.data);
    ASSERT_TRUE(r.ok());
    // The result is the raw 20-byte digest; hex is used only for the comparison.
    EXPECT_EQ(r->size(), 20u);
    EXPECT_EQ(util::HexEncode(*r), c.hex);
  }
}

TEST(TaskPrepareTest, KodoMakePublicURLTable) {
  struct Case {
    const char* domain;
    const char* key;
    bool ok;
  };
  // Trailing slashes and a missing scheme on the domain are accepted. Refused are a percent sign
  // without two hex digits after it, a control character in the key and a port that is not a
  // number; "k%20x" passes because its escape is well formed.
  const Case cases[] = {
      {"https://dl.example.com", "a/b.txt", true},
      {"https://dl.example.com///", "a.txt", true},
      {"dl.example.com", "k", true},
      {"https://dl.example.com", "bad%zzescape", false},
      {"https://dl.example.com", "ctl\x01char", false},
      {"https://dl.example.com:port", "k", false},
      {"https://dl.example.com:8080", "k%20x", true},
  };
  // Only acceptance or refusal is compared here; the text of the resulting URL is not checked.
  for (const auto& c : cases) EXPECT_EQ(KodoMakePublicURL(c.domain, c.key).ok(), c.ok) << c.domain << " " << c.key;
}

}  // namespace
}  // namespace tidemark::worker
