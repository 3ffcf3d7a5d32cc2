// A reader of "key = value" files, with an optional trace of every lookup
// (NODRA_CONF_TRACE names the file), and the relay's settings record.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace nodra {

class Conf {
 public:
  // Reads the file at path. Fails with the system's open error ("open PATH:
  // no such file or directory"), "PATH:N: expected \"key = value\"",
  // "PATH:N: empty key", or "PATH:N: line longer than 65535 bytes".
  static Result<Conf> Load(const std::string& path);

  // The key's value when present and not empty, else def; traced.
  std::string Str(std::string_view key, std::string_view def) const;
  // Whether the key has a value that is not empty; not traced, so settings
  // that only count when another is set leave no trace without it.
  bool Has(std::string_view key) const;
  // The number of the line (from 1, blank and comment lines counted) that
  // set the key last, or 0 when no line set it; not traced. Lets a reader
  // that judges values name the line of a bad one.
  int Line(std::string_view key) const;
  // Every key a line set, in order of name; not traced. Lets a reader refuse
  // a key it does not know.
  std::vector<std::string> Keys() const;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::map<std::string, std::string, std::less<>> kv_;
  std::map<std::string, int, std::less<>> lines_;
};

// The relay's settings, read once per run and copied by value.
struct Config {
  std::string Name;           // the relay's own DNS name, cleaned
  std::string Address;        // public IPv4 address
  std::string Address6;       // public IPv6 address, or empty
  std::string Email;          // ACME contact, or empty
  std::string TokenFile;      // default Cloudflare API token file
  std::string StateDir;       // the state directory
  std::string Listen;         // the service's listening address
  std::string Directory;      // ACME directory URL
  std::string CloudflareAPI;  // Cloudflare API base URL, or empty for the default
  std::string Metrics;        // where the metrics are served ("HOST:PORT"), or empty for nowhere

  // A set of relays sharing one membership in etcd; all empty for a relay of
  // its own (and then none of them was looked up).
  std::vector<std::string> Etcd;  // etcd's endpoints, "https://host:port"
  std::string EtcdPrefix;         // every key of the set lies under it; ends in "/"
  std::string EtcdCA;             // CA file for etcd's certificates, or empty for the system's
  std::string EtcdCert;           // client certificate file for etcd, or empty
  std::string EtcdKey;            // its key file, or empty
};

inline constexpr std::string_view kDefaultConfigPath = "/etc/nodra-relay/relay.conf";
inline constexpr std::string_view kDefaultTokenFile = "/etc/nodra-relay/cloudflare.token";
inline constexpr std::string_view kDefaultStateDir = "/var/lib/nodra-relay";
inline constexpr std::string_view kDefaultListen = ":443";
inline constexpr std::string_view kDefaultEtcdPrefix = "/nodra-relay/";
inline constexpr std::string_view kDefaultDirectory =
    "https://acme-v02.api.letsencrypt.org/directory";

}  // namespace nodra
