#pragma once
// Body streams of service requests and replies: the HTTP layer's stream types.
// Thread safety: a stream belongs to one call at a time.
#include "net/body_stream.h"

namespace tidemark::kvo {

using net::BytesReader;
using net::ReadAll;
using net::ReadCloser;
using net::ReadCloserPtr;

}  // namespace tidemark::kvo
