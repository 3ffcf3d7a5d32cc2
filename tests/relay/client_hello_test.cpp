// The ClientHello peek on its own: real and hand-made ClientHellos, cut,
// split and spoilt.
#include "relay/client_hello.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "testtls.h"

namespace nodra::test {
namespace {

using relay::HelloPeek;
using relay::peekClientHello;
using State = HelloPeek::State;

// Big-endian lengths: u16(0x1301) gives the bytes 0x13 0x01, and u24(70000 = 0x011170) gives 0x01
// 0x11 0x70.
std::string u16(size_t n) { return {static_cast<char>(n >> 8), static_cast<char>(n & 0xff)}; }
std::string u24(size_t n) { return static_cast<char>(n >> 16) + u16(n & 0xffff); }

// This builds a 5-byte record header (type, major version, minor 1, 16-bit length) followed by the
// body. The defaults give a handshake record of version 3.1.
std::string record(const std::string& body, uint8_t type = 22, uint8_t major = 3) {
  return std::string{static_cast<char>(type), static_cast<char>(major), 1} + u16(body.size()) +
         body;
}

// This builds an extension: its 16-bit type, a 16-bit data length, then the data.
std::string extension(uint16_t type, const std::string& data) {
  return u16(type) + u16(data.size()) + data;
}

// A server_name extension holding the given (type, name) entries.
std::string serverNames(const std::vector<std::pair<uint8_t, std::string>>& names) {
  // Each entry is one type byte, a 16-bit length and the name. The list is then prefixed with its
  // own 16-bit length inside extension 0.
  std::string list;
  for (const auto& [type, name] : names) list += static_cast<char>(type) + u16(name.size()) + name;
  return extension(0, u16(list.size()) + list);
}

// The defaults give a well-formed hello with a 32-byte session id, two suites (4 bytes) and an
// empty extension block. withExtensions false drops the block's length field as well.
struct HelloParts {
  size_t sessionLen = 32;
  std::string suites = u16(0x1301) + u16(0x1302);
  std::string extensions;  // the extension block's contents
  bool withExtensions = true;
};

// A ClientHello handshake message.
std::string helloMessage(const HelloParts& p) {
  // The legacy version 0x0303 followed by 32 bytes of random.
  std::string body = u16(0x0303) + std::string(32, 'r');
  // sessionLen is written as a single byte, so a value of 33 still fits and is left for the peek
  // to refuse.
  body += static_cast<char>(p.sessionLen) + std::string(p.sessionLen, 's');
  body += u16(p.suites.size()) + p.suites;
  body += std::string{1, 0};  // the null compression method
  if (p.withExtensions) body += u16(p.extensions.size()) + p.extensions;
  // Handshake type 1 (ClientHello) and the body's 24-bit length.
  return std::string{1} + u24(body.size()) + body;
}

std::string helloNaming(const std::string& name) {
  // A groups extension (type 10) comes before server_name, so the name is not the first extension.
  return record(
      helloMessage({.extensions = extension(10, u16(2) + u16(29)) + serverNames({{0, name}})}));
}

TEST(ClientHelloPeek, WhatItFinds) {
  std::string real = makeClientHello("app.test");
  // Its handshake message cut into records of n bytes each.
  auto inRecords = [](const std::string& rec, size_t n) {
    // The 5-byte record header of rec is dropped, and the bare message is cut into records of n
    // bytes each.
    std::string message = rec.substr(5), out;
    for (size_t i = 0; i < message.size(); i += n) out += record(message.substr(i, n));
    return out;
  };
  // A ClientHello padded to a message of n bytes, with its name.
  auto padded = [](size_t n) {
    std::string ext = serverNames({{0, "big.test"}});
    // This measures the message with an empty extension 21, then fills that extension with zeros
    // so the message is exactly n bytes. Bodies are capped at 16384 per record, so padded(16385)
    // becomes two records, of 16384 and 1 bytes.
    size_t bare = helloMessage({.extensions = ext + extension(21, "")}).size();
    std::string message = helloMessage({.extensions = ext + extension(21, std::string(n - bare, 0))});
    return record(message.substr(0, 16384)) + (message.size() > 16384 ? record(message.substr(16384)) : "");
  };
  struct Case {
    const char* what;
    std::string bytes;
    State state;
    std::string name;
  };
  // "In 32 records" uses a ceiling division so the message needs at most 32 records. The floor
  // division by 33 makes chunks small enough to need more than 32.
  const Case cases[] = {
      {"OpenSSL's own", real, State::found, "app.test"},
      {"split over two records", splitRecord(real, 40), State::found, "app.test"},
      {"with bytes after it", real + record("x", 23), State::found, "app.test"},
      {"no server name", record(helloMessage({.extensions = extension(10, u16(2) + u16(29))})),
       State::found, ""},
      {"no extensions at all", record(helloMessage({.withExtensions = false})), State::found, ""},
      {"other name types beside the host",
       record(helloMessage({.extensions = serverNames({{7, "x"}, {0, "b.test"}})})), State::found,
       "b.test"},
      {"plain text", "GET / HTTP/1.1\r\n", State::invalid, ""},
      {"its first byte already", "G", State::invalid, ""},
      {"an application data record", record(helloMessage({}), 23), State::invalid, ""},
      {"a record of another protocol version", record(helloMessage({}), 22, 2), State::invalid, ""},
      {"an empty record", record(""), State::invalid, ""},
      {"a ServerHello", record(std::string{2} + helloMessage({}).substr(1)), State::invalid, ""},
      {"a session id of 33 bytes", record(helloMessage({.sessionLen = 33})), State::invalid, ""},
      {"an odd cipher suite list", record(helloMessage({.suites = std::string(3, 1)})),
       State::invalid, ""},
      {"an extension twice",
       record(helloMessage({.extensions = extension(10, "") + extension(10, "")})), State::invalid,
       ""},
      {"an extension longer than its block",
       record(helloMessage({.extensions = std::string{0, 10, 0, 5, 'a'}})), State::invalid, ""},
      {"two host names",
       record(helloMessage({.extensions = serverNames({{0, "a.test"}, {0, "b.test"}})})),
       State::invalid, ""},
      {"an empty host name", helloNaming(""), State::invalid, ""},
      {"a host name ending in a dot", helloNaming("app.test."), State::invalid, ""},
      {"in 32 records", inRecords(real, (real.size() - 5 + 31) / 32), State::found, "app.test"},
      {"in more than 32 records", inRecords(real, (real.size() - 5) / 33), State::invalid, ""},
      {"a message of 16384 bytes", padded(16384), State::found, "big.test"},
      {"a message of 16385 bytes", padded(16385), State::invalid, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HelloPeek got = peekClientHello(c.bytes);
    // On a failure, the peek's own problem text is printed alongside the state.
    EXPECT_EQ(got.state, c.state) << got.problem;
    EXPECT_EQ(got.serverName, c.name);
  }
}

TEST(ClientHelloPeek, EveryBeginningWaitsForMore) {
  for (const std::string& whole :
       {makeClientHello("app.test"), splitRecord(makeClientHello("app.test"), 100)}) {
    // Every proper prefix, from zero bytes up, must read as incomplete, never as invalid. This
    // holds both for one record and for the message split after 100 bytes.
    for (size_t n = 0; n < whole.size(); n++) {
      ASSERT_EQ(peekClientHello(whole.substr(0, n)).state, State::incomplete) << n;
    }
    EXPECT_EQ(peekClientHello(whole).state, State::found);
  }
}

// Fed as it arrives, a byte or a few at a time, the scanner reaches the
// verdict it gives on the whole.
TEST(ClientHelloPeek, FedPieceByPieceAsWhole) {
  std::string real = makeClientHello("app.test");
  // The inputs also include an empty record after a hello, and an empty record alone.
  for (const std::string& whole : {real, splitRecord(real, 7), real + record(""), record("")}) {
    for (size_t step : {1, 3, 200}) {
      relay::HelloScanner scanner;
      HelloPeek last;
      // The scanner is given ever longer prefixes of the same buffer, not only the new bytes. k is
      // capped at the buffer's size, so even with a step of 200 the last call sees all of it.
      for (size_t n = 0;; n += step) {
        size_t k = std::min(n, whole.size());
        last = scanner.scan(std::string_view(whole).substr(0, k));
        if (k == whole.size()) break;
      }
      HelloPeek once = peekClientHello(whole);
      EXPECT_EQ(last.state, once.state) << step;
      EXPECT_EQ(last.serverName, once.serverName) << step;
      // The problem text must match as well, not only the verdict and the name.
      EXPECT_EQ(last.problem, once.problem) << step;
    }
  }
}

}  // namespace
}  // namespace nodra::test
