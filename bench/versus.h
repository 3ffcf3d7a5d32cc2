// relay-bench --versus haproxy: the relay and HAProxy doing the same hop in
// the same run, driven by the same client and backend, their CPU read the
// same way, in alternating rounds.
#pragma once

#include <string>

#include "rig.h"

namespace nodra::bench {

struct VersusOptions {
  std::string against;  // what runs beside the relay: "haproxy"
  std::string only;     // "bulk", "setup", or "" for both
  double gb = 1;        // carried per bulk round
  int setups = 1000;    // outside connections per setup round
  int rounds = 3;       // of each side
};

// Compares rig's relay (running, with nodra-peer serving) with opt.against
// and prints one line per figure; returns the exit status: 1 when haproxy
// is not installed or does not start, 2 for an unknown opt.against.
int runVersus(Rig& rig, const VersusOptions& opt);

}  // namespace nodra::bench
