// s3-store: a read-only stand-in of Amazon S3 for tests, benchmarks and demos. Objects come from
// a JSON description; every request must carry a valid Signature Version 4. See docs/devstack.md.
#include <memory>
#include <string>

#include "common/s3_layout.h"
#include "common/stand_in_main.h"
#include "s3_store/sigv4_check.h"

using namespace tidemark::devstack;

namespace {

// The defaults for --region, --domain and --clock-skew are repeated as literals in main; keep both
// places in step.
const char* kUsage =
    "usage: s3-store --objects FILE --credentials FILE [options]\n"
    "  --listen HOST:PORT   address to listen on (default 127.0.0.1:0)\n"
    "  --objects FILE       the objects, a JSON description (docs/devstack.md)\n"
    "  --credentials FILE   lines of ACCESS_KEY SECRET_KEY\n"
    "  --region REGION      the region requests must be signed for (default us-east-1)\n"
    "  --domain DOMAIN      hosts BUCKET.DOMAIN name a bucket (default s3.amazonaws.com)\n"
    "  --fault RULE         a fault rule (repeatable), as for vex-store\n"
    "  --seed N             seed of the fault probabilities (default 1)\n"
    "  --clock-skew SECONDS allowed distance of x-amz-date from now (default 900)\n"
    "The first line on standard output is \"listening on HOST:PORT\".\n";

}  // namespace

int main(int argc, char** argv) {
  StandInSetup setup;
  setup.name = "s3-store";
  setup.usage = kUsage;
  setup.ownFlags = {"--region", "--domain", "--clock-skew"};
  setup.makeHandler = [](StandInContext& ctx, std::string* err) -> std::function<HttpResponse(HttpRequest&)> {
    int64_t skew = 900;
    // The call can change skew through the pointer, so it must run before the check lambda below
    // copies the value.
    auto svc = NewS3LayoutService(ctx, "s3.amazonaws.com", &skew, err);
    // Unlike oss-store, this setup attaches neither a restore ledger nor an ACL document function
    // to the service.
    svc->headerPrefix = "x-amz-";
    svc->serverName = "s3-store";
    svc->allUsersURI = "http://acs.amazonaws.com/groups/global/AllUsers";
    svc->archived = {"GLACIER", "DEEP_ARCHIVE"};
    // The count test avoids indexing a flag that was not given. The region is a copy, which the
    // check lambda then owns.
    const std::string region = ctx.flags.count("--region") ? ctx.flags["--region"] : "us-east-1";
    const auto* keys = &ctx.keys;
    // The bucket and key go unused because Signature Version 4 covers the path and the Host header
    // as they arrived. The keys are held by pointer, so ctx must outlive the handler.
    svc->check = [keys, region, skew](const HttpRequest& req, const BucketAndKey&, int64_t now) {
      return s3store::CheckSigV4({&req, keys, region, now, skew});
    };
    return [svc](HttpRequest& req) { return svc->Handle(req); };
  };
  return RunStandIn(setup, argc, argv);
}
