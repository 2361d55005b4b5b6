#pragma once
// The binding of agent.conf's sections and keys onto the Configure record.
// Thread safety: the schema points into `cfg`; use it while nothing else touches `cfg`.
#include "config/configure.h"
#include "config/reader.h"

namespace tidemark::config {

Schema ConfigureSchema(Configure& cfg);

}  // namespace tidemark::config
