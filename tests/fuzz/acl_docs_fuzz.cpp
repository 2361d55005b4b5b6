// Feeds arbitrary bytes as the ACL documents a source reads for "SAME_AS_SOURCE": the XML
// AccessControlPolicy of the S3 and KS3 providers, the JSON ACL of the VEX store, and the XML
// error reply of a provider. Each is read to grants or an error without crashing; grants
// written back as an ACL document read back to the same grants.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "kvo/vex_model.h"
#include "providers/common/wire.h"

namespace {

using namespace tidemark;

void Check(bool cond) {
  if (!cond) std::abort();
}

std::string WriteAcl(const std::vector<providers::AclGrant>& grants) {
  pugi::xml_document doc;
  auto root = doc.append_child("AccessControlPolicy");
  root.append_attribute("xmlns:xsi") = "http://www.w3.org/2001/XMLSchema-instance";
  auto list = root.append_child("AccessControlList");
  for (const auto& g : grants) {
    auto grant = list.append_child("Grant");
    auto grantee = grant.append_child("Grantee");
    if (!g.GranteeType.empty()) grantee.append_attribute("xsi:type") = g.GranteeType.c_str();
    grantee.append_child("ID").text() = g.ID.c_str();
    grantee.append_child("DisplayName").text() = g.DisplayName.c_str();
    grantee.append_child("URI").text() = g.URI.c_str();
    grant.append_child("Permission").text() = g.Permission.c_str();
  }
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw);
  return out.str();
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
  } catch (const nlohmann::json::parse_error&) {
    // Not JSON: the client reports the parse error.
  }
  return 0;
}
