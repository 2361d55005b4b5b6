// Directory listings at the local control plane: the store's session key handed out by
// getUploadSTS, and fsNotify reading the uploaded list files back from a real vex-store.
#include <gtest/gtest.h>

#include <fstream>

#include "integration/control_plane/control_plane_fixture.h"
#include "kvo/signer.h"
#include "kvo/vex_client.h"
#include "support/vex_store_process.h"
#include "util/crypto.h"
#include "util/rsa.h"

namespace tidemark::testsupport {
namespace {

using nlohmann::json;

// Each test gets its own store and control plane. The helpers follow the path of a listing: Upload
// puts list files into the store, Notify announces them to the control plane, and the tests then
// read the outcome from the task status or a new registration.
class ControlPlaneListingTest : public ControlPlaneTest {
 protected:
  void SetUp() override {
    std::string err;
    store_ = VexStoreProcess::Start({}, &err);
    ASSERT_TRUE(store_) << err;
    ControlPlaneOptions o;
    // Two lines per slice makes a three-line list file split into a slice of two and a slice of
    // one.
    o.sliceLines = 2;
    ControlPlaneTask& t = o.tasks.emplace_back();
    t.taskId = "t1";
    t.srcProvider = "fileSystem";
    t.srcPrefix = "/data/";
    t.dstBucket = "dst";
    t.noObjectList = true;
    // The store has to be running by now, because its endpoint and session keys become options of
    // the control plane.
    o.uploadEndpoint = store_->endpoint();
    o.uploadBucket = "lists";
    o.uploadAccessKey = store_->sessionAccessKey();
    o.uploadSecretKey = store_->sessionSecretKey();
    o.uploadSessionToken = store_->sessionToken();
    cp_ = Start(o);
    // Start only records a non-fatal failure and can return null; this assertion keeps the test
    // body from running and dereferencing cp_.
    ASSERT_TRUE(cp_);
  }

  // Reverses the encryption of a credential field: Base64 first, then RSA with the control plane's
  // own private key file. A decryption failure comes back as "<error text>", so the caller's
  // comparison fails and shows the reason.
  std::string Open(const json& encrypted) {
    auto sealed = util::Base64Decode(encrypted.get<std::string>());
    EXPECT_TRUE(sealed.ok());
    std::ifstream keyFile(cp_->privateKeyPath());
    std::string pem((std::istreambuf_iterator<char>(keyFile)), std::istreambuf_iterator<char>());
    auto opened = util::RsaDecryptWithPem(pem, sealed.ok() ? *sealed : "");
    return opened.ok() ? *opened : "<" + opened.error().text + ">";
  }

  // Puts a list file as the agent does: with the session key only.
  void Upload(int index, const std::string& text) {
    auto client = kvo::vex::NewClient(store_->sessionAccessKey(), store_->sessionSecretKey(), store_->endpoint());
    ASSERT_TRUE(client.ok());
    auto creds = kvo::NewSessionKvoCredentials(store_->sessionAccessKey(), store_->sessionSecretKey(),
                                               store_->sessionToken());
    ASSERT_TRUE(creds.ok());
    (*client)->SetCredentials(*creds);
    const std::string stem = "FILESYSTEM_t1_FS_dst";
    // Index 1 gives "objectlist/FILESYSTEM_t1_FS_dst/FILESYSTEM_t1_FS_dst_1". The task id and
    // bucket in the stem match the task set up above.
    auto put = (*client)->PutObjectFromString("lists", "objectlist/" + stem + "/" + stem + "_" + std::to_string(index),
                                              text, nullptr);
    ASSERT_TRUE(put.ok()) << put.error().text();
  }

  // `files` is a count, not the last index: 2 announces the files ending in _0 and _1.
  Answer Notify(int64_t files, int64_t lines) {
    return Call(*Client(*cp_), "POST", "fsNotify",
                json{{"sliceIndexNum", files}, {"totalCount", lines}, {"totalBytes", 0}, {"fsListDone", 1},
                     {"taskId", "t1"}, {"dstBucket", "dst"}}.dump());
  }

  // Members are destroyed in reverse order, so the control plane goes away before the store it
  // reads from.
  std::unique_ptr<VexStoreProcess> store_;
  std::unique_ptr<ControlPlaneProcess> cp_;
};

TEST_F(ControlPlaneListingTest, UploadCredentialsAreTheStoresSessionKey) {
  Answer sts = Call(*Client(*cp_), "POST", "getUploadSTS", json{{"expirationTime", 3600}, {"taskId", "t1"}}.dump());
  ASSERT_EQ(sts.http, 200) << sts.error;
  EXPECT_EQ(sts.statusCode(), 1);
  EXPECT_EQ(Open(sts.body["encryptedAk"]), store_->sessionAccessKey());
  EXPECT_EQ(Open(sts.body["encryptedSk"]), store_->sessionSecretKey());
  EXPECT_EQ(sts.body["sessionToken"], store_->sessionToken());
  EXPECT_EQ(sts.body["bucketName"], "lists");
  EXPECT_EQ(sts.body["endpoint"], store_->endpoint());
  // The standard output never carries the keys.
  EXPECT_EQ(cp_->Output().find(store_->sessionSecretKey()), std::string::npos);
}

TEST_F(ControlPlaneListingTest, NotifiedListsBecomeSlicesOnlyWhenAllCanBeRead) {
  Upload(0, "%2Fdata%2Fa STANDARD 1\n%2Fdata%2Fb+c STANDARD 2\n%2Fdata%2Fd STANDARD 3\n");
  // The second file is missing: nothing is accepted.
  Answer missing = Notify(2, 4);
  ASSERT_EQ(missing.http, 200) << missing.error;
  // The refusal is carried by the body's statusCode; the HTTP status is still 200.
  EXPECT_EQ(missing.statusCode(), 2);
  json st = cp_->TaskStatus("t1");
  EXPECT_FALSE(st["fsNotify"]["accepted"].get<bool>());
  EXPECT_NE(st["fsNotify"]["error"].get<std::string>().find("FILESYSTEM_t1_FS_dst_1"), std::string::npos);
  // File 0 was readable, yet it yields no slices: acceptance is all or nothing.
  EXPECT_EQ(st["sliceCount"], 0);

  Upload(1, "%2Fdata%2Fe STANDARD 4\n");
  // The same notification succeeds once the missing file exists, so a refusal does not block a
  // later attempt.
  Answer ok = Notify(2, 4);
  EXPECT_EQ(ok.statusCode(), 1);
  st = cp_->TaskStatus("t1");
  EXPECT_TRUE(st["fsNotify"]["accepted"].get<bool>());
  EXPECT_EQ(st["fsNotify"]["listFilesRead"], 2);
  EXPECT_EQ(st["sliceCount"], 3);  // two slices of two lines from the first file, one from the second
  EXPECT_EQ(st["totalCount"], 4);

  Answer reg = Register(*cp_);
  ASSERT_EQ(reg.statusCode(), 1);
  // This reference points into reg.body, so reg must outlive item.
  const json& item = reg.result()[0];
  EXPECT_EQ(item["fileSystemListDone"], 1);
  EXPECT_EQ(item["totalCount"], 4);
  EXPECT_FALSE(item["listFileSliceName"].get<std::string>().empty());
  PlainReply slice = cp_->Get(item["listFileSliceUrl"].get<std::string>());
  EXPECT_EQ(slice.status, 200);
  // The escapes come back exactly as uploaded, and the file's third line is left to the next
  // slice.
  EXPECT_EQ(slice.body, "%2Fdata%2Fa STANDARD 1\n%2Fdata%2Fb+c STANDARD 2\n");
}

// With zero files announced, nothing needs uploading first, and the task counts as fully
// dispatched straight away.
TEST_F(ControlPlaneListingTest, AListingOfNoFileFinishesTheTask) {
  EXPECT_EQ(Notify(0, 0).statusCode(), 1);
  json st = cp_->TaskStatus("t1");
  EXPECT_TRUE(st["dispatchDone"].get<bool>());
  EXPECT_EQ(st["totalCount"], 0);
}

}  // namespace
}  // namespace tidemark::testsupport
