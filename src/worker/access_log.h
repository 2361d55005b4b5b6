#pragma once
// The one access-log line every transfer task ends with, written through the worker's access
// channel (the "[NOTICE]" lines of the worker's ".log" file). Thread-safe: the logger serialises lines.
#include <chrono>
#include <cstdint>
#include <string>

#include "dispatch/task.h"
#include "log/log.h"

namespace tidemark::worker {

// The line itself: key=value pairs in a fixed order, values unquoted. `costMs` is whole milliseconds.
std::string formatAccessLog(uint32_t logID, const dispatch::TaskInfo& task, int32_t status, int64_t costMs,
                            const std::string& errMsg, bool skipped);

// Writes the line at info level to `logger` (default: the worker's access logger); the cost is the
// time since `startTime`, taken when the task's thread started.
void printAccessLog(uint32_t logID, const dispatch::TaskInfo& task, int32_t status,
                    std::chrono::steady_clock::time_point startTime, const std::string& errMsg, bool skipped);
void printAccessLog(log::Logger& logger, uint32_t logID, const dispatch::TaskInfo& task, int32_t status,
                    std::chrono::steady_clock::time_point startTime, const std::string& errMsg, bool skipped);

}  // namespace tidemark::worker
