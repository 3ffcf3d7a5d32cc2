// The program's name and version, as it reports itself to people and peers.
#pragma once

#include <string_view>

namespace nodra {

inline constexpr std::string_view kVersion = "1.179.0";
inline constexpr std::string_view kProgram = "nodra-relay";

}  // namespace nodra
