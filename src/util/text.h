// Text helpers with the Unicode rules the formats ask for: white space as
// Unicode defines it, and Unicode upper and lower case over UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace nodra {

// Trims Unicode white space at both ends.
std::string_view trimSpace(std::string_view s);
// Unicode lower/upper case of UTF-8 text; bytes that are no valid UTF-8
// become U+FFFD.
std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);
// The text in double quotes with backslash escapes, as messages quote what
// someone typed ("%q"): \" \\ \n \t and the like, \xNN for bytes that are
// no UTF-8, \uNNNN for other control and format characters.
std::string quote(std::string_view s);

}  // namespace nodra
