// ks3-store: a read-only stand-in of Kingsoft KS3 for tests and demos. Objects come from a JSON
// description; every request must carry a valid "KSS" signature. See docs/devstack.md.
#include <memory>
#include <string>

#include "common/s3_layout.h"
#include "common/stand_in_main.h"
#include "ks3_store/kss_check.h"

using namespace tidemark::devstack;

namespace {

// The default domain and skew quoted here repeat values set in main, so they have to be changed
// together.
const char* kUsage =
    "usage: ks3-store --objects FILE --credentials FILE [options]\n"
    "  --listen HOST:PORT   address to listen on (default 127.0.0.1:0)\n"
    "  --objects FILE       the objects, a JSON description (docs/devstack.md)\n"
    "  --credentials FILE   lines of ACCESS_KEY SECRET_KEY\n"
    "  --domain DOMAIN      hosts BUCKET.DOMAIN name a bucket (default ks3-cn-beijing.ksyuncs.com)\n"
    "  --fault RULE         a fault rule (repeatable), as for vex-store\n"
    "  --seed N             seed of the fault probabilities (default 1)\n"
    "  --clock-skew SECONDS allowed distance of the Date header from now (default 900)\n"
    "The first line on standard output is \"listening on HOST:PORT\".\n";

}  // namespace

int main(int argc, char** argv) {
  StandInSetup setup;
  setup.name = "ks3-store";
  setup.usage = kUsage;
  setup.ownFlags = {"--domain", "--clock-skew"};
  setup.makeHandler = [](StandInContext& ctx, std::string* err) -> std::function<HttpResponse(HttpRequest&)> {
    int64_t skew = 900;
    // The call receives the address of skew and may change it, so it has to precede the check
    // lambda, which copies the number.
    auto svc = NewS3LayoutService(ctx, "ks3-cn-beijing.ksyuncs.com", &skew, err);
    svc->headerPrefix = "x-kss-";
    svc->serverName = "ks3-store";
    svc->allUsersURI = "http://acs.ksyun.com/groups/global/AllUsers";
    svc->archived = {"ARCHIVE"};
    const auto* keys = &ctx.keys;
    // The bucket and the addressing style are passed on because CheckKss needs them to rebuild the
    // signed resource. keys is a copied pointer into ctx, which therefore has to outlive the
    // handler.
    svc->check = [keys, skew](const HttpRequest& req, const BucketAndKey& a, int64_t now) {
      return ks3store::CheckKss({&req, keys, a.bucket, a.virtualHost, now, skew});
    };
    // Capturing svc by value keeps it usable after the local goes out of scope.
    return [svc](HttpRequest& req) { return svc->Handle(req); };
  };
  return RunStandIn(setup, argc, argv);
}
