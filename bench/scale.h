// relay-bench --only scale: the relay holding ten thousand idle control
// sessions (see README.md). Every figure is printed on a line starting with
// "scale:".
#pragma once

namespace nodra::bench {

// Runs it with relay-bench's arguments (--nodras N, --rest SECONDS; others
// are left to relay-bench); returns the process's exit status.
int runScale(int argc, char** argv);

}  // namespace nodra::bench
