/*
 * Judges the bytes of an HTTP/1 request received so far. It first looks for the empty line that
 * ends the head, then checks the request line, which can be refused before the head ends. Method
 * and target are returned only once the head is whole.
 */
#include "metrics/request.h"

namespace nodra::metrics {
namespace {

bool isTokenChar(char c) {
  // RFC 9110's tchar.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Visible ASCII only: space, controls, DEL and bytes above 0x7f are refused, whether char is
// signed or not.
bool isTargetChar(char c) { return c > 0x20 && c < 0x7f; }

RequestHead bad() { return RequestHead{.state = RequestHead::State::bad}; }

}  // namespace

RequestHead readRequestHead(std::string_view received) {
  // A line ends in CRLF or, leniently, LF alone; the head ends at an empty one.
  size_t lineEnd = received.find('\n');
  size_t headEnd = std::string_view::npos;
  if (lineEnd != std::string_view::npos) {
    // Each newline is tested for an empty line right after it, and headEnd is that empty line's
    // own '\n'. For "GET / HTTP/1.1\r\n\r\n", lineEnd is 15 and headEnd is 17.
    for (size_t at = lineEnd; at != std::string_view::npos; at = received.find('\n', at + 1)) {
      size_t next = at + 1;
      if (next < received.size() && received[next] == '\n') {
        headEnd = next;
        break;
      }
      if (next + 1 < received.size() && received[next] == '\r' && received[next + 1] == '\n') {
        headEnd = next + 1;
        break;
      }
    }
  }
  if (headEnd == std::string_view::npos || headEnd >= kMaxHead) {
    if (received.size() >= kMaxHead) return bad();
    // The request line can be judged before the head ends.
    if (lineEnd == std::string_view::npos) return {};
  }

  std::string_view line = received.substr(0, lineEnd);
  if (line.ends_with('\r')) line.remove_suffix(1);
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // Exactly two spaces: a missing one or a third makes the line bad.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
    return bad();
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  // Only the origin form ("/path?query") names something this endpoint has.
  if (method.empty() || !target.starts_with('/')) return bad();
  for (char c : method) {
    if (!isTokenChar(c)) return bad();
  }
  for (char c : target) {
    if (!isTargetChar(c)) return bad();
  }
  if (version.size() != 8 || !version.starts_with("HTTP/1.") || version[7] < '0' ||
      version[7] > '9') {
    return bad();
  }
  // The request line is valid but the head has not ended, so the result is incomplete with method
  // and target empty.
  if (headEnd == std::string_view::npos) return {};

  RequestHead head{.state = RequestHead::State::complete, .method = std::string(method)};
  // Without '?', find gives npos and the whole target is kept.
  head.target = std::string(target.substr(0, target.find('?')));
  return head;
}

}  // namespace nodra::metrics
