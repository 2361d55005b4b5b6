#pragma once
// Fault injection for the dev-stack stand-ins: a list of rules, each firing on matching requests
// by count or by probability, so that retries and failures are exercised on a real wire.
//
// Rule text (command-line flag and admin endpoint alike), comma-separated key=value pairs:
//   mode=500|503|http400|status|reset|truncate|delay|flip   (required)
//                 flip: one byte in the middle of the body changes (XOR 0x01): the reply's body,
//                 or, at the vex-store for an upload (PUT of an object or a part), the byte it
//                 stores, whose ETag then is the MD5 of what it stored
//   count=N       fire on N matching requests, then stop (default: no limit)
//   prob=P        fire with probability P in [0,1] (default 1)
//   skip=K        let the first K matching requests through first (default 0)
//   ms=N          delay in milliseconds (mode=delay; default 1000)
//   status=N      reply status (mode=status; default 500)
//   code=TEXT     error code in the JSON body (defaults: 500 InternalError, 503 ServiceUnavailable,
//                 http400 Http400, status: none)
//   body=json|empty|garbage   shape of the error body (default json)
//   method=M      only requests with this method
//   path=PREFIX   only requests whose raw path starts with PREFIX
//   param=NAME    only requests carrying the query parameter NAME (e.g. partNumber, uploads)
//   after=1       (500|503|http400|status) the request is carried out first and only its reply is
//                 replaced: a store that did the work but whose answer was lost or garbled
// Example: "mode=503,count=4,method=PUT".
//
// Thread safety: FaultPlan is thread-safe.
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "util/result.h"

namespace tidemark::devstack {

enum class FaultMode { kStatus500, kStatus503, kHttp400, kStatus, kReset, kTruncate, kDelay, kFlip };

std::string FaultModeName(FaultMode mode);

struct FaultRule {
  FaultMode mode = FaultMode::kStatus500;
  int64_t count = -1;  // -1: no limit
  double probability = 1.0;
  int64_t skip = 0;
  int64_t delayMs = 1000;
  int status = 500;
  std::string code;
  std::string body = "json";
  std::string method;
  std::string pathPrefix;
  std::string param;
  bool after = false;

  // Book-keeping.
  int64_t seen = 0;   // matching requests so far
  int64_t fired = 0;  // times it fired

  // The text form accepted by ParseFaultRule.
  std::string ToString() const;
};

Result<FaultRule> ParseFaultRule(const std::string& text);

// What the stand-in must do to one request.
struct FaultAction {
  FaultMode mode;
  int64_t delayMs = 0;
  int status = 0;
  std::string code;   // error code for the body (may be empty)
  std::string body;   // json | empty | garbage
  std::string rule;   // the rule's text, for the stand-in's records
  bool after = false;  // carry the request out, then answer with the fault
};

class FaultPlan {
 public:
  explicit FaultPlan(uint64_t seed = 1) : rng_(seed) {}

  void Add(FaultRule rule);
  // Replaces every rule with those of `text` (one rule per line; blank lines and lines starting
  // with '#' are ignored). On a bad line nothing changes and the error names the line.
  Status Replace(const std::string& text);
  void Clear();
  // The first matching rule that fires for this request, if any; `params` are the names of the
  // request's query parameters.
  std::optional<FaultAction> Pick(const std::string& method, const std::string& rawPath,
                                  const std::vector<std::string>& params);
  std::vector<FaultRule> Rules() const;
  int64_t Fired() const;

 private:
  mutable std::mutex mu_;
  std::vector<FaultRule> rules_;
  std::mt19937_64 rng_;
  int64_t fired_ = 0;
};

}  // namespace tidemark::devstack
