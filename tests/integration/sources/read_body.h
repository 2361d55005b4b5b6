#pragma once
// Reads a source's body for one upload (whole object or a part) to the end, as the worker's
// upload would consume it.
// Thread safety: a pure function of its arguments.
#include <string>

#include "net/body_stream.h"
#include "sources/data_source.h"

namespace tidemark::sources {

inline Result<std::string> ReadAllOf(DataSource& src, const VexUploadInfo& info) {
  auto body = src.getBodyStream(info);
  if (!body.ok()) return body.error();
  return net::ReadAll(*body->stream);
}

}  // namespace tidemark::sources
