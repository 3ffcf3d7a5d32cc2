// The relay server: one listening port for nodras and outside clients alike.
// It reads the server name of every ClientHello without answering, serves the
// nodra protocol when the name is the relay's own, and otherwise asks the
// named nodra for a data connection and splices the client to it, never
// terminating the client's TLS.
//
// The server runs on its own I/O threads (one per core); store transactions,
// file writes and calls of Records run on small thread pools beside them, so
// no I/O thread ever waits for a lock, a disk or the network.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "relay/certificate.h"
#include "store/store.h"
#include "util/context.h"
#include "util/error.h"
#include "util/log.h"
#include "util/time.h"

namespace nodra::store {
class EtcdMirror;
class EtcdMember;
}

namespace nodra::relay {

// The server's view of name pointing: make a nodra's name point at the relay,
// or take that away. Called on a thread pool; the calls may block.
class Records {
 public:
  virtual ~Records() = default;
  virtual Result<> Point(const Context& ctx, const std::string& name) = 0;
  virtual Result<> Unpoint(const Context& ctx, const std::string& name) = 0;
};

// The error Serve returns once Close has closed the listener.
bool isClosedListener(const Error& e);

class Server {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // Set by the builder before Serve; not changed afterwards.
  std::string Name;                   // the relay's own DNS name
  CertificateFunc Certificate;        // the relay's certificate for nodra handshakes
  nodra::Store Store;                 // the state store
  // A set's copy of its records (when Store is in etcd): sessions are
  // checked against it, and at once when their record changes. None: each
  // session reads the store at every ping.
  std::shared_ptr<store::EtcdMirror> Mirror;
  // This relay's place in the set: it claims the name of every session it
  // holds, and a session whose name a newer claim of another member takes
  // ends, as a newer session here ends an older one. Needs Mirror.
  std::shared_ptr<store::EtcdMember> Member;
  relay::Records* Records = nullptr;  // none: pointing is skipped
  const nodra::Logger* Logger = nullptr;  // none: nothing is logged
  Duration Ping{};                    // ping interval of control sessions; zero: 25 s
  int PerAddress = 0;                 // waiting outside connections per address; <= 0: 16
  int PerMinute = 0;                  // outside connections per address per minute; <= 0: 120
  std::function<Time()> Now;          // the clock of admission and blocks; none: the system's

  // Time limits that tests shorten; zero means the real value.
  Duration Greeting{};                // ClientHello, nodra handshake and hello: 15 s
  Duration Answer{};                  // an Open's wait for its data connection: 15 s
  Duration Presence{};                // rewriting the presence file: 30 s
  int Threads = 0;                    // I/O threads; zero: one per core

  Server();
  ~Server();  // closes the server and stops its threads
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts on the listening socket fd (bound and listening; the server takes
  // it over) until it fails or Close closes it; then returns the error, which
  // isClosedListener recognises after Close. Running out of descriptors or
  // memory does not end it: it waits and accepts again.
  Result<> Serve(int listenFd);
  // Closes the listener and every control session, then waits until every
  // connection task, spliced pairs included, has ended. Any thread but the
  // server's own; before, during or after Serve.
  void Close();

  // The port the listener is bound to (0 before Serve); for tests.
  int port() const;
  // The nodras whose control session this relay holds now; any thread.
  size_t connected() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Raises the soft limit of open files to the hard limit, so a busy relay does
// not run short of descriptors long before the system would.
void raiseOpenFileLimit();

}  // namespace nodra::relay
