// obs-store: a read-only stand-in of Huawei OBS for tests and demos. Objects come from a JSON
// description; every request must carry a valid OBS (or S3-compatible V2) signature. See
// docs/devstack.md.
#include <memory>
#include <string>

#include "common/s3_layout.h"
#include "common/stand_in_main.h"
#include "obs_store/obs_check.h"

using namespace tidemark::devstack;

namespace {

// The domain and the 900 seconds shown as defaults are repeated as literals in main; keep both
// places equal.
const char* kUsage =
    "usage: obs-store --objects FILE --credentials FILE [options]\n"
    "  --listen HOST:PORT   address to listen on (default 127.0.0.1:0)\n"
    "  --objects FILE       the objects, a JSON description (docs/devstack.md)\n"
    "  --credentials FILE   lines of ACCESS_KEY SECRET_KEY\n"
    "  --domain DOMAIN      hosts BUCKET.DOMAIN name a bucket (default obs.cn-north-4.myhuaweicloud.com)\n"
    "  --fault RULE         a fault rule (repeatable), as for vex-store\n"
    "  --seed N             seed of the fault probabilities (default 1)\n"
    "  --clock-skew SECONDS allowed distance of the Date header from now (default 900)\n"
    "The first line on standard output is \"listening on HOST:PORT\".\n";

// The OBS-dialect ACL: everyone's READ is a grant to the canned grantee "Everyone".
std::string ObsAclDocument(const CatalogObject& obj) {
  // Joins the grantee unescaped, so callers have to pass ready XML, as the fixed strings below
  // are.
  auto grant = [](const std::string& grantee, const char* perm) {
    return "<Grant><Grantee>" + grantee + "</Grantee><Permission>" + perm + "</Permission><Delivered>false</Delivered></Grant>";
  };
  std::string grants = grant("<ID>owner-id</ID>", "FULL_CONTROL");
  // public-read-write passes this test and the next, so it yields three grants: the owner's, READ
  // and WRITE. A value that matches neither leaves the owner's grant alone.
  if (obj.acl == "public-read" || obj.acl == "public-read-write") grants += grant("<Canned>Everyone</Canned>", "READ");
  if (obj.acl == "public-read-write") grants += grant("<Canned>Everyone</Canned>", "WRITE");
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<AccessControlPolicy xmlns=\"http://obs.myhwclouds.com/doc/2015-06-30/\">"
         "<Owner><ID>owner-id</ID></Owner><AccessControlList>" +
         grants + "</AccessControlList></AccessControlPolicy>";
}

}  // namespace

int main(int argc, char** argv) {
  StandInSetup setup;
  setup.name = "obs-store";
  setup.usage = kUsage;
  setup.ownFlags = {"--domain", "--clock-skew"};
  setup.makeHandler = [](StandInContext& ctx, std::string* err) -> std::function<HttpResponse(HttpRequest&)> {
    int64_t skew = 900;
    // skew goes in by address and may come back changed; building the check earlier would freeze
    // the 900.
    auto svc = NewS3LayoutService(ctx, "obs.cn-north-4.myhuaweicloud.com", &skew, err);
    svc->headerPrefix = "x-obs-";
    svc->serverName = "obs-store";
    svc->archived = {"COLD"};
    // Gives the service the OBS form of the ACL document, a function of the catalog object alone.
    svc->aclDocument = ObsAclDocument;
    const auto* keys = &ctx.keys;
    // CheckObs gets the bucket and the addressing style along with the request. keys and skew are
    // copied into the lambda, but keys still points at data owned by ctx, which has to stay alive
    // while requests are served.
    svc->check = [keys, skew](const HttpRequest& req, const BucketAndKey& a, int64_t now) {
      return obsstore::CheckObs({&req, keys, a.bucket, a.virtualHost, now, skew});
    };
    // The handler carries its own copy of svc, as the local ends with this function.
    return [svc](HttpRequest& req) { return svc->Handle(req); };
  };
  return RunStandIn(setup, argc, argv);
}
