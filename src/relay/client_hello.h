// Reading the server name of a TLS ClientHello from the first bytes a client
// sends, without a TLS library and without answering: an outside client's
// connection is only ever passed on, so it needs nothing more.
#pragma once

#include <string>
#include <string_view>

namespace nodra::relay {

struct HelloPeek {
  enum class State {
    incomplete,  // a valid beginning: more bytes are needed
    invalid,     // not a TLS ClientHello
    found,       // a whole ClientHello, whose server name is serverName
  };
  State state = State::incomplete;
  std::string serverName;  // "" when the ClientHello names none
  std::string problem;     // why it is invalid
};

// Looks at the bytes a client sent so far. A ClientHello may span several
// handshake records; bytes after it are not looked at. It is invalid when a
// record is not a handshake record, a record or the message is malformed, an
// extension appears twice, or the server_name extension is malformed, names
// a second host or a host that is empty or ends in "." (RFC 6066).
HelloPeek peekClientHello(std::string_view bytes);

}  // namespace nodra::relay
