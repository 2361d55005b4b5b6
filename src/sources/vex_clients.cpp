/*
 * Supplies VEX clients through the ClientMaps cache, in one form for a task's own keys and one for
 * share credentials. Both hand LoadOrBuild a key and a builder, and both builders rely on
 * buildVexClient for the common configuration. An error from any building step is returned in
 * place of a client.
 */
#include "sources/vex_clients.h"

#include "kvo/signer.h"
#include "sources/data_source.h"
#include "util/format.h"

namespace tidemark::sources {
namespace {

Result<std::shared_ptr<kvo::vex::Client>> buildVexClient(const std::string& ak, const std::string& sk,
                                                         const std::string& endpoint) {
  kvo::vex::VexClientConfiguration cfg;
  cfg.Ak = ak;
  cfg.Sk = sk;
  cfg.Endpoint = endpoint;
  cfg.RedirectDisabled = true;
  cfg.PathStyleEnable = false;
  // The check at client creation alone would let a name answer differently at connect time.
  if (const auto& pinned = CurrentSourceSettings().ServiceTransport) cfg.Http = &pinned->Client();
  auto client = kvo::vex::NewClientWithConfig(cfg);
  if (!client.ok()) return Error(client.error().text());
  return *client;
}

}  // namespace

Result<std::shared_ptr<kvo::vex::Client>> getVexClient(const std::string& ak, const std::string& sk,
                                                        const std::string& endpoint, const std::string& bucketName,
                                                        ClientMaps& maps) {
  // The leading tag keeps the two kinds of client apart, since both keys go on with four strings
  // that differ only in meaning.
  const ClientKey key{"vex", ak, sk, endpoint, bucketName};
  return maps.LoadOrBuild<kvo::vex::Client>(key, [&]() -> Result<std::shared_ptr<kvo::vex::Client>> {
    const SourceSettings& settings = CurrentSourceSettings();
    if (settings.IsCheckInternalIP) {
      // The check sits inside the builder, so it precedes the creation of a client and a failure
      // returns before one exists.
      if (Status st = net::SSRFCheck(endpoint, settings.Guard); !st.ok()) {
        return util::Errorf("check dest endpoint: %s failed, err: %s", endpoint, st.error().text);
      }
    }
    return buildVexClient(ak, sk, endpoint);
  });
}

Result<std::shared_ptr<kvo::vex::Client>> getVexShareClient(const std::string& ak, const std::string& sk,
                                                             const std::string& token, const std::string& endpoint,
                                                             ClientMaps& maps) {
  const ClientKey key{"vexshare", ak, sk, token, endpoint};
  return maps.LoadOrBuild<kvo::vex::Client>(key, [&]() -> Result<std::shared_ptr<kvo::vex::Client>> {
    auto client = buildVexClient(ak, sk, endpoint);
    if (!client.ok()) return client.error();
    auto creds = kvo::NewSessionKvoCredentials(ak, sk, token);
    // The client starts with ak and sk alone; the session credentials must replace them before it
    // is returned, or requests would go out without the token.
    if (!creds.ok()) return creds.error();
    (*client)->SetCredentials(*creds);
    return *client;
  });
}

}  // namespace tidemark::sources
