// The head of an HTTP/1 request to the metrics endpoint: just enough of it to
// answer a scraper (its method and target), read from bytes as they come.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nodra::metrics {

// The endpoint reads no more than this of a request.
inline constexpr size_t kMaxHead = 8192;

struct RequestHead {
  enum class State { incomplete, complete, bad };
  State state = State::incomplete;
  std::string method;  // as sent: methods are case-sensitive
  std::string target;  // the path, without a query
};

// What the bytes received so far say. complete once the empty line that ends
// the head has arrived and its request line reads "METHOD /PATH HTTP/1.x";
// bad when the request line is malformed, or the head is longer than
// kMaxHead without ending.
RequestHead readRequestHead(std::string_view received);

}  // namespace nodra::metrics
