#pragma once
// Product identity printed by -v.
// The version is project(VERSION) in CMakeLists.txt, handed in as TIDEMARK_VERSION, so the
// banner, the User-Agent and the Debian package never disagree.
#ifndef TIDEMARK_VERSION
#error "TIDEMARK_VERSION is defined by the build from project(VERSION)"
#endif

namespace tidemark::app {

inline constexpr const char* kAgentVersion = "v" TIDEMARK_VERSION;
// The product's home address, at the end of the version banner.
inline constexpr const char* kHomeAddress = "https://github.com/tidemark/tidemark";

}  // namespace tidemark::app
