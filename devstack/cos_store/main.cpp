// cos-store: a read-only stand-in of Tencent COS for tests and demos. Objects come from a JSON
// description; every request must carry a valid q-sign-algorithm=sha1 signature. See
// docs/devstack.md.
#include <memory>
#include <string>

#include "common/s3_layout.h"
#include "common/stand_in_main.h"
#include "cos_store/cos_check.h"

using namespace tidemark::devstack;

namespace {

// Usage text handed to RunStandIn through setup; the 900 it quotes for --clock-skew matches the
// initial value of skew in main, so the two have to change together.
const char* kUsage =
    "usage: cos-store --objects FILE --credentials FILE [options]\n"
    "  --listen HOST:PORT   address to listen on (default 127.0.0.1:0)\n"
    "  --objects FILE       the objects, a JSON description (docs/devstack.md)\n"
    "  --credentials FILE   lines of SECRET_ID SECRET_KEY\n"
    "  --domain DOMAIN      hosts BUCKET.DOMAIN name a bucket (default cos.ap-guangzhou.myqcloud.com)\n"
    "  --bucket BUCKET      the bucket of any other host (an IP endpoint); the path is the key\n"
    "  --fault RULE         a fault rule (repeatable), as for vex-store\n"
    "  --seed N             seed of the fault probabilities (default 1)\n"
    "  --clock-skew SECONDS how far a signature's start may lie in the future (default 900)\n"
    "The first line on standard output is \"listening on HOST:PORT\".\n";

}  // namespace

int main(int argc, char** argv) {
  StandInSetup setup;
  setup.name = "cos-store";
  setup.usage = kUsage;
  setup.ownFlags = {"--domain", "--bucket", "--clock-skew"};
  setup.makeHandler = [](StandInContext& ctx, std::string* err) -> std::function<HttpResponse(HttpRequest&)> {
    int64_t skew = 900;
    // skew is passed by address so that the call can replace the 900 second default. This has to
    // come before the check is built, because that lambda copies the value skew holds at that
    // moment.
    auto svc = NewS3LayoutService(ctx, "cos.ap-guangzhou.myqcloud.com", &skew, err);
    svc->headerPrefix = "x-cos-";
    svc->serverName = "cos-store";
    svc->allUsersURI = "http://cam.qcloud.com/groups/global/AllUsers";
    svc->archived = {"ARCHIVE", "DEEP_ARCHIVE"};
    // The count test comes first because operator[] would insert an empty value for an absent flag
    // and overwrite the default bucket with it.
    if (ctx.flags.count("--bucket")) svc->defaultBucket = ctx.flags["--bucket"];
    const auto* keys = &ctx.keys;
    // The address parameter stays unnamed because CheckCos takes no bucket. keys points into ctx,
    // so ctx has to outlive the handler.
    svc->check = [keys, skew](const HttpRequest& req, const BucketAndKey&, int64_t now) {
      return cosstore::CheckCos({&req, keys, now, skew});
    };
    // svc is captured by value, since the local is gone once this function returns.
    return [svc](HttpRequest& req) { return svc->Handle(req); };
  };
  return RunStandIn(setup, argc, argv);
}
