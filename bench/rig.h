// What the relay's load benchmarks share: the relay-server process with
// nodra-peer serving app.test (outside on) in front of a plain TCP backend,
// all on loopback, and what the relay process spends, read from /proc.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "store/store.h"
#include "support.h"
#include "testtls.h"

namespace nodra::bench {

using Clock = std::chrono::steady_clock;

struct Stat {
  double cpu;  // user + system seconds
  double rssKiB;
};
Stat statOf(int pid);

// A plain TCP backend. Each connection is served by the current mode: greet
// sends one byte and keeps the connection until closeIdle, sink reads
// everything, source sends sourceBytes.
enum class Mode { sink, source, greet };
struct Backend {
  int lfd = -1, port = 0;
  std::atomic<Mode> mode{Mode::greet};
  std::atomic<uint64_t> sourceBytes{0};
  std::atomic<uint64_t> received{0};
  std::atomic<bool> stop{false};
  std::thread th;
  std::vector<int> idle;
  std::mutex mu;

  Backend();
  ~Backend();
  void closeIdle();
};

struct SpawnOptions {
  int openFiles = 0;    // RLIMIT_NOFILE of the child, soft and hard alike; 0: ours
  std::string errPath;  // where its standard error goes; "": ours
  std::vector<std::pair<std::string, std::string>> env;  // on top of ours
};
// Starts program with its standard output on a pipe, whose end goes to
// *outFd; returns its pid, -1 when it cannot start.
int spawn(const std::string& program, const std::vector<std::string>& args, int* outFd,
          const SpawnOptions& opt = {});
std::string readLineFd(int fd);

// An outside connection for app.test that has its first byte from the
// backend; -1 when none came (within timeout, when one is given: connecting
// to a listener whose backlog is full waits for retries of the SYN).
int outsideConn(int relayPort, const std::string& hello,
                std::chrono::milliseconds timeout = std::chrono::milliseconds::zero());
// Milliseconds from connect to the first byte of such a connection, closed
// again; negative when none came within timeout.
double firstByteMs(int relayPort, const std::string& hello, std::chrono::milliseconds timeout);

// The hop under measure: the port outside clients connect to, the process
// that carries them (the relay, or what runs in its place) and the one
// behind it (nodra-peer, or what runs in its place).
struct Hop {
  int port = 0;
  int pid = -1;
  int behindPid = -1;
};
// What the two processes of a hop spent on one piece of work.
struct Spent {
  double hop = 0, behind = 0;
};
// One outside connection carrying bytes from the client to the backend
// (bulkToNodra) or from the backend to the client (bulkToClient); CPU
// seconds per GB carried.
Spent bulkToNodra(const Hop& hop, Backend& backend, const std::string& hello, uint64_t bytes);
Spent bulkToClient(const Hop& hop, Backend& backend, const std::string& hello, uint64_t bytes);
// `setups` outside connections one after another, each closed once the
// backend's first byte came (the backend greets); CPU milliseconds per
// connection that got through, and in *ok how many did (0: no figures).
Spent setupRound(const Hop& hop, Backend& backend, const std::string& hello, int setups, int* ok);

double median(std::vector<double> v);
// The value below which a fraction q of v lies (v not empty).
double quantile(std::vector<double> v, double q);

// relay.test with a certificate from a CA made at start and a temporary
// state directory, run as relay-server; app.test joined and served by
// nodra-peer with outside on, in front of backend. Everything it started is
// killed at the end.
class Rig {
 public:
  Rig();  // the CA, the relay's certificate, the state directory; nothing runs yet
  ~Rig();
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  Store& store() { return store_; }
  const test::TempDir& dir() const { return dir_; }
  // Starts relay-server; false when it does not tell its port.
  bool startRelay(const SpawnOptions& opt = {});
  // Joins app.test and runs nodra-peer for it; true once an outside
  // connection gets through, within timeout.
  bool startPeer(std::chrono::seconds timeout = std::chrono::seconds(10));
  // Whether relay-server still runs; once it has ended, relayStatus holds
  // its wait status.
  bool relayRunning();

  int relayPid = -1, relayPort = 0, peerPid = -1;
  int relayStatus = -1;
  Backend backend;
  std::string hello;  // an OpenSSL client's first flight for app.test

 private:
  test::TempDir dir_;
  test::TestCA ca_;
  std::string stateDir_;
  Store store_;
  int relayOut_ = -1, peerOut_ = -1;
};

}  // namespace nodra::bench
