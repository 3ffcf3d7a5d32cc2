// A nodra's control session and the first bytes of a data session are read
// as lines, and whatever follows the last line is carried raw: the line
// reader must hand out exactly the bytes that came, however the network cut
// them, and keep what it read past its last line for the raw reads. Here a
// raw Conn reads one end of a socket pair while a writer on the same loop
// sends the input's bytes in the input's pieces and then closes its end;
// every line and every raw read is compared with a model of the stream:
// - a line is the stream's next bytes up to and including a newline, when
//   that is at most 4096 bytes; with no newline in the next 4096 bytes the
//   read fails with "a line too long";
// - a raw read gives 1 to cap of the stream's next bytes, those a line read
//   left behind first;
// - the end of the stream fails a read with EOF, in the middle of a line
//   too, and the part of that line is not handed out afterwards;
// - the reader never waits for bytes that are there, nor polls while none
//   come: the loop finishes long before the connection's deadline, and runs
//   few handlers beyond what the writer makes it run.
#include <fmt/format.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "relay/conn.h"
#include "relay/messages.h"

namespace {

using namespace std::chrono_literals;
using nodra::Result;
using nodra::relay::Conn;
using nodra::relay::isEOF;
using nodra::relay::kMaxLine;
using nodra::relay::nothrow;
using nodra::relay::tcp;

// Enough for a few lines at the limit and raw bytes behind them, and little
// enough that one run stays well under a millisecond or two.
constexpr size_t kMaxStream = 24 * 1024;
constexpr size_t kMaxReaderOps = 31;
// Each write and each yield is a trip through the loop and the kernel:
// beyond these, further bytes join the last write and yields are dropped.
constexpr size_t kMaxWrites = 16;
constexpr int kMaxYields = 64;
// Far beyond what one run needs; reaching either is the finding.
constexpr auto kDeadline = 3s;
constexpr auto kRunLimit = 6s;

// The reader's steps, one byte each:
//   0x00-0x7f  readLine()
//   0x80-0xbf  read() into (b & 0x3f) + 1 bytes
//   0xc0-0xff  tryRead() into ((b & 0x3f) + 1) * 256 bytes, waitReadable()
//              while it finds nothing, as the splice does
// After its steps, the reader takes the rest with tryRead() to the end.
enum class Step { line, read, tryRead };

struct ReaderStep {
  Step step;
  size_t cap = 0;
};

// The writer's pieces: bytes written with one write, after yielding to the
// loop so many times.
struct Piece {
  int yields = 0;
  std::string bytes;
};

// Input: one byte whose low five bits count the reader's steps and whose top
// bit ends the stream with shutdown() rather than close(); the steps; then
// the writer's program, read as
//   0x00-0x7f  the next b + 1 bytes, written at once
//   0x80-0xbf  a run: ((b & 0x3f) << 8 | next) + 1 copies of the byte after
//   0xc0-0xff  yield (b & 0x07) + 1 times before the next write
// Yields after the last write delay the end of the stream.
struct Script {
  std::vector<ReaderStep> steps;
  std::vector<Piece> pieces;
  int yieldsBeforeEnd = 0;
  bool shutdownOnly = false;
  std::string stream;  // everything the writer sends, in order
};

Script parse(std::string_view in) {
  Script s;
  if (in.empty()) return s;
  auto u8 = [&] {
    uint8_t b = static_cast<uint8_t>(in[0]);
    in.remove_prefix(1);
    return b;
  };
  uint8_t head = u8();
  s.shutdownOnly = (head & 0x80) != 0;
  size_t count = std::min<size_t>(head & 0x1f, kMaxReaderOps);
  for (size_t i = 0; i < count && !in.empty(); i++) {
    uint8_t b = u8();
    if (b < 0x80) {
      s.steps.push_back({Step::line});
    } else if (b < 0xc0) {
      s.steps.push_back({Step::read, size_t{b & 0x3fu} + 1});
    } else {
      s.steps.push_back({Step::tryRead, (size_t{b & 0x3fu} + 1) * 256});
    }
  }
  int yields = 0, total = 0;
  while (!in.empty() && s.stream.size() < kMaxStream) {
    uint8_t b = u8();
    std::string bytes;
    if (b < 0x80) {
      bytes = std::string(in.substr(0, size_t{b} + 1));
      in.remove_prefix(bytes.size());
    } else if (b < 0xc0) {
      if (in.size() < 2) break;
      size_t n = (size_t{b & 0x3fu} << 8 | u8()) + 1;
      bytes.assign(n, static_cast<char>(u8()));
    } else {
      yields = std::min(yields + (b & 0x07) + 1, kMaxYields - total);
      continue;
    }
    bytes.resize(std::min(bytes.size(), kMaxStream - s.stream.size()));
    if (bytes.empty()) break;
    s.stream += bytes;
    if (s.pieces.size() == kMaxWrites) {
      s.pieces.back().bytes += bytes;
    } else {
      s.pieces.push_back({yields, std::move(bytes)});
      total += yields;
      yields = 0;
    }
  }
  s.yieldsBeforeEnd = yields;
  return s;
}

std::string printable(std::string_view s) {
  std::string out;
  for (char c : s.substr(0, 200)) {
    auto b = static_cast<uint8_t>(c);
    out += b >= 0x20 && b < 0x7f && c != '\\' ? std::string(1, c) : fmt::format("\\x{:02x}", b);
  }
  if (s.size() > 200) out += fmt::format("... ({} bytes)", s.size());
  return out;
}

std::string shown(const Result<std::string>& r) {
  return r ? "\"" + printable(*r) + "\"" : "error \"" + r.error().message() + "\"";
}

struct Run {
  const Script& script;
  std::shared_ptr<Conn> conn;
  tcp::socket& peer;
  size_t pos = 0;  // of the stream, how far the reader got
  bool readerDone = false;
  bool writerDone = false;
  size_t emptyRounds = 0;  // tryRead() finding nothing
  size_t lineCalls = 0, rawReads = 0;

  std::string where() const {
    return fmt::format("at byte {} of {}, next \"{}\"", pos, script.stream.size(),
                       printable(std::string_view(script.stream).substr(pos, 40)));
  }

  // What one readLine() must give at pos.
  void checkLine(const Result<std::string>& got) {
    std::string_view rest = std::string_view(script.stream).substr(pos);
    size_t nl = rest.find('\n');
    if (nl != std::string_view::npos && nl + 1 <= kMaxLine) {
      std::string_view want = rest.substr(0, nl + 1);
      NODRA_EXPECT(got && *got == want, fmt::format("readLine() {}: {} instead of \"{}\"", where(),
                                                    shown(got), printable(want)));
      pos += want.size();
    } else if (rest.size() >= kMaxLine) {
      NODRA_EXPECT(
          !got && got.error().message() == "a line too long",
          fmt::format("readLine() {}: {} instead of \"a line too long\"", where(), shown(got)));
    } else {
      NODRA_EXPECT(!got && isEOF(got.error()),
                   fmt::format("readLine() {}: {} instead of EOF", where(), shown(got)));
    }
  }

  // What one raw read must give at pos; false at the end.
  bool checkRaw(const char* what, const Result<size_t>& got, const char* buf, size_t cap) {
    std::string_view rest = std::string_view(script.stream).substr(pos);
    if (rest.empty()) {
      NODRA_EXPECT(!got && isEOF(got.error()),
                   fmt::format("{} {}: {} instead of EOF", what, where(),
                               got ? fmt::format("\"{}\"", printable({buf, *got}))
                                   : "error \"" + got.error().message() + "\""));
      return false;
    }
    NODRA_EXPECT(
        got, fmt::format("{} {}: error \"{}\"", what, where(), got ? "" : got.error().message()));
    std::string_view read(buf, *got);
    NODRA_EXPECT(*got >= 1 && *got <= cap && rest.starts_with(read),
                 fmt::format("{} of at most {} {}: \"{}\"", what, cap, where(), printable(read)));
    pos += *got;
    rawReads++;
    return true;
  }

  asio::awaitable<Result<size_t>> tryReadWaiting(char* buf, size_t cap) {
    for (;;) {
      auto n = conn->tryRead(buf, cap);
      if (!n || *n > 0) co_return n;
      emptyRounds++;
      if (auto w = co_await conn->waitReadable(); !w) co_return std::unexpected(w.error());
    }
  }

  // One step; false once the stream has ended for the reader.
  asio::awaitable<bool> step(const ReaderStep& s) {
    std::vector<char> buf(std::max<size_t>(s.cap, 1));
    switch (s.step) {
      case Step::line: {
        lineCalls++;
        auto line = co_await conn->readLine();
        checkLine(line);
        if (line) co_return true;
        if (isEOF(line.error())) {
          // The part of a line that met the end is gone with it.
          buf.resize(kMaxLine);
          auto after = co_await tryReadWaiting(buf.data(), buf.size());
          NODRA_EXPECT(!after && isEOF(after.error()),
                       fmt::format("tryRead() after a line cut by the end {}: {}", where(),
                                   after ? fmt::format("\"{}\"", printable({buf.data(), *after}))
                                         : "error \"" + after.error().message() + "\""));
        }
        co_return false;
      }
      case Step::read:
        co_return checkRaw("read()", co_await conn->read(buf.data(), s.cap), buf.data(), s.cap);
      case Step::tryRead:
        co_return checkRaw("tryRead()", co_await tryReadWaiting(buf.data(), s.cap), buf.data(),
                           s.cap);
    }
    co_return false;
  }

  asio::awaitable<void> reader() {
    bool open = true;
    for (const ReaderStep& s : script.steps) {
      open = co_await step(s);
      if (!open) break;
    }
    while (open) open = co_await step({Step::tryRead, 4096});
    readerDone = true;
    // The writer, if still writing, learns of it from its next write.
    conn->close();
  }

  asio::awaitable<void> writer() {
    auto ex = co_await asio::this_coro::executor;
    for (const Piece& p : script.pieces) {
      for (int i = 0; i < p.yields; i++) co_await asio::post(ex, asio::use_awaitable);
      auto [ec, n] = co_await asio::async_write(peer, asio::buffer(p.bytes), nothrow);
      if (ec) {
        NODRA_EXPECT(readerDone, fmt::format("the writer failed ({}) while the reader read {}",
                                             ec.message(), where()));
        break;
      }
    }
    for (int i = 0; i < script.yieldsBeforeEnd; i++) co_await asio::post(ex, asio::use_awaitable);
    asio::error_code ignored;
    if (script.shutdownOnly) {
      peer.shutdown(tcp::socket::shutdown_send, ignored);
    } else {
      peer.close(ignored);
    }
    writerDone = true;
  }
};

}  // namespace

// Every run makes a loop, a connection and its 4 KiB line buffers afresh;
// with ASan's default quarantine of 256 MiB each of them lands on pages never
// touched before, and the page faults cost more than the run. A use after
// free still shows within the megabytes one run frees.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A write to a socket whose reader is gone fails instead of killing the run.
  ::signal(SIGPIPE, SIG_IGN);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Script script = parse({reinterpret_cast<const char*>(data), size});

  asio::io_context ioc;
  int fds[2];
  NODRA_EXPECT(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "a socket pair");
  tcp::socket ours(ioc), peer(ioc);
  ours.assign(tcp::v4(), fds[0]);
  peer.assign(tcp::v4(), fds[1]);
  peer.non_blocking(true);

  Run run{.script = script, .conn = std::make_shared<Conn>(std::move(ours)), .peer = peer};
  run.conn->setDeadline(Conn::Clock::now() + kDeadline);
  asio::co_spawn(ioc, run.reader(), asio::detached);
  asio::co_spawn(ioc, run.writer(), asio::detached);
  size_t handlers = ioc.run_for(kRunLimit);

  NODRA_EXPECT(
      run.readerDone && run.writerDone,
      fmt::format("the loop still ran after {} s: the reader {}, the writer {}, {}",
                  std::chrono::seconds(kRunLimit).count(), run.readerDone ? "done" : "not done",
                  run.writerDone ? "done" : "not done", run.where()));
  // Each write wakes the reader at most twice (the bytes and the edge they
  // left), every 16 reads or lines it yields once, and the end wakes it once
  // more: anything well beyond that is a reader polling an idle socket.
  size_t writes = script.pieces.size();
  size_t fair = 2 * (writes + 2) + (run.rawReads + run.lineCalls) / 16 + 4;
  NODRA_EXPECT(run.emptyRounds <= fair,
               fmt::format("tryRead() found nothing {} times for {} writes and {} reads",
                           run.emptyRounds, writes, run.rawReads));
  size_t yields = script.yieldsBeforeEnd;
  for (const Piece& p : script.pieces) yields += size_t(p.yields);
  size_t budget = yields + 4 * (writes + 2) + 2 * (run.rawReads + run.lineCalls) + 16;
  NODRA_EXPECT(handlers <= budget,
               fmt::format("{} handlers ran for {} writes, {} yields, {} reads and {} lines",
                           handlers, writes, yields, run.rawReads, run.lineCalls));
  return 0;
}
