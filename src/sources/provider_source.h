#pragma once
// Steps the object-store sources over our provider clients share: put arguments from a head,
// and a ranged read checked against the reported length.
// Thread safety: pure functions.
#include <cstdint>
#include <memory>
#include <string>

#include "net/http_client.h"
#include "providers/common/wire.h"
#include "sources/data_source.h"

namespace tidemark::sources {

// CacheControl, ContentDisposition and ContentType when the head gives them, ContentLength
// (-1 when none); every user metadata entry is logged at debug level, nothing is copied.
std::shared_ptr<PutObjectArgs> PutArgsFromHead(const providers::ObjectHead& head, uint32_t logID);

// The head's modification time as RFC 1123 GMT text; empty when the head gave none.
std::string LastModifiedFromHead(const providers::ObjectHead& head);

// The body of a GetObject reply: a failed request gives "get source object error: %s"; the
// body is checked against info.contentLength and the reply's length (the expected length
// stands in when the reply gives none).
Result<kvo::Body> ReadProviderBody(Result<net::HttpResponse> resp, const VexUploadInfo& info);

}  // namespace tidemark::sources
