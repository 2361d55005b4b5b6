/*
 * Signs and sends one HTTP request on a libcurl handle that the caller owns and passes in again
 * for the next one. BareRequest builds and signs the headers, then sets the callbacks: ReadCb
 * feeds the body from an Upload cursor, WriteCb collects the reply and HeaderCb picks out the
 * ETag.
 */
#pragma once
// The baselines of the benchmarks: one signed request on a reused libcurl easy handle,
// with no retries, pooling layer or body replay of our own, so a bench can compare the
// client stack with the bare transport sending the same bytes to the same store.
#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "kvo/signer.h"
#include "util/crypto.h"
#include "util/time_format.h"

namespace tidemark::bench {

// Read position in a body it does not own; `pos` never passes the body's size.
struct Upload {
  const std::string* data;
  size_t pos = 0;
};

// A 10-byte body read through a 4-byte buffer goes out as 4, 4 and 2 bytes; a further call returns
// 0, which libcurl takes as the end of the data.
inline size_t ReadCb(char* buf, size_t size, size_t n, void* u) {
  auto* up = static_cast<Upload*>(u);
  size_t k = std::min(size * n, up->data->size() - up->pos);
  std::memcpy(buf, up->data->data() + up->pos, k);
  up->pos += k;
  return k;
}

// Appends, so a string that is not empty keeps its old text in front. Returning fewer bytes than
// given would make libcurl abort the transfer.
inline size_t WriteCb(char* data, size_t size, size_t n, void* s) {
  static_cast<std::string*>(s)->append(data, size * n);
  return size * n;
}

// libcurl calls this once per header line. The name is lowercased first because header names
// ignore case; a value of "ab12" in quotes is stored without them.
inline size_t HeaderCb(char* data, size_t size, size_t n, void* s) {
  std::string line(data, size * n);
  std::string name = line.substr(0, 5);
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (name == "etag:") {
    std::string v = line.substr(5);
    v.erase(std::remove_if(v.begin(), v.end(), [](char c) { return c == '"' || c == ' ' || c == '\r' || c == '\n'; }),
            v.end());
    *static_cast<std::string*>(s) = v;
  }
  return size * n;
}

// One request on a reused easy handle; returns the status (0 on a transport error), fills
// the ETag and the reply body.
inline long BareRequest(CURL* h, const std::string& endpoint, const std::string& ak, const std::string& sk,
                        const std::string& method, const std::string& path, const kvo::ParamMap& params,
                        const std::string* body, std::string* etag, std::string* reply, bool withMd5 = false) {

  kvo::HeaderMap headers;
  headers["Host"] = endpoint;
  // The same date string is signed here and sent below; two different values would break the
  // signature.
  headers["x-kvo-date"] = kvo::FormatISO8601Date(util::NowUTCSeconds());
  if (body) headers["Content-Length"] = std::to_string(body->size());
  if (body && withMd5) headers["Content-Md5"] = util::Base64Encode(util::Md5(*body));
  kvo::KvoCredentials cred{ak, sk, ""};
  std::string auth = kvo::BuildAuthorization(cred, headers["x-kvo-date"], 1800, method, path, params,
                                                       headers, kvo::DEFAULT_HEADERS_TO_SIGN());
  // The path is encoded here, but the parameters are appended as they are, so callers must pass
  // them URL-ready. An empty value gives just the key, without "=".
  std::string url = "http://" + endpoint + kvo::UriEncode(path, false);
  bool first = true;
  for (const auto& [k, v] : params) {
    url += first ? "?" : "&";
    first = false;
    url += k + (v.empty() ? "" : "=" + v);
  }
  curl_slist* list = nullptr;
  list = curl_slist_append(list, ("x-kvo-date: " + headers["x-kvo-date"]).c_str());
  list = curl_slist_append(list, ("Authorization: " + auth).c_str());
  // An empty "Expect:" stops libcurl from adding its own header and waiting for a 100 reply before
  // the body.
  list = curl_slist_append(list, "Expect:");
  if (withMd5 && body) list = curl_slist_append(list, ("Content-Md5: " + headers["Content-Md5"]).c_str());
  Upload up{body};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteCb);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, reply);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, HeaderCb);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, etag);
  // Set on every call, because a reused handle keeps the options of the request before.
  curl_easy_setopt(h, CURLOPT_UPLOAD, body ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (body) {
    curl_easy_setopt(h, CURLOPT_READFUNCTION, ReadCb);
    curl_easy_setopt(h, CURLOPT_READDATA, &up);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
  }
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(list);
  // The handle still points at the freed list, so the pointer is cleared before the handle is used
  // again.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  if (rc != CURLE_OK) {
    std::fprintf(stderr, "baseline %s %s: %s\n", method.c_str(), path.c_str(), curl_easy_strerror(rc));
    return 0;
  }
  return status;
}

}  // namespace tidemark::bench
