/*
 * Implements the shared test helpers: temporary directories, whole-file reads and writes, running
 * a program to its end with captured output, running one in the background with its output in a
 * file, and finding loopback ports. runProgram forks and execs with a pipe for each standard
 * stream, then feeds input and drains both outputs in one poll loop until both outputs close or
 * the deadline passes. It then reaps the child and turns a killing signal into 128 plus its
 * number. Background keeps its pid and a cached exit status, and running() is the only place that
 * reaps it, so wait() and the destructor both go through it.
 */
#include "support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

// Read by runProgram, which builds the child's environment from the test's own.
extern char** environ;

namespace nodra::test {

// An empty TMPDIR falls back to /tmp just like an unset one; mkdtemp overwrites the XXXXXX in
// tmpl's own buffer with a unique name and creates the directory with mode 0700.
TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/nodra-test-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

// The error_code overload keeps the destructor from throwing; a failed removal is ignored.
TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// O_TRUNC keeps a shorter rewrite from leaving old bytes at the end; the mode given to open
// applies only when the file is created and is reduced by the umask, so fchmod afterwards sets
// exactly mode, on new and existing files alike.
void writeFile(const std::string& path, const std::string& content, int mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::fchmod(fd, static_cast<mode_t>(mode));
  ::close(fd);
}

// A file that cannot be opened yields an empty string, since its buffer gives no characters.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool fileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Without NODRA_BINARY the name is taken relative to the working directory, because runProgram
// uses execve, which does no PATH search.
std::string relayBinary() {
  const char* bin = std::getenv("NODRA_BINARY");
  return bin ? bin : "nodra-relay";
}

std::string sourceDir() {
  const char* dir = std::getenv("NODRA_SOURCE_DIR");
  return dir ? dir : ".";
}

namespace {

// Empty when the file cannot be read.
std::string firstLineOf(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// What a program that outlived its time was doing, for the failure's message:
// a hang before its own code ran reads differently from one in a read.
std::string whereItHung(pid_t pid, int seconds) {
  // Read while the child is still alive, just before it is killed; any entry that cannot be read
  // adds empty text, and rfind(prefix, 0) == 0 is a prefix test.
  std::string proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  auto exe = std::filesystem::read_symlink(proc + "/exe", ec);
  std::string state;
  std::ifstream status(proc + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("State:", 0) == 0 || line.rfind("Threads:", 0) == 0) state += " " + line;
  }
  std::string stack, line;
  std::ifstream kernel(proc + "/stack");
  while (std::getline(kernel, line)) stack += "\n    " + line;
  return "\n[killed after " + std::to_string(seconds) + " s; running " + exe.string() + ";" +
         state + "; wchan " + firstLineOf(proc + "/wchan") + "; syscall " +
         firstLineOf(proc + "/syscall") + stack + "]\n";
}

}  // namespace

ProcessResult runProgram(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& opts) {
  // O_CLOEXEC keeps the parent's pipe ends from surviving exec in the child, while the dup2 copies
  // on 0, 1 and 2 do not carry the flag and stay open.
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  // Keys given in opts.env or listed in unsetEnv are dropped from the inherited environment, and
  // opts.env is appended afterwards, so each key appears once; with PATH=/bin inherited and env
  // {PATH: /x}, the child sees only PATH=/x.
  std::vector<std::string> envStrings;
  for (char** e = environ; *e; e++) {
    std::string entry(*e);
    std::string key = entry.substr(0, entry.find('='));
    if (opts.env.count(key)) continue;
    bool drop = false;
    for (const auto& u : opts.unsetEnv) drop = drop || u == key;
    if (!drop) envStrings.push_back(entry);
  }
  for (const auto& [k, v] : opts.env) envStrings.push_back(k + "=" + v);
  // The pointers are taken only after both string vectors have stopped growing, so none is left
  // dangling by a reallocation.
  std::vector<char*> envp, argv;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStrings{program};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  // _exit after a failed exec leaves the parent's buffers and atexit handlers alone and reports
  // status 127; the parent then closes the child's pipe ends so that its reads see end of file
  // once the child closes its side.
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  ProcessResult r;
  size_t written = 0;
  int inFd = in[1];
  // With no input, standard input is closed at once, so the child reads end of file immediately.
  if (opts.input.empty()) {
    ::close(inFd);
    inFd = -1;
  }
  // Ignored for the whole test process, so writing to a child that has exited returns an error
  // instead of killing the test.
  signal(SIGPIPE, SIG_IGN);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(opts.timeoutSeconds);
  bool outOpen = true, errOpen = true;
  while (outOpen || errOpen) {
    // poll skips entries whose fd is -1, which is how closed outputs and a finished input drop
    // out.
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {inFd, POLLOUT, 0}};
    if (!outOpen) fds[0].fd = -1;
    if (!errOpen) fds[1].fd = -1;
    // The 100 ms wait bounds how long a silent child can delay the deadline check.
    int n = poll(fds, 3, 100);
    // The deadline is checked before any ready data is handled; the diagnostics go into err, and
    // the waitpid below reaps the killed child, giving status 128 + 9 = 137.
    if (std::chrono::steady_clock::now() > deadline) {
      r.err += whereItHung(pid, opts.timeoutSeconds);
      kill(pid, SIGKILL);
      break;
    }
    // A timeout or an interrupted poll simply goes round again.
    if (n <= 0) continue;
    char buf[65536];
    for (int k = 0; k < 2; k++) {
      // POLLHUP counts too, so a closed pipe is read, returns 0 and marks its stream finished.
      if (fds[k].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t got = ::read(fds[k].fd, buf, sizeof buf);
        if (got <= 0) {
          (k == 0 ? outOpen : errOpen) = false;
        } else {
          (k == 0 ? r.out : r.err).append(buf, static_cast<size_t>(got));
        }
      }
    }
    // Input goes in as the pipe takes it: for 100000 bytes, a first write of 65536 advances
    // written, and a later one sends the rest; a failed write or the last byte closes the pipe.
    if (inFd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::write(inFd, opts.input.data() + written, opts.input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      if (w <= 0 || written == opts.input.size()) {
        ::close(inFd);
        inFd = -1;
      }
    }
  }
  // The loop can end with input still unsent, once both outputs have closed.
  if (inFd >= 0) ::close(inFd);
  ::close(out[0]);
  ::close(err[0]);
  // Blocks until the child exits, since closed outputs do not mean the process has ended; exit(3)
  // gives 3.
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

ProcessResult runRelay(const std::vector<std::string>& args, const ProcessOptions& opts) {
  return runProgram(relayBinary(), args, opts);
}

// Always named relay.conf, so a second call on the same directory replaces the first file.
std::string writeConfig(const TempDir& dir, const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  std::string path = dir.file("relay.conf");
  writeFile(path, text);
  return path;
}

}  // namespace nodra::test

#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

namespace nodra::test {

// argv is built before fork; the child sets env on its own copy of the environment, reads
// /dev/null and sends standard output and error to one file, so output() shows both in write
// order; a failed exec exits 127.
Background::Background(const std::string& program, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env) {
  std::string log = dir_.file("output");
  std::vector<std::string> argStrings{program};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int devnull = ::open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
}

// wait(10) reaps the killed child so it does not remain as a zombie.
Background::~Background() {
  if (running()) {
    kill(pid_, SIGKILL);
    wait(10);
  }
}

// Reads the whole file again on each call.
std::string Background::output() const { return readFile(dir_.file("output")); }

// One more look after the deadline counts text that arrived during the last sleep.
bool Background::waitFor(const std::string& text, int timeoutSeconds) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (output().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return output().find(text) != std::string::npos;
}

// The pid_ > 0 test matters because kill with -1 would signal every process the test may signal.
void Background::signal(int sig) const {
  if (pid_ > 0) kill(pid_, sig);
}

// Once waitpid has reported the exit, status_ holds it and later calls return false without asking
// again; WNOHANG returns 0 while the child still runs.
bool Background::running() {
  if (pid_ <= 0 || status_ != -1) return false;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

// On timeout it returns -1 and leaves the child running.
int Background::wait(int timeoutSeconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  while (running()) {
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return status_;
}

// The kernel picks the port for a bind to port 0; the socket is closed before returning, so
// another process may take the port before the caller does.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

// Every found port stays held by a listening socket until all n are found, so the kernel cannot
// hand out one twice; n of 0 gives an empty list.
std::vector<int> freeTcpPorts(size_t n) {
  std::vector<int> fds, ports;
  while (ports.size() < n) {
    int port = 0;
    int fd = listenLocal(&port, 1);
    if (fd < 0) break;
    fds.push_back(fd);
    ports.push_back(port);
  }
  for (int fd : fds) ::close(fd);
  if (ports.size() < n) throw std::runtime_error("no free loopback ports");
  return ports;
}

// SO_REUSEADDR lets the port be bound again soon after this socket closes; on any failure the
// socket is closed, -1 returned and *port left unchanged.
int listenLocal(int* port, int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  *port = ntohs(sa.sin_port);
  return fd;
}

}  // namespace nodra::test
