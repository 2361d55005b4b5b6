// Feeds arbitrary bytes as the ACL documents a source reads for "SAME_AS_SOURCE": the XML
// AccessControlPolicy of the S3 and KS3 providers, the JSON ACL of the VEX store, and the XML
// error reply of a provider. Each is read to grants or an error without crashing; grants
// written back as an ACL document read back to the same grants.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kvo/vex_model.h"
#include "providers/common/wire.h"

namespace {

using namespace tidemark;

void Check(bool cond) {
  if (!cond) std::abort();
}

// Markup characters and white space as character references: white space written raw would
// be dropped or normalised by the reader (a blank-only text, a carriage return).
std::string Escape(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '&' || c == '<' || c == '>' || c == '"' || c == '\'' || c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      out += "&#" + std::to_string(static_cast<int>(c)) + ";";
    } else {
      out += c;
    }
  }
  return out;
}

std::string WriteAcl(const std::vector<providers::AclGrant>& grants) {
  std::string out =
      "<AccessControlPolicy xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><AccessControlList>";
  for (const auto& g : grants) {
    out += "<Grant><Grantee";
    if (!g.GranteeType.empty()) out += " xsi:type=\"" + Escape(g.GranteeType) + "\"";
    out += "><ID>" + Escape(g.ID) + "</ID><DisplayName>" + Escape(g.DisplayName) + "</DisplayName><URI>" +
           Escape(g.URI) + "</URI></Grantee><Permission>" + Escape(g.Permission) + "</Permission></Grant>";
  }
  return out + "</AccessControlList></AccessControlPolicy>";
}

bool SameGrants(const std::vector<providers::AclGrant>& a, const std::vector<providers::AclGrant>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].GranteeType != b[i].GranteeType || a[i].ID != b[i].ID || a[i].DisplayName != b[i].DisplayName ||
        a[i].URI != b[i].URI || a[i].Permission != b[i].Permission) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  auto grants = providers::ParseAclGrants(in);
  if (grants.ok()) {
    auto again = providers::ParseAclGrants(WriteAcl(*grants));
    Check(again.ok() && SameGrants(*again, *grants));
  } else {
    Check(!grants.error().text.empty());
  }

  Error e = providers::ServiceError(403, "403 Forbidden", in, "");
  Check(e.text.find("status code: 403") != std::string::npos);

  try {
    const nlohmann::json j = nlohmann::json::parse(in);
    kvo::vex::GetObjectAclResult acl;
    (void)kvo::vex::FromJson(j, &acl);
  } catch (const nlohmann::json::exception&) {
    // Not JSON, or a number out of range: the client reports the parse error.
  }
  return 0;
}
