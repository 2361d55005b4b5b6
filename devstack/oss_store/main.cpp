// oss-store: a stand-in of Alibaba OSS for tests and demos. Objects come from a JSON
// description and are read-only, except for the restore state of archived objects, which a
// restore request moves along; every request must carry a valid "OSS AK:SIG" signature. See
// docs/devstack.md.
#include <cstdio>
#include <memory>
#include <string>

#include "common/restore_ledger.h"
#include "common/s3_layout.h"
#include "common/stand_in_main.h"
#include "oss_store/oss_check.h"

using namespace tidemark::devstack;

namespace {

// The defaults shown for --domain, --restore-seconds, --restore-keep and --clock-skew are written
// again as literals in main, so a change has to be made in both places.
const char* kUsage =
    "usage: oss-store --objects FILE --credentials FILE [options]\n"
    "  --listen HOST:PORT       address to listen on (default 127.0.0.1:0)\n"
    "  --objects FILE           the objects, a JSON description (docs/devstack.md)\n"
    "  --credentials FILE       lines of ACCESS_KEY_ID ACCESS_KEY_SECRET\n"
    "  --domain DOMAIN          hosts BUCKET.DOMAIN name a bucket (default oss-cn-hangzhou.aliyuncs.com)\n"
    "  --restore-seconds N      a requested restore is done after N seconds (default 60)\n"
    "  --restore-keep N         a restored copy stays readable for N seconds (default 86400)\n"
    "  --fault RULE             a fault rule (repeatable), as for vex-store\n"
    "  --seed N                 seed of the fault probabilities (default 1)\n"
    "  --clock-skew SECONDS     allowed distance of the Date header from now (default 900)\n"
    "The first line on standard output is \"listening on HOST:PORT\"; each restore request then\n"
    "prints \"restore BUCKET/KEY: STATUS\".\n";

// obj.acl is placed between the Grant tags without escaping, so it must already be text that is
// valid inside an XML element.
std::string OssAclDocument(const CatalogObject& obj) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<AccessControlPolicy><Owner><ID>owner-id</ID>"
         "<DisplayName>owner</DisplayName></Owner><AccessControlList><Grant>" +
         obj.acl + "</Grant></AccessControlList></AccessControlPolicy>";
}

}  // namespace

int main(int argc, char** argv) {
  StandInSetup setup;
  setup.name = "oss-store";
  setup.usage = kUsage;
  setup.ownFlags = {"--domain", "--clock-skew", "--restore-seconds", "--restore-keep"};
  setup.makeHandler = [](StandInContext& ctx, std::string* err) -> std::function<HttpResponse(HttpRequest&)> {
    int64_t skew = 900;
    // skew is passed by address so that the call can change it. The call has to come before the
    // check below is built, because that lambda copies the value.
    auto svc = NewS3LayoutService(ctx, "oss-cn-hangzhou.aliyuncs.com", &skew, err);
    int64_t restoreSeconds = 60, keep = 86400;
    // std::stoll throws on text that is no number and on one out of range. Both end in the same
    // message through err, and the function still goes on to return a handler, so the caller has
    // to look at err.
    try {
      // The count test keeps the default when the flag is absent; indexing alone would yield an
      // empty string, on which std::stoll throws.
      if (ctx.flags.count("--restore-seconds")) restoreSeconds = std::stoll(ctx.flags["--restore-seconds"]);
      if (ctx.flags.count("--restore-keep")) keep = std::stoll(ctx.flags["--restore-keep"]);
    } catch (...) {
      *err = "bad --restore-seconds or --restore-keep";
    }
    if (restoreSeconds < 0 || keep < 0) *err = "--restore-seconds and --restore-keep want non-negative numbers";
    // Lives as long as the process: the handler uses it until the server stops.
    auto ledger = std::make_shared<RestoreLedger>(restoreSeconds, keep, stdout);
    svc->headerPrefix = "x-oss-";
    svc->serverName = "oss-store";
    svc->archived = {"Archive"};
    svc->aclDocument = OssAclDocument;
    svc->restores = ledger.get();
    // The check holds a pointer to the key map inside ctx, not a copy, so ctx must outlive the
    // handler.
    const auto* keys = &ctx.keys;
    svc->check = [keys, skew](const HttpRequest& req, const BucketAndKey& a, int64_t now) {
      // The initialiser goes by position and must follow the field order of OssCheckInput. The
      // time and the skew are both int64_t, so swapping them would still compile.
      return ossstore::CheckOss({&req, keys, a.bucket, a.key, now, skew});
    };
    // The service holds only the raw pointer from ledger.get(). Capturing the shared pointer here
    // is what keeps the ledger alive as long as the handler.
    return [svc, ledger](HttpRequest& req) { return svc->Handle(req); };
  };
  return RunStandIn(setup, argc, argv);
}
