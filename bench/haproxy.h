// HAProxy doing the relay's hop, as the yardstick users would run instead:
// a front process routes an outside connection by the SNI of its
// ClientHello, without decrypting it, onto a fresh mutual TLS 1.3
// connection to a terminator (a second HAProxy process in nodra-peer's
// place), which forwards the inner bytes to the plain backend.
#pragma once

#include <chrono>
#include <string>

#include "support.h"

namespace nodra::bench {

// The haproxy program on PATH or in the usual sbin directories; "" when it
// is not installed.
std::string findHAProxy();

class HAProxyHop {
 public:
  // Makes the certificates (self-signed, each side trusting the other's)
  // and writes both configurations into dir, for outside connections
  // naming sni and a backend on backendPort; the front gets `threads`
  // threads. Nothing runs yet.
  HAProxyHop(std::string program, const test::TempDir& dir, const std::string& sni, int backendPort,
             int threads);
  ~HAProxyHop();  // kills whatever it started
  HAProxyHop(const HAProxyHop&) = delete;
  HAProxyHop& operator=(const HAProxyHop&) = delete;

  // Starts the terminator, then the front; true once both listen. When one
  // does not, what it wrote goes to our standard error.
  bool start(std::chrono::seconds timeout = std::chrono::seconds(10));

  int frontPid = -1, frontPort = 0;
  int terminatorPid = -1, terminatorPort = 0;

 private:
  // Spawns haproxy on config and waits until it listens on port.
  bool run(const char* name, const std::string& config, int port, int* pid, int* out,
           std::chrono::seconds timeout);

  std::string program_;
  const test::TempDir& dir_;
  std::string opensslConf_;
  std::string frontConfig_, terminatorConfig_;
  int frontOut_ = -1, terminatorOut_ = -1;
};

}  // namespace nodra::bench
