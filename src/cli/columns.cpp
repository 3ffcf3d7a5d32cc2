/*
 * Lays out tab-separated text as aligned columns. Each line is split into cells, each column gets
 * the character width of its widest cell that is not the last on its line, and the text is rebuilt
 * with padding. Narrow columns stay narrow, because a line's last cell never widens its column.
 */
#include "cli/columns.h"

#include <algorithm>
#include <vector>

namespace nodra {
namespace {

// Characters, not bytes: a title may hold letters outside ASCII.
size_t width(std::string_view cell) {
  size_t n = 0;
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é", two bytes, has
  // width 1.
  for (char c : cell) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Always yields at least one part, and a trailing separator yields an empty last part: "a\n" gives
// "a" and "".
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

}  // namespace

std::string alignColumns(std::string_view text) {
  std::vector<std::vector<std::string_view>> rows;
  for (std::string_view line : split(text, '\n')) rows.push_back(split(line, '\t'));

  std::vector<size_t> widths;
  for (const auto& cells : rows) {
    // The last cell of each line is left out, so a long final cell does not widen its column.
    for (size_t i = 0; i + 1 < cells.size(); i++) {
      if (widths.size() <= i) widths.resize(i + 1, 0);
      widths[i] = std::max(widths[i], width(cells[i]));
    }
  }

  std::string out;
  for (size_t r = 0; r < rows.size(); r++) {
    if (r > 0) out += '\n';
    const auto& cells = rows[r];
    for (size_t i = 0; i < cells.size(); i++) {
      out += cells[i];
      // Pads to the column width plus two: in a column of width 5, "ab" is followed by 5 spaces.
      if (i + 1 < cells.size()) out.append(widths[i] + 2 - width(cells[i]), ' ');
    }
  }
  return out;
}

}  // namespace nodra
