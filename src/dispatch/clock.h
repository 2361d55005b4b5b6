#pragma once
// The agent's bookkeeping clock: whole Unix seconds, injectable so that tests can
// move time forward instead of sleeping.
// Thread safety: SystemUnixSeconds is safe from any thread; a UnixClock must be too.
#include <cstdint>
#include <functional>

namespace tidemark::dispatch {

using UnixClock = std::function<int64_t()>;

int64_t SystemUnixSeconds();

}  // namespace tidemark::dispatch
