#pragma once
// Cached VEX clients for the sources: one per (ak, sk, endpoint, bucket) for tasks with their
// own credentials, one per (ak, sk, token, endpoint) for share credentials.
// Thread safety: safe for concurrent use (the cache is ClientMaps; clients are thread-safe).
#include <memory>
#include <string>

#include "kvo/vex_client.h"
#include "sources/client_maps.h"
#include "util/result.h"

namespace tidemark::sources {

// With IsCheckInternalIP set, a new client's endpoint must first pass the address check
// ("check dest endpoint: %s failed, err: %s"). Redirects are not followed; virtual-host
// addressing as the endpoint allows.
Result<std::shared_ptr<kvo::vex::Client>> getVexClient(const std::string& ak, const std::string& sk,
                                                        const std::string& endpoint, const std::string& bucketName,
                                                        ClientMaps& maps = DefaultClientMaps());

// A VEX client whose credentials are session credentials from ak, sk and token. The token is
// part of the cache key: a renewed token must not be served a client holding the old one.
Result<std::shared_ptr<kvo::vex::Client>> getVexShareClient(const std::string& ak, const std::string& sk,
                                                             const std::string& token, const std::string& endpoint,
                                                             ClientMaps& maps = DefaultClientMaps());

}  // namespace tidemark::sources
