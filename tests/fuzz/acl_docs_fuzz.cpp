// Feeds arbitrary bytes as the ACL documents a source reads for "SAME_AS_SOURCE": the XML
// AccessControlPolicy of the S3, KS3 and COS providers (one reader), the canned-ACL document of
// OSS, the JSON ACL of TOS and of the VEX store, and the XML and JSON (TOS) error replies of a
// provider. OBS and FDS sources have no ACL step, so no ACL reader of theirs. Each is read to
// grants or an error without crashing; what was read, written back as a document, reads back
// to the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kvo/vex_model.h"
#include "providers/common/wire.h"
#include "providers/oss/oss_client.h"
#include "providers/tos/tos_client.h"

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

std::string WriteOssAcl(std::string_view canned) {
  return "<AccessControlPolicy><Owner><ID>1</ID></Owner><AccessControlList><Grant>" + Escape(canned) +
         "</Grant></AccessControlList></AccessControlPolicy>";
}

std::string WriteTosAcl(const providers::tos::TosObjectAcl& acl) {
  nlohmann::json grants = nlohmann::json::array();
  for (const auto& g : acl.Grants) {
    grants.push_back({{"Grantee", {{"Type", g.GranteeType}, {"ID", g.ID}, {"DisplayName", g.DisplayName}, {"Canned", g.Canned}}},
                      {"Permission", g.Permission}});
  }
  return nlohmann::json{{"Owner", {{"ID", acl.OwnerID}}}, {"Grants", grants}, {"IsDefault", acl.IsDefault}}.dump();
}

bool SameTosAcl(const providers::tos::TosObjectAcl& a, const providers::tos::TosObjectAcl& b) {
  if (a.OwnerID != b.OwnerID || a.IsDefault != b.IsDefault || a.Grants.size() != b.Grants.size()) return false;
  for (size_t i = 0; i < a.Grants.size(); ++i) {
    const auto &x = a.Grants[i], &y = b.Grants[i];
    if (x.GranteeType != y.GranteeType || x.ID != y.ID || x.DisplayName != y.DisplayName || x.Canned != y.Canned ||
        x.Permission != y.Permission) {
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

  auto canned = providers::oss::ParseOssAcl(in);
  if (canned.ok()) {
    auto again = providers::oss::ParseOssAcl(WriteOssAcl(*canned));
    Check(again.ok() && *again == *canned);
  } else {
    Check(!canned.error().text.empty());
  }

  auto tos = providers::tos::ParseTosAcl(in);
  if (tos.ok()) {
    auto again = providers::tos::ParseTosAcl(WriteTosAcl(*tos));
    Check(again.ok() && SameTosAcl(*again, *tos));
  } else {
    Check(!tos.error().text.empty());
  }

  Error e = providers::ServiceError(403, "403 Forbidden", in, "");
  Check(e.text.find("status code: 403") != std::string::npos);
  Error te = providers::tos::TosServiceError(403, "403 Forbidden", in, "");
  Check(te.text.find("status code: 403") != std::string::npos);

  try {
    const nlohmann::json j = nlohmann::json::parse(in);
    kvo::vex::GetObjectAclResult acl;
    (void)kvo::vex::FromJson(j, &acl);
  } catch (const nlohmann::json::exception&) {
    // Not JSON, or a number out of range: the client reports the parse error.
  }
  return 0;
}
