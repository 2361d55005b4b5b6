/*
 * Turns JSON replies of the object store into the result records, and turns a part list and an ACL
 * record back into JSON. The readers share one pattern: a null document succeeds and changes
 * nothing, any other non-object is an error, scalar fields go straight into the caller's record,
 * and lists are built in a local vector that is moved in only after each element has parsed. On an
 * error the scalar fields may therefore already be changed while the list is still the old one.
 * The two checks at the top are plain string comparisons, used by neither readers nor writers
 * here.
 */
#include "kvo/vex_model.h"

#include <nlohmann/json.hpp>

#include "kvo/kvo_request.h"

namespace tidemark::kvo::vex {

// The match is exact and case-sensitive, so "standard" fails, and so does an empty string; a
// caller for whom empty means "not set" has to test for that first.
bool IsValidStorageClass(const std::string& s) {
  return s == STORAGE_CLASS_STANDARD || s == STORAGE_CLASS_STANDARD_IA || s == STORAGE_CLASS_COLD ||
         s == STORAGE_CLASS_ARCHIVE || s == STORAGE_CLASS_MAZ_STANDARD || s == STORAGE_CLASS_MAZ_STANDARD_IA;
}

bool IsValidCannedAcl(const std::string& s) {
  return s == CANNED_ACL_PRIVATE || s == CANNED_ACL_PUBLIC_READ || s == CANNED_ACL_PUBLIC_READ_WRITE;
}

namespace {

// `what` is the record name placed in the message, as in "json: cannot unmarshal non-object into
// ListPartsResult".
Status NotObject(const char* what) { return Error(std::string("json: cannot unmarshal non-object into ") + what); }

}  // namespace

Status FromJson(const nlohmann::json& j, InitiateMultipartUploadResult* out) {
  if (j.is_null()) return Ok();
  if (!j.is_object()) return NotObject("InitiateMultipartUploadResult");
  // The braced list is built in full before the loop starts, so all the fields are attempted, left
  // to right, even when an early one fails. The loop then only picks the first error in that
  // order.
  for (auto st : {JsonField(j, "bucket", &out->Bucket), JsonField(j, "key", &out->Key),
                  JsonField(j, "uploadId", &out->UploadId)}) {
    if (!st.ok()) return st;
  }
  return Ok();
}

// ContentCrc32 is left alone because it comes from a reply header, not from this document.
Status FromJson(const nlohmann::json& j, CompleteMultipartUploadResult* out) {
  if (j.is_null()) return Ok();
  if (!j.is_object()) return NotObject("CompleteMultipartUploadResult");
  for (auto st : {JsonField(j, "location", &out->Location), JsonField(j, "bucket", &out->Bucket),
                  JsonField(j, "key", &out->Key), JsonField(j, "eTag", &out->ETag)}) {
    if (!st.ok()) return st;
  }
  return Ok();
}

Status FromJson(const nlohmann::json& j, GetObjectAclResult* out) {
  if (j.is_null()) return Ok();
  if (!j.is_object()) return NotObject("GetObjectAclResult");
  const nlohmann::json* list = FindKeyFold(j, "accessControlList");
  // A missing or null list succeeds and leaves AccessControlList as the caller passed it, whereas
  // an empty array replaces it with an empty vector.
  if (!list || list->is_null()) return Ok();
  if (!list->is_array()) return Error("json: cannot unmarshal accessControlList");
  std::vector<GrantType> grants;
  for (const auto& g : *list) {
    // Null is accepted for the list as a whole but not for an element: [null] is an error.
    if (!g.is_object()) return Error("json: cannot unmarshal grant");
    GrantType grant;
    // A grant without grantees is kept, with an empty Grantee vector.
    if (const nlohmann::json* gs = FindKeyFold(g, "grantee"); gs && !gs->is_null()) {
      if (!gs->is_array()) return Error("json: cannot unmarshal grantee");
      for (const auto& e : *gs) {
        GranteeType gt;
        if (!e.is_object()) return Error("json: cannot unmarshal grantee");
        if (auto st = JsonField(e, "id", &gt.Id); !st.ok()) return st;
        grant.Grantee.push_back(gt);
      }
    }
    for (auto st : {JsonField(g, "permission", &grant.Permission), JsonField(g, "resource", &grant.Resource),
                    JsonField(g, "notResource", &grant.NotResource), JsonField(g, "effect", &grant.Effect)}) {
      if (!st.ok()) return st;
    }
    // Condition and the referer inside it are both optional; when absent, their vectors stay empty
    // in the new grant.
    if (const nlohmann::json* c = FindKeyFold(g, "condition"); c && !c->is_null()) {
      if (!c->is_object()) return Error("json: cannot unmarshal condition");
      for (auto st : {JsonField(*c, "ipAddress", &grant.Condition.IpAddress),
                      JsonField(*c, "vpcId", &grant.Condition.VpcId)}) {
        if (!st.ok()) return st;
      }
      if (const nlohmann::json* r = FindKeyFold(*c, "referer"); r && !r->is_null()) {
        if (!r->is_object()) return Error("json: cannot unmarshal referer");
        for (auto st : {JsonField(*r, "stringLike", &grant.Condition.Referer.StringLike),
                        JsonField(*r, "stringEquals", &grant.Condition.Referer.StringEquals)}) {
          if (!st.ok()) return st;
        }
      }
    }
    grants.push_back(std::move(grant));
  }
  // Reached only when all grants have parsed, so a bad third grant does not leave the caller with
  // the first two.
  out->AccessControlList = std::move(grants);
  return Ok();
}

namespace {

// Strict about type: the string "true" or the number 1 is an error, not true. A missing or null
// key keeps the value already in *out.
Status BoolField(const nlohmann::json& j, std::string_view key, bool* out) {
  const nlohmann::json* v = FindKeyFold(j, key);
  if (!v || v->is_null()) return Ok();
  if (!v->is_boolean()) return Error("json: cannot unmarshal into field " + std::string(key) + " of type bool");
  *out = v->get<bool>();
  return Ok();
}

// The list member `key` of `j`, or null when absent; an error when it is not a list.
Result<const nlohmann::json*> ListField(const nlohmann::json& j, std::string_view key) {
  const nlohmann::json* v = FindKeyFold(j, key);
  // The cast gives the null pointer the Result's value type, making "absent" a success that holds
  // null, distinct from an error.
  if (!v || v->is_null()) return static_cast<const nlohmann::json*>(nullptr);
  if (!v->is_array()) return Error("json: cannot unmarshal " + std::string(key));
  // The pointer refers into `j`, so it is valid only while that document lives and is not
  // modified.
  return v;
}

}  // namespace

Status FromJson(const nlohmann::json& j, ListMultipartUploadsResult* out) {
  if (j.is_null()) return Ok();
  if (!j.is_object()) return NotObject("ListMultipartUploadsResult");
  for (auto st : {JsonField(j, "bucket", &out->Bucket), JsonField(j, "prefix", &out->Prefix),
                  JsonField(j, "keyMarker", &out->KeyMarker), JsonField(j, "nextKeyMarker", &out->NextKeyMarker),
                  JsonField(j, "maxUploads", &out->MaxUploads), BoolField(j, "isTruncated", &out->IsTruncated)}) {
    if (!st.ok()) return st;
  }
  auto list = ListField(j, "uploads");
  if (!list.ok()) return list.error();
  // The first * unwraps the Result and the second, in the loop below, follows the pointer, so this
  // null test must come before the loop.
  if (!*list) return Ok();
  std::vector<MultipartUploadSummary> uploads;
  for (const auto& u : **list) {
    if (!u.is_object()) return Error("json: cannot unmarshal upload");
    MultipartUploadSummary s;
    for (auto st : {JsonField(u, "key", &s.Key), JsonField(u, "uploadId", &s.UploadId),
                    JsonField(u, "initiated", &s.Initiated), JsonField(u, "storageClass", &s.StorageClass)}) {
      if (!st.ok()) return st;
    }
    // An upload without an owner is accepted, with both owner strings empty.
    if (const nlohmann::json* o = FindKeyFold(u, "owner"); o && !o->is_null()) {
      if (!o->is_object()) return Error("json: cannot unmarshal owner");
      for (auto st : {JsonField(*o, "id", &s.Owner.Id), JsonField(*o, "displayName", &s.Owner.DisplayName)}) {
        if (!st.ok()) return st;
      }
    }
    uploads.push_back(std::move(s));
  }
  out->Uploads = std::move(uploads);
  return Ok();
}

Status FromJson(const nlohmann::json& j, ListPartsResult* out) {
  if (j.is_null()) return Ok();
  if (!j.is_object()) return NotObject("ListPartsResult");
  for (auto st : {JsonField(j, "bucket", &out->Bucket), JsonField(j, "key", &out->Key),
                  JsonField(j, "uploadId", &out->UploadId), JsonField(j, "initiated", &out->Initiated),
                  JsonField(j, "storageClass", &out->StorageClass),
                  JsonField(j, "partNumberMarker", &out->PartNumberMarker),
                  JsonField(j, "nextPartNumberMarker", &out->NextPartNumberMarker),
                  JsonField(j, "maxParts", &out->MaxParts), BoolField(j, "isTruncated", &out->IsTruncated)}) {
    if (!st.ok()) return st;
  }
  auto list = ListField(j, "parts");
  if (!list.ok()) return list.error();
  // The marker and truncation fields are already stored by now, so a page without "parts" still
  // reports its paging state.
  if (!*list) return Ok();
  std::vector<ListPartType> parts;
  for (const auto& p : **list) {
    if (!p.is_object()) return Error("json: cannot unmarshal part");
    ListPartType part;
    for (auto st : {JsonField(p, "partNumber", &part.PartNumber), JsonField(p, "lastModified", &part.LastModified),
                    JsonField(p, "eTag", &part.ETag), JsonField(p, "size", &part.Size)}) {
      if (!st.ok()) return st;
    }
    parts.push_back(std::move(part));
  }
  out->Parts = std::move(parts);
  return Ok();
}

std::string CompleteMultipartUploadBody(const CompleteMultipartUploadArgs& args) {
  // Starting from an explicit array makes an empty part list serialise as {"parts":[]} instead of
  // null. Parts keep the caller's order; they are neither sorted nor checked for duplicates here.
  nlohmann::json parts = nlohmann::json::array();
  for (const auto& p : args.Parts) parts.push_back({{"partNumber", p.PartNumber}, {"eTag", p.ETag}});
  // An ETag comes from a peer and need not be UTF-8; the default serialisation throws on such
  // text. Invalid bytes become U+FFFD instead (the store then refuses the part list).
  return nlohmann::json{{"parts", parts}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Writes the key names that the ACL reader looks up. Empty condition lists are written as [] and
// an empty effect as "", so those keys are present in each grant.
nlohmann::json ToJson(const GetObjectAclResult& acl) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& g : acl.AccessControlList) {
    nlohmann::json grantees = nlohmann::json::array();
    for (const auto& e : g.Grantee) grantees.push_back({{"id", e.Id}});
    nlohmann::json cond = {{"ipAddress", g.Condition.IpAddress},
                           {"referer",
                            {{"stringLike", g.Condition.Referer.StringLike},
                             {"stringEquals", g.Condition.Referer.StringEquals}}},
                           {"vpcId", g.Condition.VpcId}};
    nlohmann::json item = {{"grantee", grantees}, {"permission", g.Permission}, {"condition", cond}, {"effect", g.Effect}};
    // Unlike the other lists, resource and notResource are left out when empty, so a grant that
    // sets just one of them does not show the other as an empty list.
    if (!g.Resource.empty()) item["resource"] = g.Resource;
    if (!g.NotResource.empty()) item["notResource"] = g.NotResource;
    list.push_back(item);
  }
  return {{"accessControlList", list}};
}

}  // namespace tidemark::kvo::vex
