// The metrics endpoint reads the head of each request as it arrives, from
// anyone who can reach its address. For any bytes these promises hold:
// - complete only once an empty line has arrived, and never past the limit;
//   bad whenever the limit is reached without one;
// - a complete head's method and target have no space or control character,
//   and the target is a path without a query;
// - the answer does not depend on how the bytes were cut: every prefix that
//   is complete or bad stays so, with the same method and target, as more
//   bytes come (what a reader that stops at the first answer relies on).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "metrics/request.h"

namespace {

using nodra::metrics::kMaxHead;
using nodra::metrics::readRequestHead;
using nodra::metrics::RequestHead;
using State = RequestHead::State;

bool clean(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  return !s.empty();
}

bool hasEmptyLine(std::string_view s) {
  return s.find("\n\n") != std::string_view::npos || s.find("\n\r\n") != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  RequestHead whole = readRequestHead(in);
  if (whole.state == State::complete) {
    NODRA_EXPECT(hasEmptyLine(in.substr(0, kMaxHead)), std::string(in));
    NODRA_EXPECT(clean(whole.method) && clean(whole.target), whole.method + " " + whole.target);
    NODRA_EXPECT(whole.target.starts_with('/') && whole.target.find('?') == std::string::npos,
                 whole.target);
  }
  if (size >= kMaxHead && !hasEmptyLine(in.substr(0, kMaxHead))) {
    NODRA_EXPECT(whole.state == State::bad, std::string(in.substr(0, 200)));
  }
  // The first answer of a reader fed byte by byte is the answer for the whole.
  for (size_t n = 0; n <= size; n++) {
    RequestHead part = readRequestHead(in.substr(0, n));
    if (part.state == State::incomplete) continue;
    NODRA_EXPECT(
        part.state == whole.state && part.method == whole.method && part.target == whole.target,
        std::string(in.substr(0, n)));
    break;
  }
  return 0;
}
