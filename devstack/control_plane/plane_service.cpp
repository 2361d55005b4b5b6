/*
 * Turns HTTP requests into calls on the control plane and the plane's answers into HTTP replies.
 * Handle routes by path: admin requests and /status go straight to their answers, while the rest
 * passes through HandleFaulted, where a fault rule may replace the exchange or spoil its reply.
 * Operations are authenticated, checked against their digest, matched to one table row, decoded
 * and applied; a slice download needs just the token in its URL. The plane's own refusals, such as
 * an expired token, travel as a statusCode inside an HTTP 200 body, so HTTP error codes mean that
 * the request itself was refused or failed. The fault plan consulted for requests is the one the
 * admin endpoint edits.
 */
#include "control_plane/plane_service.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <sstream>

#include "kvo/kvo_request.h"
#include "util/crypto.h"
#include "util/time_format.h"

namespace tidemark::devstack::controlplane {

namespace {

using nlohmann::json;

// Compared with the path as sent, before percent-decoding, as is the slice prefix.
constexpr std::string_view kAdminPrefix = "/_devstack/";
// The --slice-404 and --slice-short rules in main.cpp spell out this same prefix; change them
// together.
constexpr std::string_view kSlicePrefix = "/slice-";

HttpResponse Reply(int status, const json& body) {
  HttpResponse r;
  r.status = status;
  r.headers.Set("Content-Type", "application/json");
  // Messages may echo bytes from a request. With the replace handler invalid UTF-8 becomes U+FFFD,
  // where the default handler of dump would throw.
  r.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  return r;
}

// The error body every refusal carries, as the VEX store writes it.
HttpResponse Fail(int status, const std::string& code, const std::string& message, const std::string& requestId) {
  return Reply(status, json{{"code", code}, {"message", message}, {"requestId", requestId}});
}

// 16 random bytes as 32 hex digits. The id is a label for matching replies to requests, so a
// failure of the random source is not reported.
std::string NewRequestId() {
  unsigned char raw[16] = {};
  (void)util::RandomBytes(raw, sizeof raw);
  return util::HexEncode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

// One decoded body applied to the plane.
template <auto Decode, auto Apply>
Result<json> Run(ControlPlane& plane, const json& body) {
  // Decode and Apply are template arguments, which gives each operation a plain function of one
  // signature for the table below. A body that does not decode returns its error before the plane
  // is touched.
  auto request = Decode(body);
  if (!request) return request.error();
  return (plane.*Apply)(*request);
}

// One row of the dispatch table: how an operation is recognised, which method it wants and how its
// body is applied.
struct Operation {
  const char* key;     // the bare query key naming the operation
  const char* method;
  Result<json> (*run)(ControlPlane&, const json&);  // null: no body (listTask)
};

// HandleOperation searches this table by query key. Its "Name exactly one operation" message lists
// the same names by hand, so a new row needs a change there too.
constexpr Operation kOperations[] = {
    {"initialization", "POST", &Run<DecodeInit, &ControlPlane::Initialize>},
    {"listTask", "GET", nullptr},
    {"update", "PUT", &Run<DecodeUpdate, &ControlPlane::Update>},
    {"fsNotify", "POST", &Run<DecodeFsNotify, &ControlPlane::FsNotify>},
    {"quit", "PUT", &Run<DecodeQuit, &ControlPlane::Quit>},
    {"getUploadSTS", "POST", &Run<DecodeSts, &ControlPlane::UploadSts>},
};

// The reply of a fault that stands in for the whole exchange; nullopt for the faults that
// change the normal reply (truncate, delay).
std::optional<HttpResponse> FaultInsteadOfReply(const FaultAction& fault, const std::string& requestId) {
  HttpResponse r;
  switch (fault.mode) {
    case FaultMode::kTruncate:
    case FaultMode::kDelay:
    case FaultMode::kFlip:
      return std::nullopt;
    case FaultMode::kReset:
      // The reply carries nothing but the request to reset the connection.
      r.reset = true;
      return r;
    default:
      break;
  }
  // The rule's body kind picks the shape: "json" gives a well-formed error, "garbage" gives HTML
  // under the same status, and other values give the bare status with no body.
  if (fault.body == "json") {
    json j{{"message", "injected fault"}, {"requestId", requestId}};
    if (!fault.code.empty()) j["code"] = fault.code;
    return Reply(fault.status, j);
  }
  r.status = fault.status;
  if (fault.body == "garbage") {
    r.headers.Set("Content-Type", "text/html");
    r.body = "<html>control plane failure</html>";
  }
  return r;
}

// Alters a finished reply in place; modes other than delay and truncate leave it as it is.
void ApplyReplyFault(const FaultAction& fault, HttpResponse& resp) {
  if (fault.mode == FaultMode::kDelay) resp.delay = std::chrono::milliseconds(fault.delayMs);
  if (fault.mode != FaultMode::kTruncate) return;
  if (resp.BodyLength() == 0) {
    // Nothing to cut: announce a body that never comes.
    resp.files.clear();
    resp.body = "{}";
    resp.truncateAt = 0;
  } else {
    // Half of the length, rounded down: a 101-byte reply is cut after 50 bytes.
    resp.truncateAt = resp.BodyLength() / 2;
  }
}

// An admin body: empty means no members.
Result<json> AdminBody(const HttpRequest& req) {
  auto text = req.body.ReadAll();
  if (!text) return text.error();
  // Lets a POST without a body, or with blanks alone, pass as an object in which no member is set.
  if (TrimSpace(*text).empty()) return json::object();
  return ParseObject(*text);
}

// Gives the first value under the name. A query that cannot be parsed looks the same as a missing
// name.
std::optional<std::string> QueryValue(const std::string& rawQuery, const std::string& name) {
  auto q = ParseQuery(rawQuery);
  if (!q) return std::nullopt;
  for (const auto& [k, v] : *q) {
    if (k == name) return v;
  }
  return std::nullopt;
}

// An explicit null counts as absent. HandleAdmin needs this test because its decoded variables
// start at 0 or false, which alone would not tell a given 0 from a missing member.
bool Present(const json& object, std::string_view key) {
  const json* v = kvo::FindKeyFold(object, key);
  return v && !v->is_null();
}

json RulesJson(const FaultPlan& faults) {
  json rules = json::array();
  for (const auto& r : faults.Rules()) rules.push_back({{"rule", r.ToString()}, {"seen", r.seen}, {"fired", r.fired}});
  return json{{"rules", rules}, {"fired", faults.Fired()}};
}

// Adds the rules of `text` (one per line, '#' comments) after the present ones; a bad line
// adds nothing.
Status AppendRules(FaultPlan& faults, const std::string& text) {
  // Rules are gathered here first and reach the plan only after the last line has parsed.
  std::vector<FaultRule> rules;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    line = TrimSpace(line);
    if (line.empty() || line[0] == '#') continue;
    auto rule = ParseFaultRule(line);
    if (!rule) return Error(line + ": " + rule.error().text);
    rules.push_back(*rule);
  }
  for (auto& r : rules) faults.Add(std::move(r));
  return Ok();
}

}  // namespace

PlaneService::PlaneService(ServiceOptions options, ControlPlane& plane, FaultPlan& faults)
    : opts_(std::move(options)), plane_(plane), faults_(faults) {}

// Builds the reply for requests the HTTP server refuses by itself. These do not pass through
// Handle, so the request id and the Server header are made here. For example, 413 maps to
// EntityTooLarge, 501 to NotImplemented and 400 to InvalidRequest.
HttpResponse PlaneService::ServerRefusal(int status, const std::string& message) {
  std::string code = status == 413 ? "EntityTooLarge" : status == 431 ? "RequestHeaderSectionTooLarge"
                   : status >= 500 ? "NotImplemented" : "InvalidRequest";
  HttpResponse r = Fail(status, code, message, NewRequestId());
  r.headers.Set("Server", "control-plane");
  return r;
}

HttpResponse PlaneService::Handle(HttpRequest& req) {
  // The caller's id is kept when there is one, so an error body and the reply header name the same
  // request on both sides.
  std::string requestId = req.headers.GetOr("x-kvo-request-id");
  if (requestId.empty()) requestId = NewRequestId();
  HttpResponse resp;
  // Admin and status requests are answered before any fault is picked; otherwise a rule that
  // matches everything would also hit the request meant to clear it.
  if (std::string_view(req.path).substr(0, kAdminPrefix.size()) == kAdminPrefix) {
    resp = HandleAdmin(req, requestId);
  } else if (req.path == "/status") {
    resp = req.method == "GET" ? Reply(200, plane_.StatusJson()) : Fail(405, "MethodNotAllowed", "GET", requestId);
  } else {
    resp = HandleFaulted(req, requestId);
  }
  // Set after routing, so that replies made up by a fault carry these headers too.
  resp.headers.Set("x-kvo-request-id", requestId);
  resp.headers.Set("Server", "control-plane");
  return resp;
}

// Picks at most one fault per request and applies it at one of three points: instead of the work,
// instead of the answer after the work, or to the finished answer.
HttpResponse PlaneService::HandleFaulted(HttpRequest& req, const std::string& requestId) {
  auto uri = PercentDecode(req.path);
  auto query = ParseQuery(req.rawQuery);
  if (!uri || !query) return Fail(400, "InvalidURI", "Couldn't parse the specified URI.", requestId);
  kvo::ParamMap params;
  std::vector<std::string> names;
  // Two views of the query: names keeps repeated keys for the fault rules, while in params the
  // last value wins, so "a=1&a=2" leaves a as 2.
  for (auto& [k, v] : *query) {
    names.push_back(k);
    params[k] = v;
  }
  // Faults come first: they stand for failures in front of the service.
  std::optional<FaultAction> fault = faults_.Pick(req.method, req.path, names);
  // Returning here means that the plane never sees the request and its state stays as it was.
  // Truncate and delay yield no replacement and fall through to the end.
  if (fault && !fault->after) {
    if (auto instead = FaultInsteadOfReply(*fault, requestId)) return *instead;
  }
  HttpResponse resp;
  // Tested before the API path, so an API path starting with this prefix would never be reached.
  if (std::string_view(req.path).substr(0, kSlicePrefix.size()) == kSlicePrefix) {
    resp = HandleSlice(req, params, requestId);
  } else if (*uri == opts_.apiPath) {
    resp = HandleOperation(req, *uri, params, requestId);
  } else {
    resp = Fail(404, "NotFound", "No such resource.", requestId);
  }
  // With an update the report has been recorded by now, so an agent that sends it again exercises
  // the plane's handling of repeated reports.
  if (fault && fault->after) {
    // Carried out; only the answer is lost.
    if (auto instead = FaultInsteadOfReply(*fault, requestId)) return *instead;
  }
  if (fault) ApplyReplyFault(*fault, resp);
  return resp;
}

HttpResponse PlaneService::HandleOperation(HttpRequest& req, const std::string& uri, const kvo::ParamMap& params,
                                           const std::string& requestId) {
  AuthInput in;
  in.request = &req;
  in.uri = uri;
  in.params = params;
  in.now = util::NowUTCSeconds();
  in.maxClockSkew = opts_.maxClockSkew;
  // Runs before the operation is even looked up, so a request that fails the signature check
  // changes nothing in the plane.
  if (auto failure = VerifyRequest(in, opts_.credentials, nullptr)) {
    return Fail(failure->status, failure->code, failure->message, requestId);
  }
  // The header is optional. When present it must decode to the 16 raw bytes of an MD5 digest, and
  // those are compared with the digest of the body as received.
  if (auto given = req.headers.Get("Content-Md5")) {
    auto raw = util::Base64Decode(TrimSpace(*given));
    if (!raw || raw->size() != 16) return Fail(400, "InvalidDigest", "The Content-Md5 you specified is not valid.", requestId);
    if (*raw != req.body.md5) {
      return Fail(400, "BadDigest", "The Content-Md5 you specified did not match what we received.", requestId);
    }
  }
  // op holds the last match and is used only when named ends up as 1. "?update&quit" counts 2 and
  // is refused, while other keys such as agentToken do not count.
  const Operation* op = nullptr;
  int named = 0;
  for (const auto& o : kOperations) {
    if (params.count(o.key)) {
      op = &o;
      ++named;
    }
  }
  if (named != 1) {
    return Fail(400, "InvalidArgument",
                "Name exactly one operation: initialization, listTask, update, fsNotify, quit or getUploadSTS.", requestId);
  }
  if (req.method != op->method) {
    return Fail(405, "MethodNotAllowed", std::string(op->key) + " wants " + op->method + ".", requestId);
  }
  if (!op->run) {
    // A missing token is passed on as an empty text, leaving the verdict to the plane.
    auto token = params.find("agentToken");
    return Reply(200, plane_.ListTask(token == params.end() ? "" : token->second));
  }
  // Checked before ReadAll, so an oversized body is not loaded as one text.
  if (req.body.size > opts_.maxJsonBytes) return Fail(400, "MalformedRequestBody", "The body is too large.", requestId);
  auto text = req.body.ReadAll();
  if (!text) return Fail(500, "InternalError", "cannot read the request body", requestId);
  auto body = ParseObject(*text);
  if (!body) return Fail(400, "MalformedRequestBody", body.error().text, requestId);
  auto reply = op->run(plane_, *body);
  // Run fails only when decoding fails, hence a 400.
  if (!reply) return Fail(400, "MalformedRequestBody", reply.error().text, requestId);
  return Reply(200, *reply);
}

// There is no signature check here: the token in the URL is what grants the download.
HttpResponse PlaneService::HandleSlice(const HttpRequest& req, const kvo::ParamMap& params,
                                       const std::string& requestId) {
  if (req.method != "GET") return Fail(405, "MethodNotAllowed", "GET", requestId);
  auto token = params.find("token");
  // ResolveSlice also counts the download, so one is counted even if opening the file fails
  // afterwards or a fault cuts the reply.
  auto slice = token == params.end() ? std::nullopt : plane_.ResolveSlice(req.path, token->second);
  if (!slice) return Fail(404, "NoSuchKey", "No such slice URL.", requestId);
  HttpResponse r;
  r.headers.Set("Content-Type", "text/plain");
  // An empty slice is a plain 200 without a body, and no file is opened for it.
  if (slice->bytes == 0) return r;
  int fd = ::open(slice->file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(500, "InternalError", "cannot open the slice file", requestId);
  // The descriptor travels with the response and is not closed here; the length sent is the one
  // recorded for the slice.
  r.files.push_back(HttpResponse::FileBody{slice->file, fd, 0, slice->bytes});
  return r;
}

HttpResponse PlaneService::HandleAdmin(HttpRequest& req, const std::string& requestId) {
  if (opts_.adminToken.empty()) {
    return Fail(404, "NotFound", "The admin endpoints are off (start with --admin-token).", requestId);
  }
  auto given = req.headers.Get("X-Devstack-Admin-Token");
  // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
  // sides. Its running time does not depend on where the bytes differ.
  if (!given || given->size() != opts_.adminToken.size() ||
      CRYPTO_memcmp(given->data(), opts_.adminToken.data(), given->size()) != 0) {
    return Fail(403, "AccessDenied", "Wrong or missing X-Devstack-Admin-Token.", requestId);
  }
  const std::string what = req.path.substr(kAdminPrefix.size());
  const std::string& m = req.method;

  // Handled ahead of the shared body parsing below, because this body is rule text, not JSON.
  if (what == "faults") {
    auto text = req.body.ReadAll();
    if (!text) return Fail(500, "InternalError", "cannot read the request body", requestId);
    Status st;
    if (m == "POST" || m == "PUT") {
      // The mere presence of "append" in the query decides, whatever its value; without it the new
      // text replaces the present rules.
      st = QueryValue(req.rawQuery, "append") ? AppendRules(faults_, *text) : faults_.Replace(*text);
    } else if (m == "DELETE") {
      faults_.Clear();
    } else if (m != "GET") {
      return Fail(405, "MethodNotAllowed", "GET, POST or DELETE", requestId);
    }
    if (!st) return Fail(400, "InvalidArgument", st.error().text, requestId);
    return Reply(200, RulesJson(faults_));
  }
  if (what == "switches" && m == "GET") return Reply(200, plane_.SwitchesJson());

  // Settles the method for the remaining endpoints at once: DELETE is allowed for "task" alone. An
  // unknown name therefore gets 405 with GET and reaches the 404 at the end with POST.
  if (m != "POST" && !(what == "task" && m == "DELETE")) return Fail(405, "MethodNotAllowed", "POST", requestId);
  auto body = AdminBody(req);
  if (!body) return Fail(400, "InvalidArgument", body.error().text, requestId);
  const json& b = *body;

  if (what == "fail-reports") {
    // The starting values serve for absent members: {"count":3} refuses the next three reports
    // with statusCode 2.
    int64_t count = 0, status = kStatusUserNoTasks;
    Status st = FirstError({kvo::JsonField(b, "count", &count), kvo::JsonField(b, "statusCode", &status)});
    if (!st || count < 0) return Fail(400, "InvalidArgument", "want {\"count\":N,\"statusCode\":S}", requestId);
    plane_.FailReports(count, static_cast<int>(status));
    return Reply(200, plane_.SwitchesJson());
  }
  if (what == "tokens") {
    bool expireNow = false;
    int64_t ttl = 0;
    std::string atReport;
    Status st = FirstError({ReadBool(b, "expireNow", &expireNow), kvo::JsonField(b, "ttlSeconds", &ttl),
                            kvo::JsonField(b, "expireAtReport", &atReport)});
    // The members are checked together before the first one takes effect, so a bad one leaves the
    // tokens untouched. A ttlSeconds of 0 is accepted and means no change.
    if (!st || ttl < 0 || (!atReport.empty() && atReport != "any" && atReport != "sliceDone")) {
      return Fail(400, "InvalidArgument",
                  "want {\"expireNow\":true}, {\"ttlSeconds\":N} or {\"expireAtReport\":\"any\"|\"sliceDone\"}",
                  requestId);
    }
    // One request may combine the members; they are applied in this order.
    if (ttl > 0) plane_.SetTokenTtl(ttl);
    if (expireNow) plane_.ExpireTokensNow();
    if (!atReport.empty()) plane_.ExpireTokensAtReport(atReport == "sliceDone");
    return Reply(200, plane_.SwitchesJson());
  }
  if (what == "task") {
    // The task is named in the query, for DELETE and POST alike; the body carries just the
    // changes.
    std::string taskId = QueryValue(req.rawQuery, "taskId").value_or("");
    Status st;
    if (m == "DELETE") {
      st = plane_.RemoveTask(taskId);
    } else {
      TaskChange change;
      int64_t running = 0, start = 0, end = 0;
      bool done = false;
      Status read = FirstError({kvo::JsonField(b, "runningStatus", &running), kvo::JsonField(b, "dailyStartTime", &start),
                                kvo::JsonField(b, "dailyEndTime", &end), ReadBool(b, "dispatchDone", &done)});
      if (!read) return Fail(400, "InvalidArgument", read.error().text, requestId);
      // Copies only the members that were given, since ChangeTask leaves the absent ones alone:
      // {"dailyStartTime":0} sets the start to 0 and keeps the end.
      if (Present(b, "runningStatus")) change.runningStatus = running;
      if (Present(b, "dailyStartTime")) change.dailyStartTime = start;
      if (Present(b, "dailyEndTime")) change.dailyEndTime = end;
      if (Present(b, "dispatchDone")) change.dispatchDone = done;
      st = plane_.ChangeTask(taskId, change);
    }
    if (!st) return Fail(404, "NoSuchTask", st.error().text, requestId);
    return Reply(200, json{{"taskId", taskId}, {"removed", m == "DELETE"}});
  }
  return Fail(404, "NotFound", "unknown admin endpoint", requestId);
}

}  // namespace tidemark::devstack::controlplane
