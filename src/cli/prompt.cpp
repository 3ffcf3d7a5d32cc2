#include "cli/prompt.h"

#include <termios.h>
#include <unistd.h>

#include "util/text.h"

namespace nodra {

std::string line(const Output& out, Input& in, std::string_view prompt, bool secret) {
  termios saved{};
  bool quiet = secret && isatty(in.fd()) && tcgetattr(in.fd(), &saved) == 0;
  if (quiet) {
    termios noEcho = saved;
    noEcho.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    if (tcsetattr(in.fd(), TCSANOW, &noEcho) != 0) quiet = false;
  }
  // Echo goes off before the prompt shows, so no typed-ahead key is echoed.
  out.write(prompt);
  auto read = in.readLine();
  if (quiet) tcsetattr(in.fd(), TCSANOW, &saved);
  if (!read || !*read) return "";
  return std::string(trimSpace((*read)->text));
}

}  // namespace nodra
