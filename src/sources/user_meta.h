#pragma once
// The optional carrying of a source object's user metadata to the destination.
// Thread safety: pure function over the process's source settings.
#include <cstdint>
#include <map>
#include <string>

#include "kvo/vex_model.h"

namespace tidemark::sources {

// With CopyUserMeta on: each entry becomes args.UserMeta[lower-cased name] (sent as
// "x-kvo-meta-<name>"); a name that is not an HTTP token or a value that is not header text
// (visible ASCII, blanks and tabs inside) is skipped with a warning naming the object, never
// sent. Off: nothing is carried.
void CarryUserMeta(const std::map<std::string, std::string>& meta, kvo::vex::PutObjectArgs& args,
                   const std::string& objectName, uint32_t logID);

// The header rules above.
bool ValidMetaName(const std::string& name);
bool ValidMetaValue(const std::string& value);

}  // namespace tidemark::sources
