// Shared pieces of the tests: temporary directories, files, and running the
// real nodra-relay binary (or any program) with captured output.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nodra::test {

// A fresh directory under $TMPDIR, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void writeFile(const std::string& path, const std::string& content, int mode = 0600);
std::string readFile(const std::string& path);
bool fileExists(const std::string& path);

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::string input;                       // written to standard input, then closed
  std::map<std::string, std::string> env;  // set on top of the test's environment
  std::vector<std::string> unsetEnv;       // removed from it
  int timeoutSeconds = 60;                 // killed after this long
};

// Runs program with args and waits for it.
ProcessResult runProgram(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& opts = {});
// Runs the nodra-relay binary under test ($NODRA_BINARY).
ProcessResult runRelay(const std::vector<std::string>& args, const ProcessOptions& opts = {});
std::string relayBinary();
// The source tree ($NODRA_SOURCE_DIR), for fixtures and golden files.
std::string sourceDir();

// A relay.conf with the given lines in a directory; returns its path.
std::string writeConfig(const TempDir& dir, const std::vector<std::string>& lines);

// Whether pred holds within seconds, looked at every 100 ms.
template <typename Pred>
bool eventually(Pred pred, int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return pred();
}

}  // namespace nodra::test

namespace nodra::test {

// A program running beside the test, its standard error collected in a file.
class Background {
 public:
  Background(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env = {});
  ~Background();  // kills it (SIGKILL) if still running
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // What it wrote to standard error (and standard output) so far.
  std::string output() const;
  // Waits until its output contains text; false after timeoutSeconds.
  bool waitFor(const std::string& text, int timeoutSeconds) const;
  void signal(int sig) const;
  // Waits for its end and returns the exit status (128 + signal when killed);
  // -1 after timeoutSeconds.
  int wait(int timeoutSeconds);
  bool running();

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int freePort();
// n distinct such ports: each stays taken until all are found, so none comes
// twice. Throws when the system has none to give.
std::vector<int> freeTcpPorts(size_t n);

// A listening TCP socket on 127.0.0.1, on a port the system picks, which goes
// to *port; -1 when it cannot be made.
int listenLocal(int* port, int backlog = 1024);

}  // namespace nodra::test
