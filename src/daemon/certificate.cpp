#include "daemon/certificate.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "acme/acme.h"
#include "store/etcd_state.h"
#include "store/files.h"

namespace nodra {
namespace {

std::string path(const relayd& d, std::string_view file) {
  return fmt::format("{}/{}", d.cfg.StateDir, file);
}

// The end of the certificate's validity.
std::optional<Time> notAfter(const X509* cert) {
  struct tm tm {};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) != 1) return std::nullopt;
  return Time::fromUnix(timegm(&tm));
}

// A certificate and key that belong together, or none.
std::shared_ptr<const RelayCert> parsePair(const std::string& certPEM, const std::string& keyPEM) {
  auto pair = RelayCert::FromPEM(certPEM, keyPEM);
  return pair ? *pair : nullptr;
}

Result<> mkdirAll(const std::string& dir) {
  for (size_t at = 1; at <= dir.size(); ++at) {
    if (at != dir.size() && dir[at] != '/') continue;
    std::string part = dir.substr(0, at);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      return fail(Error::sys("mkdir " + part, errno));
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return fail(Error::sys("stat " + dir, errno));
  if (!S_ISDIR(st.st_mode)) return fail(Error::sys("mkdir " + dir, ENOTDIR));
  return {};
}

// Answers the challenges of one order with a client of its own: Present
// and CleanUp keep the records they made in it, and connection tasks copy
// the daemon's client meanwhile to point names, so that one never changes.
class cloudflareSolver : public acme::Solver {
 public:
  explicit cloudflareSolver(Cloudflare cf) : cf_(std::move(cf)) {}
  Result<> Present(const Context& ctx, const std::string& name, const std::string& value) override {
    return cf_.Present(ctx, name, value);
  }
  Result<> CleanUp(const Context& ctx, const std::string& name, const std::string& value) override {
    return cf_.CleanUp(ctx, name, value);
  }

 private:
  Cloudflare cf_;
};

// The account key from account.key, made and stored when it cannot be read.
// A file that reads but does not parse is an error until someone mends it.
Result<acme::Key> accountKey(const relayd& d) {
  std::string file = path(d, kAccountKeyFile);
  if (auto text = store::readWhole(file)) return acme::ParseKey(*text);
  auto key = acme::NewKey();
  if (!key) return fail(key.error());
  auto pem = acme::KeyPEM(key->get());
  if (!pem) return fail(pem.error());
  if (auto r = writeFile(file, *pem); !r) return fail(r.error());
  return key;
}

}  // namespace

std::unique_ptr<acme::Solver> challengeSolver(const relayd& d) {
  return std::make_unique<cloudflareSolver>(d.cf);
}

Result<std::shared_ptr<const RelayCert>> checkIssued(std::string_view chainPEM,
                                                     std::string_view keyPEM) {
  // Every block must be a certificate that parses to its end: the chain is
  // written as it came, and a later load takes it whole or not at all.
  BIO* bio = BIO_new_mem_buf(chainPEM.data(), static_cast<int>(chainPEM.size()));
  if (bio == nullptr) return fail("the CA's certificate: out of memory");
  int count = 0;
  std::string bad;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) {
      unsigned long e = ERR_peek_last_error();
      if (ERR_GET_LIB(e) != ERR_LIB_PEM || ERR_GET_REASON(e) != PEM_R_NO_START_LINE) {
        bad = "a block of it is not PEM";
      }
      break;
    }
    const unsigned char* p = data;
    X509* cert = std::string_view(name) == "CERTIFICATE" ? d2i_X509(nullptr, &p, len) : nullptr;
    bool whole = cert != nullptr && p == data + len;
    X509_free(cert);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (!whole) {
      bad = fmt::format("block {} is not a certificate", count + 1);
      break;
    }
    count++;
  }
  BIO_free(bio);
  ERR_clear_error();
  if (bad.empty() && count == 0) bad = "it holds no certificate";
  if (!bad.empty()) return fail("the CA's certificate: " + bad);
  auto pair = RelayCert::FromPEM(chainPEM, keyPEM);
  if (!pair) return fail(Error::wrap("the CA's certificate: ", pair.error()));
  if (!notAfter((*pair)->leaf())) return fail("the CA's certificate: its end date does not read");
  return pair;
}

void load(relayd& d) {
  auto certPEM = store::readWhole(path(d, kCertFile));
  auto keyPEM = store::readWhole(path(d, kKeyFile));
  if (!certPEM || !keyPEM) return;
  std::shared_ptr<const RelayCert> pair = parsePair(*certPEM, *keyPEM);
  if (!pair) return;
  auto until = notAfter(pair->leaf());
  if (!until) return;
  std::lock_guard lock(d.mu);
  d.cert = std::move(pair);
  d.expires = *until;
}

bool due(relayd& d) {
  Time now = d.now ? d.now() : Time::now();
  std::lock_guard lock(d.mu);
  if (!d.cert) return true;
  return d.expires.nanosSince(now) < std::chrono::nanoseconds(kRenewBefore).count();
}

Result<std::shared_ptr<const RelayCert>> certificate(relayd& d) {
  std::lock_guard lock(d.mu);
  if (!d.cert) return fail("no certificate yet");
  return d.cert;
}

namespace {

// What the CA issued: the chain as it came, its key, and the two parsed.
struct Issued {
  std::string chain;
  std::string keyPEM;
  std::shared_ptr<const RelayCert> pair;
  Time until;
};

Result<Issued> order(relayd& d, const Context& ctx) {
  auto key = accountKey(d);
  if (!key) return fail(key.error());
  acme::Client client;
  client.Directory = d.cfg.Directory;
  client.Key = std::move(*key);
  client.Poll = std::chrono::duration_cast<std::chrono::milliseconds>(d.poll);
  if (auto r = client.Register(ctx, d.cfg.Email); !r) return fail(r.error());

  // Every certificate gets a key of its own.
  auto certKey = acme::NewKey();
  if (!certKey) return fail(certKey.error());
  // The relay's own name is always proved with the configured token, even
  // when its domain has a token of its own.
  auto solver = challengeSolver(d);
  auto chain = client.Obtain(ctx, d.cfg.Name, certKey->get(), *solver);
  if (!chain) return fail(chain.error());

  auto keyPEM = acme::KeyPEM(certKey->get());
  if (!keyPEM) return fail(keyPEM.error());
  // The files hold the certificate in use: nothing the CA sent is written
  // over them before it is known to be a whole chain for this key.
  auto pair = checkIssued(*chain, *keyPEM);
  if (!pair) return fail(pair.error());
  const Time until = *notAfter((*pair)->leaf());
  return Issued{std::move(*chain), std::move(*keyPEM), std::move(*pair), until};
}

// Writes the pair to key.pem and cert.pem, then makes it current.
Result<> install(relayd& d, const Issued& issued) {
  if (auto r = writeFile(path(d, kKeyFile), issued.keyPEM); !r) return r;
  if (auto r = writeFile(path(d, kCertFile), issued.chain); !r) return r;
  std::lock_guard lock(d.mu);
  d.cert = issued.pair;
  d.expires = issued.until;
  return {};
}

std::string untilText(const Time& until) {
  CivilTime c = until.utc().civil();
  return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

// How long one member may hold the right to order for the set: an order
// that takes longer (or a holder that died) leaves it to another member.
constexpr std::chrono::seconds kOrderTime{600};
// How often a member waiting for another's order looks again.
constexpr std::chrono::seconds kOrderLook{5};

// The set's certificate, when etcd holds one that is not the current one
// and ends no earlier, becomes current (and the local files). Fails only
// when etcd does not answer.
Result<> adoptStored(relayd& d) {
  auto stored = d.store.Etcd->certificate();
  if (!stored) {
    if (stored.error().isKind(store::kEtcdFault)) return fail(stored.error());
    d.logger.warn("the set's certificate cannot be used: {}", stored.error().message());
    return {};
  }
  if (*stored) adoptSetCertificate(d, store::EtcdState::encodeCertificate(**stored));
  return {};
}

// In a set, one member orders under the set's lock and stores the result
// in etcd; the others take it from there (or wait while it is ordered).
Result<> obtainForSet(relayd& d, const Context& ctx) {
  const store::EtcdState& etcd = *d.store.Etcd;
  for (;;) {
    if (auto r = adoptStored(d); !r) return r;
    if (!due(d)) return {};
    auto lock = etcd.lockCertificate(d.cfg.Address, kOrderTime);
    if (!lock) return fail(lock.error());
    if (!*lock) {
      if (!ctx.sleep(kOrderLook)) {
        return fail(
            "another member of the set is ordering the certificate and has not stored it yet");
      }
      continue;
    }
    // Another member may have stored one just before the lock came free.
    (void)adoptStored(d);
    if (!due(d)) {
      etcd.unlockCertificate(**lock);
      return {};
    }
    auto issued = order(d, ctx);
    Result<> installed = issued ? install(d, *issued) : Result<>(fail(issued.error()));
    if (!installed) {
      etcd.unlockCertificate(**lock);
      return installed;
    }
    d.logger.log("certificate for {}, until {}", d.cfg.Name, untilText(issued->until));
    if (auto r = etcd.storeCertificate({issued->chain, issued->keyPEM}, **lock); !r) {
      d.logger.warn("the certificate could not be stored for the set: {}", r.error().message());
    }
    return {};
  }
}

}  // namespace

Result<> obtain(relayd& d, const Context& ctx) {
  if (d.store.Etcd) return obtainForSet(d, ctx);
  auto issued = order(d, ctx);
  if (!issued) return fail(issued.error());
  if (auto r = install(d, *issued); !r) return r;
  d.logger.log("certificate for {}, until {}", d.cfg.Name, untilText(issued->until));
  return {};
}

void adoptSetCertificate(relayd& d, std::string_view value) {
  auto stored = store::EtcdState::decodeCertificate(value);
  if (!stored) {
    d.logger.warn("the set's certificate cannot be used: it is not a certificate with its key");
    return;
  }
  auto pair = checkIssued(stored->chain, stored->key);
  if (!pair) {
    d.logger.warn("the set's certificate cannot be used: {}", pair.error().message());
    return;
  }
  const Time until = *notAfter((*pair)->leaf());
  {
    std::lock_guard lock(d.mu);
    if (d.cert && (X509_cmp(d.cert->leaf(), (*pair)->leaf()) == 0 || until < d.expires)) return;
  }
  Issued issued{std::move(stored->chain), std::move(stored->key), std::move(*pair), until};
  if (auto r = install(d, issued); !r) {
    // Current all the same: the set's members must show one certificate.
    std::lock_guard lock(d.mu);
    d.cert = issued.pair;
    d.expires = until;
    d.logger.warn("the set's certificate could not be written to {}: {}", d.cfg.StateDir,
                  r.error().message());
  }
  d.logger.log("certificate for {} from the set, until {}", d.cfg.Name, untilText(until));
}

Result<> writeFile(const std::string& file, std::string_view data) {
  size_t slash = file.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
  std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
  return store::replaceFileIn(dir, name, data, std::nullopt);
}

void renew(relayd& d, const Context& ctx, std::chrono::nanoseconds interval) {
  // Ticks keep their beat whatever an order takes; ticks missed during a long
  // order are dropped, not made up.
  auto next = Context::Clock::now() + interval;
  for (;;) {
    if (!ctx.sleep(next - Context::Clock::now())) return;
    if (due(d)) {
      if (auto r = obtain(d, ctx); !r) {
        d.logger.warn("the certificate could not be renewed: {}", r.error().message());
      }
    }
    auto now = Context::Clock::now();
    while (next <= now) next += interval;
  }
}

Result<> start(relayd& d, const Context& ctx) {
  if (auto r = mkdirAll(d.cfg.StateDir); !r) return r;
  // In a set the member adds its record once it is announced (keepOwnName).
  if (!d.store.Etcd) {
    if (auto r = d.Point(ctx, d.cfg.Name); !r) {
      d.logger.warn("{} could not be pointed at this machine: {}", d.cfg.Name, r.error().message());
    }
  }
  load(d);
  // In a set, the set's certificate; while etcd does not answer, the local
  // files serve.
  if (d.store.Etcd) (void)adoptStored(d);
  if (!due(d)) return {};
  if (auto r = obtain(d, ctx); !r) {
    bool any;
    {
      std::lock_guard lock(d.mu);
      any = d.cert != nullptr;
    }
    if (!any)
      return fail(Error::wrap(fmt::format("no certificate for {}: ", d.cfg.Name), r.error()));
    d.logger.warn("the certificate could not be renewed: {}", r.error().message());
  }
  return {};
}

bool startUntil(relayd& d, const Context& ctx, std::chrono::nanoseconds firstWait,
                const Waiter& wait) {
  constexpr std::chrono::nanoseconds kLongest = std::chrono::minutes(30);
  auto pause = firstWait;
  for (;;) {
    Context attempt = ctx.withTimeout(std::chrono::minutes(10));
    auto r = start(d, attempt);
    attempt.cancel();
    if (r) return true;
    d.logger.warn("{}; trying again in {}", r.error().message(), formatDuration(pause));
    if (wait) {
      wait(ctx, pause);
    } else {
      ctx.sleep(pause);
    }
    pause = std::min(pause * 2, kLongest);
    if (ctx.done()) return false;
  }
}

std::string formatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  uint64_t u = ns < 0 ? -static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  // The rest below a unit of `digits` decimal places, trailing zeros dropped:
  // ".5" for 500 of 1000, "" for none.
  auto fraction = [](uint64_t rest, int digits) {
    if (rest == 0) return std::string();
    std::string f = fmt::format(".{:0{}}", rest, digits);
    while (f.back() == '0') f.pop_back();
    return f;
  };
  if (u < 1000) return fmt::format("{}{}ns", sign, u);
  if (u < 1000'000) return fmt::format("{}{}{}µs", sign, u / 1000, fraction(u % 1000, 3));
  if (u < 1000'000'000) {
    return fmt::format("{}{}{}ms", sign, u / 1000'000, fraction(u % 1000'000, 6));
  }
  uint64_t secs = u / 1000'000'000;
  std::string out = fmt::format("{}s", secs % 60);
  out.insert(out.size() - 1, fraction(u % 1000'000'000, 9));
  if (secs >= 60) out = fmt::format("{}m", secs / 60 % 60) + out;
  if (secs >= 3600) out = fmt::format("{}h", secs / 3600) + out;
  return sign + out;
}

}  // namespace nodra
