#pragma once

namespace tidemark::util {

// Names the calling thread for `top -H`, `ps -L`, gdb and perf (Linux keeps the first 15
// bytes). Best effort: a name that cannot be set changes nothing else.
// Thread safety: affects only the calling thread.
void NameThisThread(const char* name) noexcept;

}  // namespace tidemark::util
