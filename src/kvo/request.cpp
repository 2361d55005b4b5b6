/*
 * Fills a request's address and headers: SetEndpoint splits off the protocol, SetHost takes the
 * port, and SetHeader stores one value per name whatever its case.
 */
#include "kvo/request.h"

namespace tidemark::kvo {

void Request::SetEndpoint(std::string_view endpoint) {
  auto pos = endpoint.find("://");
  if (pos != std::string_view::npos) {
    // Set before SetHost, which picks the default port from it.
    protocol = std::string(endpoint.substr(0, pos));
    SetHost(endpoint.substr(pos + 3));
  } else {
    protocol = "http";
    SetHost(endpoint);
  }
}

void Request::SetHost(std::string_view h) {
  host = std::string(h);
  auto colon = h.find(':');
  if (colon != std::string_view::npos) {
    std::string_view rest = h.substr(colon + 1);
    // At most five digits keep v at 99999 or less, so it cannot overflow.
    bool numeric = !rest.empty() && rest.size() <= 5;
    int v = 0;
    for (char c : rest) {
      if (c < '0' || c > '9') {
        numeric = false;
        break;
      }
      v = v * 10 + (c - '0');
    }
    if (numeric) port = v;
  }
  if (port == 0) {
    if (protocol == "http") port = 80;
    if (protocol == "https") port = 443;
  }
}

void Request::SetHeader(std::string_view name, std::string value) {
  auto it = headers.find(name);
  if (it != headers.end() && it->first != name) {
    // A map key cannot be changed in place, so the entry is erased to take the new spelling.
    headers.erase(it);
    it = headers.end();
  }
  if (it == headers.end()) {
    headers.emplace(std::string(name), std::move(value));
  } else {
    it->second = std::move(value);
  }
}

}  // namespace tidemark::kvo
