// The relay's own TLS records against the independent sealer written from
// RFC 8446 (tests/relay/rfc_records.h). The input scripts what the peer
// sends (data of any size and padding, empty records, key updates asked
// for or not and cut into pieces, tickets, alerts, records spoiled on the
// way, garbage headers), how the byte stream is cut into reads and how
// large each read's buffer is, and when we write or answer while idle.
//
// The script knows the first record a correct record layer must refuse and
// the alert it calls for, so the promises checked are exact:
// - what is released is always a beginning of the data the peer sealed
//   before that record, nothing of the refused record or after it;
// - a refusal happens only once that record's header has arrived, never
//   consumes it, and carries exactly its alert; the end comes only with a
//   close_notify;
// - once everything has arrived, all that data has been released;
// - what we seal opens under the independent keys: a KeyUpdate comes first
//   exactly when the peer asked for one since our last, or when the write
//   key has sealed its share; then our data, or our alert, in order.
#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "check.h"
#include "relay/tls_records.h"
#include "rfc_records.h"

namespace {

using nodra::relay::TlsRecords;
using nodra::test::RfcRecords;
using Alert = TlsRecords::Alert;
using State = TlsRecords::Opened::State;
namespace t = nodra::test;

constexpr size_t kMaxPlain = 16384, kMaxInner = kMaxPlain + 1, kTag = 16;
constexpr unsigned kMaxQuiet = 32;
constexpr size_t kMaxTicketBody = 4096;

const SSL_CIPHER* cipherOf(uint16_t suite) {
  static SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  static SSL* ssl = SSL_new(ctx);
  const unsigned char id[2] = {static_cast<unsigned char>(suite >> 8),
                               static_cast<unsigned char>(suite & 0xff)};
  return SSL_CIPHER_find(ssl, id);
}

// The data the peer seals: each byte tells its place in the stream, so
// that a byte lost, repeated or moved shows.
char dataByte(size_t at) { return static_cast<char>((at * 131 + (at >> 8) * 7 + 1) & 0xff); }

// What the peer sent, and what a correct record layer must make of it.
struct PeerStream {
  struct Record {
    size_t start, end;
    bool requests;  // a key update asking for ours completes in it
  };
  RfcRecords sealer;
  bool server;  // the side the record layer plays
  std::string bytes;
  std::vector<Record> records;
  std::string good;  // data sealed before the first record to refuse
  bool finished = false;
  // The refused record or the close_notify: where it starts and ends.
  std::optional<size_t> stopAt, stopEnd;
  std::optional<uint8_t> alert;  // the refusal's alert; none for a close_notify
  unsigned quiet = 0;

  struct Expect {
    std::optional<uint8_t> alert;  // refused, with this alert (0: the peer's own)
    bool close = false;
    bool quiet = false;  // carries no application data
    std::string data;
    bool requests = false;
  };
  void push(const std::string& rec, const Expect& e) {
    size_t start = bytes.size();
    bytes += rec;
    std::optional<uint8_t> a = e.alert;
    if (!finished && !a && e.quiet && !e.close && ++quiet > kMaxQuiet) {
      a = Alert::kUnexpectedMessage;
    }
    records.push_back({start, bytes.size(), e.requests && !a});
    if (finished) return;
    if (!e.quiet) quiet = 0;
    if (a || e.close) {
      finished = true;
      stopAt = start;
      stopEnd = bytes.size();
      alert = a;
      return;
    }
    good += e.data;
  }

  std::string nextData(size_t n) {
    std::string d(n, '\0');
    for (size_t i = 0; i < n; i++) d[i] = dataByte(good.size() + i);
    return d;
  }
};

size_t pickSize(FuzzedDataProvider& in, size_t most) {
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0:
      return in.ConsumeIntegralInRange<size_t>(0, 16);
    case 1:
      return in.ConsumeIntegralInRange<size_t>(0, 2000);
    case 2:
      return most;
    default:
      return in.ConsumeIntegralInRange<size_t>(0, most);
  }
}

void sendData(FuzzedDataProvider& in, PeerStream& p, bool spoil) {
  size_t n = pickSize(in, kMaxPlain);
  size_t padding = 0;
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 1:
      padding = in.ConsumeIntegralInRange<size_t>(0, 300);
      break;
    case 2:
      padding = kMaxInner - 1 - n;
      break;  // the largest there may be
    case 3:
      padding = kMaxInner - 1 - n + 1;
      break;  // one too many
  }
  std::string d = p.nextData(n);
  std::string rec = p.sealer.seal(t::kApplicationDataType, d, padding);
  PeerStream::Expect e{.quiet = n == 0, .data = d};
  if (n + 1 + padding > kMaxInner) {
    e.alert = Alert::kRecordOverflow;  // seen in the header, before anything else
  } else if (spoil) {
    size_t at = in.ConsumeIntegralInRange<size_t>(0, rec.size() - 1);
    if (at == 3 || at == 4) at = 5;  // a length changed would only misalign the stream
    if (at == 0) {
      auto type = in.ConsumeIntegral<uint8_t>();
      rec[0] = static_cast<char>(type == t::kApplicationDataType ? 0 : type);
      e.alert = Alert::kUnexpectedMessage;
    } else {
      rec[at] = static_cast<char>(rec[at] ^ in.ConsumeIntegralInRange(1, 255));
      e.alert = Alert::kBadRecordMac;
    }
  }
  p.push(rec, e);
}

// A handshake message in pieces of the fuzzer's choosing, now and then
// with a record between two of them. bad, when set, is the index of the
// byte at whose arrival the message is refused, and the alert; keyChange
// says the message moves the peer's key once whole.
void sendHandshake(FuzzedDataProvider& in, PeerStream& p, const std::string& msg,
                   std::optional<std::pair<size_t, uint8_t>> bad, bool keyChange, bool requests) {
  size_t at = 0;
  while (at < msg.size()) {
    size_t n =
        in.ConsumeBool() ? msg.size() - at : in.ConsumeIntegralInRange<size_t>(1, msg.size() - at);
    std::string rec = p.sealer.seal(t::kHandshakeType, msg.substr(at, n));
    at += n;
    PeerStream::Expect e{.quiet = true};
    if (bad && bad->first < at) {
      e.alert = bad->second;
    } else if (at == msg.size()) {
      e.requests = requests;
    }
    p.push(rec, e);
    if (e.alert) return;
    // Something between the pieces of a message.
    if (at < msg.size() && in.ConsumeIntegralInRange(0, 15) == 0) {
      p.push(p.sealer.seal(t::kApplicationDataType, ""),
             {.alert = Alert::kUnexpectedMessage, .quiet = true});
      return;
    }
  }
  if (keyChange) p.sealer.update();
}

void sendKeyUpdate(FuzzedDataProvider& in, PeerStream& p) {
  bool requested = in.ConsumeBool();
  switch (in.ConsumeIntegralInRange(0, 7)) {
    case 0: {  // a request that is neither
      auto value = in.ConsumeIntegralInRange<uint8_t>(2, 255);
      sendHandshake(in, p,
                    t::handshakeMessage(t::kKeyUpdateMsg, std::string(1, static_cast<char>(value))),
                    std::pair(size_t{4}, Alert::kIllegalParameter), false, false);
      return;
    }
    case 1: {  // a length other than one
      std::string body(in.ConsumeBool() ? 0 : in.ConsumeIntegralInRange(2, 6), '\0');
      sendHandshake(in, p, t::handshakeMessage(t::kKeyUpdateMsg, body),
                    std::pair(size_t{3}, Alert::kDecodeError), false, false);
      return;
    }
    case 2: {  // more after it in its record
      std::string rest = in.ConsumeBool() ? t::keyUpdate(false) : std::string(1, '\x17');
      p.push(p.sealer.seal(t::kHandshakeType, t::keyUpdate(requested) + rest),
             {.alert = Alert::kUnexpectedMessage, .quiet = true});
      return;
    }
    default:
      sendHandshake(in, p, t::keyUpdate(requested), std::nullopt, true, requested);
  }
}

void sendTicket(FuzzedDataProvider& in, PeerStream& p) {
  size_t len = in.ConsumeIntegralInRange<size_t>(1, in.ConsumeBool() ? 64 : 6000);
  std::string msg = t::newSessionTicket(len);
  std::optional<std::pair<size_t, uint8_t>> bad;
  if (p.server) {
    bad = std::pair(size_t{0}, Alert::kUnexpectedMessage);
  } else if (msg.size() - 4 > kMaxTicketBody) {
    bad = std::pair(size_t{3}, Alert::kDecodeError);
  }
  sendHandshake(in, p, msg, bad, false, false);
}

void sendAlert(FuzzedDataProvider& in, PeerStream& p) {
  auto level = static_cast<uint8_t>(in.ConsumeIntegralInRange(1, 2));
  switch (in.ConsumeIntegralInRange(0, 5)) {
    case 0:
      p.push(p.sealer.seal(t::kAlertType, t::alert(level, 0)), {.close = true, .quiet = true});
      return;
    case 1:
      p.push(p.sealer.seal(t::kAlertType, t::alert(level, Alert::kUserCanceled)), {.quiet = true});
      return;
    case 2:
      p.push(p.sealer.seal(t::kAlertType, ""), {.alert = Alert::kUnexpectedMessage, .quiet = true});
      return;
    case 3: {
      std::string body(in.ConsumeBool() ? 1 : 3, '\x01');
      p.push(p.sealer.seal(t::kAlertType, body), {.alert = Alert::kDecodeError, .quiet = true});
      return;
    }
    default: {
      auto d = in.ConsumeIntegral<uint8_t>();
      if (d == 0 || d == Alert::kUserCanceled) d = 40;
      p.push(p.sealer.seal(t::kAlertType, t::alert(level, d)), {.alert = 0, .quiet = true});
    }
  }
}

// A run of records without data around the most there may be in a row:
// empty ones, padding alone, key updates, user_canceled, tickets to a
// client.
void sendQuiet(FuzzedDataProvider& in, PeerStream& p) {
  for (int n = in.ConsumeIntegralInRange(kMaxQuiet - 4, kMaxQuiet + 2); n > 0; n--) {
    switch (in.ConsumeIntegralInRange(0, 4)) {
      case 0:
        p.push(p.sealer.seal(t::kApplicationDataType, "", in.ConsumeIntegralInRange(0, 2)),
               {.quiet = true});
        break;
      case 1: {
        bool requested = in.ConsumeBool();
        p.push(p.sealer.seal(t::kHandshakeType, t::keyUpdate(requested)),
               {.quiet = true, .requests = requested});
        p.sealer.update();
        break;
      }
      case 2:
        p.push(p.sealer.seal(t::kAlertType, t::alert(1, Alert::kUserCanceled)), {.quiet = true});
        break;
      default:
        if (p.server) {
          p.push(p.sealer.seal(t::kApplicationDataType, ""), {.quiet = true});
        } else {
          p.push(p.sealer.seal(t::kHandshakeType, t::newSessionTicket(8)), {.quiet = true});
        }
    }
  }
}

// A record no peer of ours should send: a header of any kind, or an inner
// plaintext whose content type is none of TLS 1.3's.
void sendOdd(FuzzedDataProvider& in, PeerStream& p) {
  switch (in.ConsumeIntegralInRange(0, 4)) {
    case 0: {
      auto type = in.ConsumeIntegral<uint8_t>();
      auto len = in.ConsumeIntegralInRange<size_t>(0, 17000);
      std::string rec = {static_cast<char>(type), 3, 3, static_cast<char>(len >> 8),
                         static_cast<char>(len & 0xff)};
      rec.append(len, 'g');
      uint8_t a = type != t::kApplicationDataType ? Alert::kUnexpectedMessage
                  : len > kMaxInner + kTag        ? Alert::kRecordOverflow
                                                  : Alert::kBadRecordMac;
      p.push(rec, {.alert = a, .quiet = true});
      return;
    }
    case 1: {
      std::string inner(in.ConsumeIntegralInRange<size_t>(0, 40), '\0');
      p.push(p.sealer.sealInner(inner), {.alert = Alert::kUnexpectedMessage, .quiet = true});
      return;
    }
    case 2: {
      auto type = in.ConsumeIntegral<uint8_t>();
      if (type == t::kAlertType || type == t::kHandshakeType || type == t::kApplicationDataType ||
          type == 0) {
        type = t::kChangeCipherSpec;
      }
      p.push(p.sealer.seal(type, in.ConsumeBytesAsString(8), in.ConsumeIntegralInRange(0, 8)),
             {.alert = Alert::kUnexpectedMessage, .quiet = true});
      return;
    }
    case 3:
      p.push(p.sealer.seal(t::kHandshakeType, ""),
             {.alert = Alert::kUnexpectedMessage, .quiet = true});
      return;
    default: {  // a message of the handshake itself
      static constexpr uint8_t kTypes[] = {1, 2, 5, 8, 11, 13, 15, 20, 254};
      uint8_t type = kTypes[in.ConsumeIntegralInRange<size_t>(0, std::size(kTypes) - 1)];
      sendHandshake(in, p, t::handshakeMessage(type, in.ConsumeBytesAsString(20)),
                    std::pair(size_t{0}, Alert::kUnexpectedMessage), false, false);
    }
  }
}

// Our side: the record layer under test, what it has been given and
// released, and the independent opener of what it seals.
struct Us {
  TlsRecords& records;
  PeerStream& peer;
  RfcRecords opener;
  uint64_t keyRecords;
  size_t delivered = 0, consumed = 0, released = 0, recordsConsumed = 0;
  std::string cipher;  // delivered, not consumed
  TlsRecords::Opened last;
  bool owed = false;  // the peer asked for a key update we have not sent

  void deliver(size_t n) {
    n = std::min(n, peer.bytes.size() - delivered);
    cipher.append(peer.bytes, delivered, n);
    delivered += n;
  }

  // One open, with a buffer of exactly cap bytes.
  bool openOnce(size_t cap) {
    std::vector<char> buf(cap);
    auto o = records.open(cipher.data(), cipher.size(), buf.data(), cap);
    NODRA_EXPECT(o.used <= cipher.size() && o.produced <= cap, "counts within bounds");
    NODRA_EXPECT(released + o.produced <= peer.good.size() &&
                     peer.good.compare(released, o.produced, buf.data(), o.produced) == 0,
                 "released " + std::to_string(o.produced) + " bytes at " +
                     std::to_string(released) + " of " + std::to_string(peer.good.size()) +
                     " sealed before any refusal");
    released += o.produced;
    cipher.erase(0, o.used);
    consumed += o.used;
    while (recordsConsumed < peer.records.size() && peer.records[recordsConsumed].end <= consumed) {
      owed |= peer.records[recordsConsumed++].requests;
    }
    NODRA_EXPECT(
        recordsConsumed == peer.records.size() || peer.records[recordsConsumed].start == consumed,
        "only whole records consumed");
    NODRA_EXPECT(!peer.stopAt || consumed <= (peer.alert ? *peer.stopAt : *peer.stopEnd),
                 "nothing consumed past the end, nor a refused record");
    if (o.state != State::ok) {
      NODRA_EXPECT(peer.stopAt && delivered >= (peer.alert ? *peer.stopAt + 5 : *peer.stopEnd),
                   "a stop only where the stream stops: " + o.problem);
      NODRA_EXPECT((o.state == State::failed) == peer.alert.has_value(),
                   "failed exactly where a refusal is due: " + o.problem);
      if (o.state == State::failed) {
        NODRA_EXPECT(o.alert == *peer.alert, "alert " + std::to_string(o.alert) + ", not " +
                                                 std::to_string(*peer.alert) + ": " + o.problem);
        owed = false;  // a refused stream is answered only with the alert
      }
    }
    last = o;
    return o.state == State::ok && (o.used > 0 || o.produced > 0);
  }

  // Opens what we sealed, record by record, and checks it against what
  // each record should be: the due KeyUpdate first, then what was asked.
  void expectSealed(std::string_view out, const std::vector<std::string>& wanted, uint8_t type) {
    for (const std::string& w : wanted) {
      if (owed || opener.seq() >= keyRecords - 1) {
        auto r = opener.open(out);
        NODRA_EXPECT(
            r && r->authentic && r->type == t::kHandshakeType && r->content == t::keyUpdate(false),
            "our key update where one is due");
        out.remove_prefix(r->size);
        opener.update();
        owed = false;
      }
      auto r = opener.open(out);
      NODRA_EXPECT(r && r->authentic && r->type == type && r->content == w,
                   "our record as sealed, in order");
      out.remove_prefix(r->size);
    }
    NODRA_EXPECT(out.empty(), "nothing sealed but what was asked for");
  }

  void write(FuzzedDataProvider& in) {
    size_t n = pickSize(in, 40000);
    std::string data(n, 'w');
    std::string out;
    NODRA_EXPECT(records.seal(data, out), "data sealed");
    std::vector<std::string> parts;
    do {
      parts.push_back(data.substr(0, kMaxPlain));
      data.erase(0, parts.back().size());
    } while (!data.empty());
    expectSealed(out, parts, t::kApplicationDataType);
  }

  void idle() {
    std::string out;
    NODRA_EXPECT(records.answerDue() == owed, "an answer due exactly when asked for");
    NODRA_EXPECT(records.sealDue(out), "an answer can be sealed");
    if (owed) {
      auto r = opener.open(out);
      NODRA_EXPECT(r && r->authentic && r->content == t::keyUpdate(false) && r->size == out.size(),
                   "the due answer alone");
      opener.update();
      owed = false;
    } else {
      NODRA_EXPECT(out.empty(), "nothing sealed when nothing is due");
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  static constexpr uint16_t kSuites[] = {0x1301, 0x1302, 0x1303};
  uint16_t suite = kSuites[in.ConsumeIntegralInRange(0, 2)];
  bool server = in.ConsumeBool();
  uint64_t keyRecords =
      in.ConsumeBool() ? in.ConsumeIntegralInRange<uint64_t>(2, 6) : TlsRecords::kKeyRecords;
  uint64_t readSeq = in.ConsumeIntegralInRange<uint64_t>(0, 1000);
  uint64_t writeSeq = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint64_t>(0, 8)
                                       : TlsRecords::kKeyRecords - in.ConsumeIntegralInRange(1, 3);
  size_t hashLen = suite == 0x1302 ? 48 : 32;
  std::string readSecret(hashLen, 'r'), writeSecret(hashLen, 'w');

  auto records = TlsRecords::make(cipherOf(suite), {readSecret, readSeq}, {writeSecret, writeSeq},
                                  server, keyRecords);
  NODRA_EXPECT(records != nullptr, "a record layer for a TLS 1.3 suite");
  PeerStream peer{.sealer = RfcRecords(suite, readSecret, readSeq), .server = server};
  Us us{.records = *records,
        .peer = peer,
        .opener = RfcRecords(suite, writeSecret, writeSeq),
        .keyRecords = keyRecords};

  size_t steps = 0;
  while (in.remaining_bytes() > 0 && steps++ < 300 && peer.bytes.size() < (1 << 20)) {
    switch (in.ConsumeIntegralInRange(0, 11)) {
      case 0:
      case 1:
        sendData(in, peer, false);
        break;
      case 2:
        sendData(in, peer, in.ConsumeIntegralInRange(0, 3) == 0);
        break;
      case 3:
        sendQuiet(in, peer);
        break;
      case 4:
        sendKeyUpdate(in, peer);
        break;
      case 5:
        sendTicket(in, peer);
        break;
      case 6:
        sendAlert(in, peer);
        break;
      case 7:
        sendOdd(in, peer);
        break;
      case 8:
        us.write(in);
        break;
      case 9:
        us.idle();
        break;
      default: {
        us.deliver(pickSize(in, 40000));
        size_t cap = in.ConsumeIntegralInRange<size_t>(1, 20000);
        for (int i = 0, n = in.ConsumeIntegralInRange(1, 4); i < n; i++) {
          if (!us.openOnce(cap)) break;
        }
      }
    }
  }

  // Everything arrives, and is read with buffers of every size asked.
  us.deliver(peer.bytes.size());
  size_t cap = in.ConsumeIntegralInRange<size_t>(1, 70000);
  while (us.openOnce(cap)) {
  }
  if (!peer.stopAt) {
    NODRA_EXPECT(us.last.state == State::ok, "a stream that must be taken is: " + us.last.problem);
    NODRA_EXPECT(us.consumed == peer.bytes.size(), "every record consumed");
  } else {
    NODRA_EXPECT(us.last.state != State::ok, "the stream stops where it must");
    NODRA_EXPECT(us.consumed == (peer.alert ? *peer.stopAt : *peer.stopEnd),
                 "everything before the stop consumed");
  }
  NODRA_EXPECT(us.released == peer.good.size(), "all data before the stop released");

  // Our last word: the alert a refusal calls for, or a close_notify.
  std::string out;
  if (us.last.state == State::failed && us.last.alert != 0) {
    NODRA_EXPECT(records->sealAlert(us.last.alert, out), "the alert sealed");
    us.expectSealed(out, {t::alert(2, us.last.alert)}, t::kAlertType);
  } else if (us.last.state != State::failed) {
    NODRA_EXPECT(records->sealCloseNotify(out), "close_notify sealed");
    us.expectSealed(out, {t::alert(1, 0)}, t::kAlertType);
  }
  return 0;
}
