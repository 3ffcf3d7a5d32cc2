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

// The most a ClientHello may declare. Real ones are 0.5 to 2 KB, with
// post-quantum key shares a few KB, and a resumption ticket that carries a
// client certificate adds a few more: a full record's worth leaves room for
// all of these, while what OpenSSL would read (128 KiB) only helps whoever
// wants to hold the relay's memory.
inline constexpr size_t kMaxClientHello = 16384;
// The most records one ClientHello may come in. Clients that cut the
// ClientHello to slip past filters use a few; a limit keeps what a
// connection can make the relay read (record headers around a byte or two
// each) in proportion to what it must read.
inline constexpr size_t kMaxHelloRecords = 32;

// Reads a ClientHello as its bytes arrive: each call looks only at what came
// since the last, so the work stays in proportion to the bytes, however they
// are cut into records and reads.
class HelloScanner {
 public:
  // all is every byte the client sent so far (what an earlier call saw, and
  // more). A ClientHello may span several handshake records; bytes after it
  // are not looked at. It is invalid when a record is not a handshake record,
  // a record or the message is malformed or too long, it comes in too many
  // records, an extension appears twice, or the server_name extension is
  // malformed, names a second host or a host that is empty or ends in "."
  // (RFC 6066). Once found or invalid, the verdict stays.
  const HelloPeek& scan(std::string_view all);
  // How many more bytes are needed at least (the rest of the record being
  // read, or of the next record's header).
  size_t missing() const { return missing_; }

 private:
  HelloPeek verdict_;
  std::string message_;  // the handshake bytes of the whole records so far
  size_t used_ = 0;      // bytes of the input taken as whole records
  size_t need_ = 0;      // the message's whole length, once its header is there
  size_t records_ = 0;
  size_t missing_ = 5;
};

// The verdict on bytes seen all at once.
HelloPeek peekClientHello(std::string_view bytes);

}  // namespace nodra::relay
