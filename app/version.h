#pragma once
// Product identity printed by -v.
namespace tidemark::app {

inline constexpr const char* kAgentVersion = "v1.2.1";
// The product's home address, at the end of the version banner.
inline constexpr const char* kHomeAddress = "https://github.com/tidemark/tidemark";

}  // namespace tidemark::app
