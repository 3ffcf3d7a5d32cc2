// Tables for people: tab-separated cells aligned into columns.
#pragma once

#include <string>
#include <string_view>

namespace nodra {

// Aligns lines of tab-separated cells: every cell but the last of its line
// is padded with spaces to the width (in characters) of the widest such cell
// of its column plus two; the last cell of a line is left as it is. Line
// ends are kept as they are.
std::string alignColumns(std::string_view text);

}  // namespace nodra
