/*
 * Turns nodra-peer's command line, and any configuration files it names, into an Invocation.
 * parseCommandLine first sorts the words into flags and plain words. It then reads every --config
 * file into the Settings and applies the other flags over them, so a flag wins over the file
 * wherever it stands. Last it checks the command and its words. readSettingsFile and the flags
 * check their values with the same helpers (splitHostPort, relayList, CleanName with ValidName,
 * yesNo), and Settings' two methods derive the relay defaults from what was set.
 */
#include "settings.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include "conf/conf.h"
#include "identity/identity.h"
#include "util/text.h"

namespace nodra::peer {

// The keys listed under --config here are those that kKeys accepts, so the two lists must change
// together.
const std::string_view kUsage =
    "usage: nodra-peer [OPTION...] COMMAND [WORD...]\n"
    "commands:\n"
    "  join CODE [NAME]        join the relay under NAME with a one-time join code\n"
    "  run [NAME [BACKEND]]    hold the control session as NAME and splice every\n"
    "                          request to BACKEND (HOST:PORT), connecting again\n"
    "                          whenever the session ends\n"
    "  dial NAME               reach another nodra of the group through standard\n"
    "                          input and output\n"
    "  leave                   end this nodra's membership\n"
    "  nodras                  list the connected nodras of the group\n"
    "NAME and BACKEND default to name and backend of the configuration file.\n"
    "options (each overrides the same key of the configuration file):\n"
    "  --config FILE           read settings from FILE, \"key = value\" lines with\n"
    "                          the keys dir, relay, relay_name, ca, name, backend,\n"
    "                          outside and proxy_protocol\n"
    "  --dir DIR               keep this nodra's key and certificate in DIR;\n"
    "                          default the current directory (key: dir)\n"
    "  --relay HOST:PORT,...   the relay's addresses, tried in order, each address\n"
    "                          of a name in turn, until one answers; default the\n"
    "                          relay name on port 443 (key: relay)\n"
    "  --relay-name NAME       the name the relay's certificate must carry; default\n"
    "                          the host of the first relay address (key: relay_name)\n"
    "  --ca FILE               trust the relay's certificate when this CA issued it;\n"
    "                          default the system's CAs (key: ca)\n"
    "  --outside, --no-outside\n"
    "                          ask to be reachable from outside, or not; default not\n"
    "                          (key: outside = yes or no)\n"
    "  --proxy-protocol, --no-proxy-protocol\n"
    "                          send the backend a PROXY protocol v2 header with the\n"
    "                          outside client's address first, or not; default not\n"
    "                          (key: proxy_protocol = yes or no)\n"
    "  --say SECONDS           seconds between this nodra's pings; default 30\n"
    "  --once                  run: hold one control session, then exit\n"
    "  -h, --help              show this text\n"
    "An option's value may also follow an \"=\": --relay=relay.example.org:443.\n";

namespace {

bool isDigits(std::string_view s) {
  // An empty string is not digits, so an empty port such as the one in "host:" is rejected.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The digit check and the limit of five digits let from_chars go unchecked, since its input is all
// digits and fits an int; "65536" passes those checks but fails the range, "0" fails n >= 1, and
// "00080" is accepted as 80.
bool validPort(std::string_view s) {
  int n = 0;
  if (!isDigits(s) || s.size() > 5) return false;
  std::from_chars(s.data(), s.data() + s.size(), n);
  return n >= 1 && n <= 65535;
}

// A host name or an IPv4 address: letters, digits, "-", "_" and ".".
bool validHost(std::string_view h) {
  // No colon is allowed, which is how an IPv6 address without brackets, such as "::1", fails in
  // splitHostPort.
  return !h.empty() && std::all_of(h.begin(), h.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
}

std::optional<bool> yesNo(std::string_view v) {
  // Matching ignores case, so "YES" and "On" count; any other word gives nullopt, which callers
  // report as an error.
  std::string s = toLower(v);
  if (s == "yes" || s == "true" || s == "on") return true;
  if (s == "no" || s == "false" || s == "off") return false;
  return std::nullopt;
}

// The settings the file may hold, as the file and --help name them.
constexpr std::string_view kKeys[] = {"dir",  "relay",   "relay_name", "ca",
                                      "name", "backend", "outside",    "proxy_protocol"};

}  // namespace

bool splitHostPort(std::string_view text, std::string& host, std::string& port) {
  // The last colon splits host from port, so "[::1]:8080" gives "[::1]" and "8080", while "::1:80"
  // leaves "::1", which validHost rejects.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = text.substr(0, colon), p = text.substr(colon + 1);
  if (!validPort(p)) return false;
  // A bracketed host is checked with inet_pton as IPv6 and then returned without its brackets; the
  // parsed bytes are only a check and are thrown away.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') {
    h = h.substr(1, h.size() - 2);
    unsigned char bytes[16];
    if (inet_pton(AF_INET6, std::string(h).c_str(), bytes) != 1) return false;
  } else if (!validHost(h)) {
    return false;
  }
  // host and port are written only on success, so callers' strings are untouched on false.
  host = h;
  port = p;
  return true;
}

std::vector<std::string> relayList(std::string_view text) {
  std::vector<std::string> out;
  // Each comma-separated entry is trimmed and checked in turn, for example "a, b:8443" gives
  // "a:443" and "b:8443"; an empty entry, as in "a,,b" or an empty text, fails the check and
  // empties the whole result.
  for (size_t start = 0;;) {
    size_t comma = text.find(',', start);
    std::string entry(
        trimSpace(text.substr(start, comma == std::string_view::npos ? comma : comma - start)));
    std::string host, port;
    // Without a port (a bare name or IPv4 address, or a bracketed IPv6 one)
    // the relay's own port is meant.
    bool bare = validHost(entry) || (entry.starts_with('[') && entry.ends_with(']'));
    // Bare entries cannot contain a colon outside brackets, so "host:port" is never given a second
    // port; a bracketed entry keeps its brackets, "[::1]" becoming "[::1]:443".
    if (bare) entry += ":443";
    if (!splitHostPort(entry, host, port)) return {};
    out.push_back(std::move(entry));
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

std::vector<std::string> Settings::relayAddresses() const {
  // The last fallback makes the result non-empty, which relayCertName relies on when it takes
  // front().
  if (!relays.empty()) return relays;
  if (!relayName.empty()) return {relayName + ":443"};
  return {"127.0.0.1:443"};
}

std::string Settings::relayCertName() const {
  if (!relayName.empty()) return relayName;
  std::string host, port;
  splitHostPort(relayAddresses().front(), host, port);
  return host;
}

Result<> readSettingsFile(const std::string& path, Settings& s) {
  auto conf = Conf::Load(path);
  if (!conf) return fail(conf.error());
  // at() gives "PATH:N" for a key's line, the prefix of every error here and the value stored in
  // caFrom.
  auto at = [&](std::string_view key) { return fmt::format("{}:{}", path, conf->Line(key)); };
  // Every key is checked against kKeys before any value is applied, so an unknown key fails the
  // file without changing s.
  for (const std::string& key : conf->Keys()) {
    if (std::find(std::begin(kKeys), std::end(kKeys), key) == std::end(kKeys)) {
      return fail(fmt::format("{}: there is no setting {}; the settings are {}", at(key),
                              quote(key), fmt::join(kKeys, ", ")));
    }
  }
  // An empty value leaves the default, as in relay.conf.
  if (conf->Has("dir")) s.dir = conf->Str("dir", "");
  if (conf->Has("relay")) {
    s.relays = relayList(conf->Str("relay", ""));
    if (s.relays.empty()) {
      return fail(
          fmt::format("{}: relay is HOST:PORT, or several of them separated by commas, not {}",
                      at("relay"), quote(conf->Str("relay", ""))));
    }
  }
  if (conf->Has("relay_name")) {
    // The name is cleaned before it is checked and stored cleaned, while the error quotes the
    // value as written.
    std::string name = CleanName(conf->Str("relay_name", ""));
    if (!ValidName(name)) {
      return fail(fmt::format("{}: relay_name is a DNS name such as relay.example.org, not {}",
                              at("relay_name"), quote(conf->Str("relay_name", ""))));
    }
    s.relayName = name;
  }
  if (conf->Has("ca")) {
    s.ca = conf->Str("ca", "");
    // caFrom keeps the file and line so that a later problem with the CA can point at where it was
    // set.
    s.caFrom = at("ca");
  }
  if (conf->Has("name")) {
    std::string name = CleanName(conf->Str("name", ""));
    if (!ValidName(name)) {
      return fail(
          fmt::format("{}: name is this nodra's DNS name such as nas.home.example.org, not {}",
                      at("name"), quote(conf->Str("name", ""))));
    }
    s.name = name;
  }
  if (conf->Has("backend")) {
    std::string host, port;
    if (!splitHostPort(conf->Str("backend", ""), host, port)) {
      return fail(fmt::format(
          "{}: backend is the HOST:PORT the requests go to, such as 127.0.0.1:443, not {}",
          at("backend"), quote(conf->Str("backend", ""))));
    }
    // The backend is stored as written, brackets included; splitHostPort only validates it.
    s.backend = conf->Str("backend", "");
  }
  // The two yes/no keys share one loop, each paired with a pointer to the field it sets.
  for (auto [key, out] : {std::pair{"outside", &s.outside}, {"proxy_protocol", &s.proxyProtocol}}) {
    if (!conf->Has(key)) continue;
    auto v = yesNo(conf->Str(key, ""));
    if (!v) {
      return fail(
          fmt::format("{}: {} is yes or no, not {}", at(key), key, quote(conf->Str(key, ""))));
    }
    *out = *v;
  }
  return {};
}

Result<Invocation> parseCommandLine(const std::vector<std::string>& words) {
  // Flags are taken apart first, so that the file is read before any of
  // them is applied over it.
  struct Flag {
    std::string name, value;
  };
  static const std::string_view kValued[] = {"config", "dir", "relay", "relay-name", "ca", "say"};
  static const std::string_view kSwitches[] = {
      "outside", "no-outside", "proxy-protocol", "no-proxy-protocol", "once", "help", "h"};
  std::vector<Flag> flags;
  std::vector<std::string> plain;
  for (size_t i = 0; i < words.size(); i++) {
    const std::string& w = words[i];
    // A lone "-" or any word not starting with '-' is a plain word; one or two dashes work alike,
    // so "-relay" equals "--relay", and "--" alone gives an empty name that matches no option.
    if (w.size() < 2 || w[0] != '-') {
      plain.push_back(w);
      continue;
    }
    std::string name = w.substr(w[1] == '-' ? 2 : 1);
    std::optional<std::string> value;
    // "--relay=" gives an empty value that still counts as present, so the next word is not taken.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    bool valued = std::find(std::begin(kValued), std::end(kValued), name) != std::end(kValued);
    bool sw = std::find(std::begin(kSwitches), std::end(kSwitches), name) != std::end(kSwitches);
    if (!valued && !sw) return fail("there is no option " + w);
    if (sw && value) return fail("--" + name + " takes no value");
    if (valued && !value) {
      if (i + 1 >= words.size()) return fail("--" + name + " needs a value");
      // Without "=" a valued flag takes the next word as it is, even one starting with "-".
      value = words[++i];
    }
    // Help returns an empty Invocation at once, whose empty command marks help; no file is read
    // and the words after it are never checked.
    if (name == "help" || name == "h") return Invocation{};
    flags.push_back({name, value.value_or("")});
  }

  Invocation inv;
  Settings& s = inv.settings;
  // Every --config file is read in the order given, a later file overriding an earlier one's keys,
  // before any other flag is applied.
  for (const Flag& f : flags) {
    if (f.name != "config") continue;
    if (auto r = readSettingsFile(f.value, s); !r) return fail(r.error());
  }
  for (const Flag& f : flags) {
    if (f.name == "dir") {
      if (f.value.empty()) return fail("--dir needs a directory");
      s.dir = f.value;
    } else if (f.name == "relay") {
      // --relay replaces the file's list rather than adding to it.
      s.relays = relayList(f.value);
      if (s.relays.empty()) {
        return fail("--relay needs HOST:PORT, or several separated by commas, not " +
                    quote(f.value));
      }
    } else if (f.name == "relay-name") {
      s.relayName = CleanName(f.value);
      if (!ValidName(s.relayName)) {
        return fail("--relay-name needs a DNS name such as relay.example.org, not " +
                    quote(f.value));
      }
    } else if (f.name == "ca") {
      if (f.value.empty()) return fail("--ca needs a file");
      s.ca = f.value;
      s.caFrom = "--ca";
    } else if (f.name == "say") {
      int n = 0;
      auto [end, ec] = std::from_chars(f.value.data(), f.value.data() + f.value.size(), n);
      // The whole value must be a positive number: "30s" stops before the end, "0" fails n <= 0,
      // and an overflow sets ec.
      if (ec != std::errc() || end != f.value.data() + f.value.size() || n <= 0) {
        return fail("--say needs a number of seconds");
      }
      s.sayEvery = n;
    } else if (f.name == "outside" || f.name == "no-outside") {
      // When both forms appear, the later one wins: "--outside --no-outside" leaves it false.
      s.outside = f.name == "outside";
    } else if (f.name == "proxy-protocol" || f.name == "no-proxy-protocol") {
      s.proxyProtocol = f.name == "proxy-protocol";
    } else if (f.name == "once") {
      s.once = true;
    }
  }

  if (plain.empty()) return fail("a command is missing");
  // The command is the first plain word, which may stand before, between or after the flags.
  inv.command = plain[0];
  std::vector<std::string> rest(plain.begin() + 1, plain.end());
  auto between = [&](size_t least, size_t most) {
    return rest.size() >= least && rest.size() <= most;
  };
  if (inv.command == "join") {
    if (!between(1, 2))
      return fail("join needs a join code and, unless the configuration names it, a name");
    // A name given as a word replaces the configured one; args keeps only the join code.
    if (rest.size() == 2) s.name = rest[1];
    inv.args = {rest[0]};
  } else if (inv.command == "run") {
    if (!between(0, 2)) return fail("run takes at most a name and a backend");
    if (!rest.empty()) s.name = rest[0];
    if (rest.size() == 2) s.backend = rest[1];
  } else if (inv.command == "dial") {
    if (rest.size() != 1) return fail("dial needs the name of the nodra to reach");
    inv.args = rest;
  } else if (inv.command == "leave" || inv.command == "nodras") {
    if (!rest.empty()) return fail(inv.command + " takes no words");
  } else {
    return fail("there is no command " + inv.command);
  }
  // The name is checked only after both the file and the words had their say.
  if ((inv.command == "join" || inv.command == "run") && s.name.empty()) {
    return fail(inv.command +
                " needs this nodra's name, as a word or as name in the configuration");
  }
  if (inv.command == "run") {
    std::string host, port;
    if (s.backend.empty()) {
      return fail("run needs a backend, as a word or as backend in the configuration");
    }
    // The file's backend was checked on reading, but a backend given as a word is checked only
    // here.
    if (!splitHostPort(s.backend, host, port)) {
      return fail("the backend is HOST:PORT, such as 127.0.0.1:443, not " + quote(s.backend));
    }
  }
  return inv;
}

}  // namespace nodra::peer
