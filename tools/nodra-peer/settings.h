// What nodra-peer is told to do: its settings, from a configuration file of
// "key = value" lines (the reader of relay.conf) and from the command line,
// whose flags and words take precedence over the file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace nodra::peer {

struct Settings {
  std::string dir = ".";            // where identity.key and identity.crt are kept
  std::vector<std::string> relays;  // HOST:PORT each, tried in order; none: relayName:443
  std::string relayName;       // the name in the relay's certificate; none: the first relay's host
  std::string ca;              // CA file to verify the relay with; none: the system's
  std::string caFrom;          // where ca was set: "PATH:N" or "--ca"
  std::string name;            // this nodra's name
  std::string backend;         // HOST:PORT the requests are spliced to
  bool outside = false;        // ask to be reachable from outside
  bool proxyProtocol = false;  // a PROXY protocol v2 header to the backend first
  int sayEvery = 30;           // seconds between the nodra's pings
  bool once = false;           // run: one control session, then exit

  // The relays to try: relays, or relayName on port 443 when none is given,
  // or 127.0.0.1:443 when neither is.
  std::vector<std::string> relayAddresses() const;
  // relayName, or else the host of the first relay address.
  std::string relayCertName() const;
};

// One run of the program: its settings and its command with the command's
// own words (the code to join with, the name to dial).
struct Invocation {
  Settings settings;
  std::string command;            // join, run, dial, leave, nodras; "" for --help
  std::vector<std::string> args;  // the command's words after name and backend were taken
};

// The command line (without the program's name). Fails with the sentence to
// show above the usage: an unknown flag, a flag without its value, a missing
// or unknown command, wrong words for it, or the configuration file's own
// error ("PATH:N: what is wrong with it", or the system's error opening it).
Result<Invocation> parseCommandLine(const std::vector<std::string>& words);

// Reads the configuration file at path into s. Fails with "PATH:N: ..." for
// a key that nodra-peer does not know or a value it cannot use, with the
// reader's own line errors, or with the system's error opening it.
Result<> readSettingsFile(const std::string& path, Settings& s);

// HOST:PORT split in two, the brackets of an IPv6 host taken away; false
// when the text is not a host and a port (1 to 65535, decimal) joined by a
// colon, or an IPv6 host lacks its brackets.
bool splitHostPort(std::string_view text, std::string& host, std::string& port);

// A comma-separated list of HOST:PORT (spaces around entries allowed); the
// port may be left out, meaning 443. Empty on any bad entry.
std::vector<std::string> relayList(std::string_view text);

// What --help prints.
extern const std::string_view kUsage;

}  // namespace nodra::peer
