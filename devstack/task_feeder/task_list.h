#pragma once
// Reads a task list for the feeder: one JSON object per line with TaskInfo field names
// as keys, byte fields in standard base64, absent fields zero.
// Thread safety: pure functions.
#include <string>
#include <vector>

#include "dispatch/task.h"
#include "util/result.h"

namespace tidemark::devstack {

// One line into a transfer task (descriptive fields only). Blank lines are the
// caller's business.
Result<dispatch::TransferTaskPtr> ParseTaskLine(const std::string& line);

// The whole file, in order; "line N: ..." on the first bad line. Tasks without a
// TaskID get a generated one; a repeated TaskID is an error.
Result<std::vector<dispatch::TransferTaskPtr>> ReadTaskList(const std::string& path);

}  // namespace tidemark::devstack
