#pragma once
// Steps the object-store sources over our provider clients share: put arguments from a head,
// and a ranged read checked against the reported length.
// Thread safety: pure functions.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "net/http_client.h"
#include "providers/common/wire.h"
#include "sources/data_source.h"

namespace tidemark::sources {

// CacheControl, ContentDisposition and ContentType when the head gives them, ContentLength
// (-1 when none); every user metadata entry is logged at debug level, nothing is copied.
std::shared_ptr<PutObjectArgs> PutArgsFromHead(const providers::ObjectHead& head, uint32_t logID);

// The head's modification time as RFC 1123 GMT text; empty when the head gave none.
std::string LastModifiedFromHead(const providers::ObjectHead& head);

// A decimal signed 64-bit number as Go's strconv.ParseInt reads it (an optional sign, digits);
// errors read `strconv.ParseInt: parsing "TEXT": invalid syntax` (or "value out of range").
Result<int64_t> ParseDecimalInt64(std::string_view text);

// The body of a GetObject reply: a failed request gives "get source object error: %s"; the
// body is checked against info.contentLength and the reply's length (the expected length
// stands in when the reply gives none).
Result<kvo::Body> ReadProviderBody(Result<net::HttpResponse> resp, const VexUploadInfo& info);

}  // namespace tidemark::sources
