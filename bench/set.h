// relay-bench --only set: three relays of one set holding ten thousand idle
// control sessions between them (see README.md). Every figure is printed on
// a line starting with "set:".
#pragma once

namespace nodra::bench {

// Runs it with relay-bench's arguments (--nodras N, --rest SECONDS,
// --changes N; others are left to relay-bench); returns the process's exit
// status.
int runSet(int argc, char** argv);

}  // namespace nodra::bench
