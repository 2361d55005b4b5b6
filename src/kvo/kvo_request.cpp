/*
 * Turns reply bodies into typed values and service errors. ParseJsonBody reads and closes the
 * body; JsonField picks members out of a parsed object through FindKeyFold, and ParseServiceError
 * uses the same readers for error replies. Parse exceptions are caught and turned into error
 * results.
 */
#include "kvo/kvo_request.h"

#include <climits>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "kvo/headers.h"
#include "util/format.h"

namespace tidemark::kvo {

// Content-Md5 and Content-Length are in the default signed set, so the body must be set before the
// request is signed.
void KvoRequest::SetBody(Body b) {
  body = b.stream;
  length = b.size;
  if (b.size > 0) {
    SetHeader("Content-Md5", b.contentMD5);
    SetHeader("Content-Length", std::to_string(b.size));
  }
}

std::string KvoResponse::Header(std::string_view name) const { return response ? response->Header(name) : ""; }

std::map<std::string, std::string> KvoResponse::Headers() const {
  std::map<std::string, std::string> out;
  if (!response) return out;
  // emplace ignores a key that is already there, which keeps the first of repeated headers.
  for (const auto& h : response->headers) out.emplace(CanonicalHeaderKey(h.name), h.value);
  return out;
}

ReadCloser& KvoResponse::Body() {
  if (!response) return empty_;
  return response->Body();
}

void KvoResponse::CloseBody() {
  if (response) (void)response->Body().Close();
}

Result<nlohmann::json> KvoResponse::ParseJsonBody(long long limit) {
  // One byte past the limit shows an oversized body: with limit 10, an 11th byte is asked for and
  // refused below. limit + 1 must not overflow.
  auto all = ReadAll(Body(), limit + 1);
  // Closed before the result is looked at, so each return below leaves the body closed.
  CloseBody();
  if (!all.ok()) return all.error();
  if (static_cast<long long>(all->size()) > limit) return Error(util::Format("reply body exceeds %d bytes", limit));
  try {
    return nlohmann::json::parse(*all);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

// The result points into object and is valid only while that lives unchanged. With no exact match,
// the first key in map order that folds to the same text wins.
const nlohmann::json* FindKeyFold(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto exact = object.find(std::string(key));
  if (exact != object.end()) return &*exact;
  std::string lower = ToLower(key);
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (ToLower(it.key()) == lower) return &it.value();
  }
  return nullptr;
}

namespace {

Status NumberOutOfRange(const std::string& number, std::string_view key, const char* type) {
  return Error("json: cannot unmarshal number " + number + " into field " + std::string(key) + " of type " + type);
}

}  // namespace

Status JsonField(const nlohmann::json& object, std::string_view key, std::string* out) {
  const nlohmann::json* v = FindKeyFold(object, key);
  if (!v || v->is_null()) return Ok();
  if (!v->is_string()) return Error("json: cannot unmarshal into field " + std::string(key) + " of type string");
  *out = v->get<std::string>();
  return Ok();
}

Status JsonField(const nlohmann::json& object, std::string_view key, int64_t* out) {
  const nlohmann::json* v = FindKeyFold(object, key);
  if (!v || v->is_null()) return Ok();
  // A number written as 3.0 parses as a float and is refused here.
  if (!v->is_number_integer()) return Error("json: cannot unmarshal into field " + std::string(key) + " of type int");
  // A number that does not fit would read as another one (a part number, a size).
  if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
    return NumberOutOfRange(v->dump(), key, "int64");
  }
  *out = v->get<int64_t>();
  return Ok();
}

Status JsonField(const nlohmann::json& object, std::string_view key, int* out) {
  // Starting from the current value makes an absent or null member write it back unchanged.
  int64_t v = *out;
  auto st = JsonField(object, key, &v);
  if (!st.ok()) return st;
  // 3000000000 fits int64 but not int, so it is an error and *out keeps its value.
  if (v < INT_MIN || v > INT_MAX) return NumberOutOfRange(std::to_string(v), key, "int");
  *out = static_cast<int>(v);
  return Ok();
}

Status JsonField(const nlohmann::json& object, std::string_view key, std::vector<std::string>* out) {
  const nlohmann::json* v = FindKeyFold(object, key);
  if (!v || v->is_null()) return Ok();
  if (!v->is_array()) return Error("json: cannot unmarshal into field " + std::string(key) + " of type []string");
  // Gathered aside first, so a bad third element leaves *out as it was.
  std::vector<std::string> items;
  for (const auto& e : *v) {
    if (!e.is_string()) return Error("json: cannot unmarshal into field " + std::string(key) + " of type []string");
    items.push_back(e.get<std::string>());
  }
  *out = std::move(items);
  return Ok();
}

KvoServiceError ParseServiceError(int status, const std::string& statusText, const std::string& requestId,
                                  const std::string& body) {
  KvoServiceError err{"", statusText, requestId, status};
  if (!body.empty()) {
    bool ok = static_cast<long long>(body.size()) <= kMaxErrorReplyBytes;
    try {
      auto j = ok ? nlohmann::json::parse(body) : nlohmann::json();
      if (ok && !j.is_null()) {
        if (!j.is_object()) {
          ok = false;
        } else {
          // Starting from err keeps the status text and header id for keys the body lacks; one bad
          // field drops the whole copy.
          KvoServiceError parsed = err;
          ok = JsonField(j, "Code", &parsed.Code).ok() && JsonField(j, "Message", &parsed.Message).ok() &&
               JsonField(j, "RequestId", &parsed.RequestId).ok() && JsonField(j, "StatusCode", &parsed.StatusCode).ok();
          if (ok) err = parsed;
        }
      }
    } catch (const std::exception&) {
      ok = false;
    }
    // The real status stays, so the default retry policy still repeats a 503 whose body is an HTML
    // page.
    if (!ok) return KvoServiceError{"MalformedJSON", "Service json error message decode failed", requestId, status};
    return err;
  }
  // Reached only with an empty body, as in replies to HEAD; the code then comes from the status
  // alone.
  switch (status) {
    case 400: err.Code = "InvalidHTTPRequest"; break;
    case 403: err.Code = "AccessDenied"; break;
    case 412: err.Code = "PreconditionFailed"; break;
    case 500: err.Code = "InternalError"; break;
    default: {
      // "404 Not Found" -> "NotFound"
      auto sp = statusText.find(' ');
      std::string rest = sp == std::string::npos ? "" : statusText.substr(sp + 1);
      std::string code;
      for (char c : rest) {
        if (c != ' ') code.push_back(c);
      }
      err.Code = code;
    }
  }
  return err;
}

}  // namespace tidemark::kvo
