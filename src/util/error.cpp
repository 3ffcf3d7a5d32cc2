/*
 * Builds errors into chains. wrap prefixes the message and keeps a copy of the cause, and is() and
 * isKind() walk the chain, so a code or tag set deep inside is still found.
 */
#include "util/error.h"

#include <cctype>
#include <cstring>

namespace nodra {

Error Error::wrap(std::string_view prefix, const Error& cause) {
  Error e(std::string(prefix) + cause.message_);
  // The code is copied as well, so the wrapper answers code() the same as its cause.
  e.code_ = cause.code_;
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

std::string Error::sysText(int errnum) {
  char buf[256];
  // The GNU strerror_r returns a pointer that may not be buf.
  std::string text = strerror_r(errnum, buf, sizeof buf);
  // Messages are sentences inside a line: "no such file or directory".
  if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) &&
      (text.size() < 2 || !std::isupper(static_cast<unsigned char>(text[1])))) {
    // Only a lone capital is lowered: "No such file" becomes "no such file", while a text that
    // opens with two capitals keeps its case.
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

Error Error::sys(std::string_view what, int errnum) {
  std::string message(what);
  // An empty what gives just the system text, with no ": " in front.
  if (!message.empty()) message += ": ";
  message += sysText(errnum);
  return Error(std::move(message), std::error_code(errnum, std::generic_category()));
}

bool Error::is(std::error_code code) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->code_ && e->code_ == code) return true;
    // Comparing default conditions also matches a code from another category that names the same
    // condition.
    if (e->code_ && e->code_.default_error_condition() == code.default_error_condition()) {
      return true;
    }
  }
  return false;
}

bool Error::isKind(std::string_view kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

Error Error::tagged(std::string kind) && {
  kind_ = std::move(kind);
  return std::move(*this);
}

}  // namespace nodra
