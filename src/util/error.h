// Error values. Operations return Result<T>; nothing is thrown across a module
// boundary. An Error carries the operator's sentence, an optional system error
// code and an optional cause, so "wrapping: %w" keeps the cause testable.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace nodra {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, std::error_code code) : message_(std::move(message)), code_(code) {}

  // "prefix" followed by the cause's message; the cause stays attached.
  static Error wrap(std::string_view prefix, const Error& cause);
  // "what: the system's error text", e.g. "open /x: no such file or directory".
  static Error sys(std::string_view what, int errnum);
  // The system's error text for errnum, in the lower-case form the messages use.
  static std::string sysText(int errnum);

  const std::string& message() const { return message_; }
  std::error_code code() const { return code_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or any cause carries the given code.
  bool is(std::error_code code) const;
  bool is(std::errc code) const { return is(std::make_error_code(code)); }
  // True when this error or any cause has a tag equal to kind (see tagged()).
  bool isKind(std::string_view kind) const;

  // Marks the error with a kind that callers test with isKind (for errors that
  // are no system error, such as "the state file does not parse").
  Error tagged(std::string kind) &&;

 private:
  std::string message_;
  std::error_code code_;
  std::string kind_;
  std::shared_ptr<const Error> cause_;
};

template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace nodra
