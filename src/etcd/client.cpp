/*
 * The etcd v3 client over its JSON gateway: each call POSTs JSON to one endpoint, trying endpoints
 * in turn from the last one that answered (preferred_), with non-literal host names resolved once
 * at Make and pinned on every request. call moves on to the next endpoint after a 503 or a
 * transport failure and reports any other non-200 answer as a refusal; the KV and lease methods
 * then decode its body. Watch streams newline-separated messages through watchAt to a callback,
 * and Watcher runs one Watch on its own thread until Stop cancels its context and waits for the
 * thread to finish.
 */
#include "etcd/client.h"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>

#include "util/json.h"
#include "util/thread.h"

namespace nodra::etcd {
namespace {

// How much of a refusing watch answer's body is kept for the error message; the rest is dropped.
constexpr size_t kMaxRefusal = 65536;

// What a refusing answer says, with etcd's code when it gives one.
Error refusal(const HttpResponse& r) {
  // etcd's status code is cast to Status so the error keeps that category; an unreadable body or
  // an empty message falls back to the HTTP status text.
  if (auto e = decodeRefusal(r.body); e && !e->message.empty()) {
    return Error(e->message, make_error_code(static_cast<Status>(e->code)));
  }
  return Error(r.statusText());
}

// Parsing and decoding failures both get the path as prefix, which marks them as unreadable
// answers rather than refusals.
template <typename T, typename Decoder>
Result<T> decodeAnswer(std::string_view path, const std::string& body, Decoder decode) {
  auto prefix = fmt::format("etcd answered {} with something unreadable: ", path);
  auto j = parseJSON(body);
  if (!j) return fail(Error::wrap(prefix, j.error()));
  auto r = decode(*j);
  if (!r) return fail(Error::wrap(prefix, r.error()));
  return std::move(*r);
}

// True only for a cancelled ctx, not one whose time ran out; call and Watch then return at once
// instead of trying other endpoints.
bool canceled(const Context& ctx) {
  auto e = ctx.err();
  return e && Context::isCanceled(*e);
}

}  // namespace

// Fails on the first bad endpoint or failed lookup. A name is resolved here only once, and its pin
// goes into every request, so later calls never look it up again.
Result<std::shared_ptr<Client>> Client::Make(Options opts) {
  if (opts.endpoints.empty()) return fail("etcd has no endpoint");
  Resolver resolve = opts.resolve ? opts.resolve : Resolver(resolveHost);
  std::vector<Target> targets;
  for (const std::string& text : opts.endpoints) {
    auto e = parseEndpoint(text);
    if (!e) return fail(fmt::format("etcd endpoint {} is not like https://10.0.0.1:2379", text));
    Target t{*e, {}};
    if (!e->literal) {
      auto addresses = resolve(e->host);
      if (!addresses) return fail(Error::wrap("etcd endpoint " + e->url + ": ", addresses.error()));
      t.pins.push_back(pinFor(*e, *addresses));
    }
    targets.push_back(std::move(t));
  }
  std::shared_ptr<Client> c(new Client(std::move(opts)));
  c->targets_ = std::move(targets);
  return c;
}

std::vector<std::string> Client::endpoints() const {
  std::vector<std::string> urls;
  for (const Target& t : targets_) urls.push_back(t.endpoint.url);
  return urls;
}

// Lists every endpoint, since it is used only after all were tried or the shared time limit ran
// out.
Error Client::notAnswering(const Error& cause) const {
  return Error::wrap(fmt::format("etcd does not answer at {}: ", fmt::join(endpoints(), ", ")),
                     cause);
}

HttpRequest Client::request(const Target& t, std::string_view path, const Json& body) const {
  HttpRequest req;
  req.method = "POST";
  req.url = t.endpoint.url + std::string(path);
  // Without hasleader, a member that has lost its leader lets a call wait
  // for one (7 s) and a watch stay silent; with it, both end at once.
  req.headers = {{"Content-Type", "application/json"}, {"Grpc-Metadata-hasleader", "true"}};
  req.body = writeJSON(body);
  req.timeout = opts_.timeout;
  req.connectTimeout = opts_.connectTimeout;
  req.tls = opts_.tls;
  req.resolve = t.pins;
  return req;
}

// One time limit covers the whole round, not each endpoint. With three targets and preferred_ at
// 2, the order is 2, 0, 1. Make rejects an empty endpoint list, so n is at least 1 and last is
// always set when the loop ends without returning.
Result<std::string> Client::call(const Context& ctx, std::string_view path, const Json& body) {
  const Context limited = ctx.withTimeout(opts_.timeout);
  const size_t n = targets_.size(), first = preferred_.load();
  std::optional<Error> last;
  for (size_t i = 0; i < n; i++) {
    const size_t at = (first + i) % n;
    auto resp = httpDo(limited, request(targets_[at], path, body));
    if (!resp) {
      if (canceled(ctx)) return fail(*ctx.err());
      last = resp.error();
      if (limited.done()) break;
      continue;
    }
    if (resp->status == 503) {
      last = refusal(*resp);
      continue;
    }
    // Even a refusal makes this endpoint preferred: it answered, so the cluster is reachable
    // there.
    preferred_.store(at);
    if (resp->status != 200) {
      return fail(Error::wrap(fmt::format("etcd refused {}: ", path), refusal(*resp)));
    }
    return std::move(resp->body);
  }
  return fail(notAnswering(*last));
}

Result<RangeResponse> Client::Range(const Context& ctx, const RangeRequest& req) {
  auto body = call(ctx, "/v3/kv/range", encode(req));
  if (!body) return fail(body.error());
  return decodeAnswer<RangeResponse>("/v3/kv/range", *body, decodeRange);
}

// A pageSize that is not positive means 1000. The first page's revision is pinned into later
// requests so every page reads one snapshot: a first answer at revision 42 makes the rest ask for
// revision 42. count is the number of keys gathered here, not etcd's own count.
Result<RangeResponse> Client::RangeAll(const Context& ctx, RangeRequest req, int64_t pageSize) {
  req.limit = pageSize > 0 ? pageSize : 1000;
  RangeResponse all;
  while (true) {
    auto page = Range(ctx, req);
    if (!page) return fail(page.error());
    if (all.header.revision == 0) {
      all.header = page->header;
      if (req.revision == 0) req.revision = page->header.revision;
    }
    for (KeyValue& kv : page->kvs) all.kvs.push_back(std::move(kv));
    // Appending '\0' gives the smallest key greater than the last one, so no key is read twice or
    // skipped.
    if (!page->more || page->kvs.empty()) break;
    // The next page starts right after the last key.
    req.key = all.kvs.back().key + '\0';
  }
  all.count = static_cast<int64_t>(all.kvs.size());
  return all;
}

Result<TxnResponse> Client::Txn(const Context& ctx, const TxnRequest& req) {
  auto body = call(ctx, "/v3/kv/txn", encode(req));
  if (!body) return fail(body.error());
  return decodeAnswer<TxnResponse>("/v3/kv/txn", *body, decodeTxn);
}

Result<PutResponse> Client::Put(const Context& ctx, const PutRequest& req) {
  auto body = call(ctx, "/v3/kv/put", encode(req));
  if (!body) return fail(body.error());
  return decodeAnswer<PutResponse>("/v3/kv/put", *body, decodePut);
}

Result<DeleteResponse> Client::Delete(const Context& ctx, const DeleteRequest& req) {
  auto body = call(ctx, "/v3/kv/deleterange", encode(req));
  if (!body) return fail(body.error());
  return decodeAnswer<DeleteResponse>("/v3/kv/deleterange", *body, decodeDelete);
}

Result<Lease> Client::LeaseGrant(const Context& ctx, int64_t ttl) {
  // "TTL", exactly: etcd ignores a field it does not know and grants its
  // minimum instead.
  auto body = call(ctx, "/v3/lease/grant", Json{{"TTL", std::to_string(ttl)}});
  if (!body) return fail(body.error());
  return decodeAnswer<Lease>("/v3/lease/grant", *body, decodeLeaseGrant);
}

// Only the first line of the stream is read.
Result<int64_t> Client::LeaseKeepAlive(const Context& ctx, int64_t id) {
  auto body = call(ctx, "/v3/lease/keepalive", Json{{"ID", std::to_string(id)}});
  if (!body) return fail(body.error());
  // A stream of answers, of which etcd sends one before it closes.
  std::string_view line(*body);
  line = line.substr(0, line.find('\n'));
  auto ttl = decodeKeepAliveLine(line);
  if (ttl) return *ttl;
  // An error of etcd's status category is a refusal; anything else is an answer that does not
  // read.
  if (ttl.error().code().category() == statusCategory()) {
    return fail(Error::wrap("etcd refused /v3/lease/keepalive: ", ttl.error()));
  }
  return fail(
      Error::wrap("etcd answered /v3/lease/keepalive with something unreadable: ", ttl.error()));
}

Result<> Client::LeaseRevoke(const Context& ctx, int64_t id) {
  auto body = call(ctx, "/v3/lease/revoke", Json{{"ID", std::to_string(id)}});
  if (!body) return fail(body.error());
  return {};
}

// With keys, etcd also lists the keys attached to the lease.
Result<LeaseStatus> Client::LeaseTimeToLive(const Context& ctx, int64_t id, bool keys) {
  Json req = {{"ID", std::to_string(id)}};
  if (keys) req["keys"] = true;
  auto body = call(ctx, "/v3/lease/timetolive", req);
  if (!body) return fail(body.error());
  return decodeAnswer<LeaseStatus>("/v3/lease/timetolive", *body, decodeLeaseTimeToLive);
}

// A watch has no overall time limit, as it lasts until stopped. Success comes only when onMessage
// returns false. Status 0 or 503 tries the next endpoint; a stream that began (200) or any other
// refusal returns its error without trying others.
Result<> Client::Watch(const Context& ctx, const WatchRequest& req,
                       const std::function<bool(const WatchMessage&)>& onMessage) {
  const Json body = encode(req);
  const size_t n = targets_.size(), first = preferred_.load();
  std::optional<Error> last;
  for (size_t i = 0; i < n; i++) {
    const size_t at = (first + i) % n;
    HttpRequest hr = request(targets_[at], "/v3/watch", body);
    // Zero replaces opts_.timeout, which would otherwise cut off a long watch.
    hr.timeout = std::chrono::milliseconds(0);
    int status = 0;
    auto r = watchAt(ctx, targets_[at], hr, onMessage, status);
    if (r) {
      preferred_.store(at);
      return r;
    }
    if (canceled(ctx)) return fail(*ctx.err());
    if (status == 200) {
      // Whatever ended it may end the next one there too.
      preferred_.store((at + 1) % n);
      return r;
    }
    if (status != 0 && status != 503) {
      preferred_.store(at);
      return r;
    }
    last = r.error();
    if (ctx.done()) break;
  }
  return fail(notAnswering(*last));
}

// status is set from each body piece and at the end from the response, so Watch can tell whether a
// stream ever began. A 200 body goes line by line through LineSplitter to take; returning false
// from onBody ends the transfer.
Result<> Client::watchAt(const Context& ctx, const Target& t, HttpRequest& req,
                         const std::function<bool(const WatchMessage&)>& onMessage, int& status) {
  const std::string& url = t.endpoint.url;
  LineSplitter lines(opts_.maxWatchLine);
  std::string refused;  // the body of an answer other than 200, kept short
  std::optional<Error> ended;
  bool stopped = false;

  // Hands one line over; false once the watch is over.
  auto take = [&](std::string_view line) {
    auto m = decodeWatchLine(line);
    if (!m) {
      ended = Error::wrap(fmt::format("etcd at {} sent a watch message that does not read: ", url),
                          m.error());
      return false;
    }
    if (m->error) {
      ended = Error::wrap(
          fmt::format("etcd at {} ended the watch: ", url),
          Error(m->error->message, make_error_code(static_cast<Status>(m->error->code))));
      return false;
    }
    if (!onMessage(*m)) {
      stopped = true;
      return false;
    }
    return true;
  };
  req.onBody = [&](int code, std::string_view piece) {
    status = code;
    if (code != 200) {
      // Keeps at most kMaxRefusal bytes of a refusing body; e.g. with 65500 kept, only 36 more are
      // appended.
      if (refused.size() < kMaxRefusal)
        refused.append(piece.substr(0, kMaxRefusal - refused.size()));
      return true;
    }
    auto more = lines.feed(piece, take);
    if (!more) {
      ended = Error::wrap(fmt::format("etcd at {} sent a watch message that does not read: ", url),
                          more.error());
      return false;
    }
    return *more;
  };

  auto resp = httpDo(ctx, req);
  // Checked before resp, so a stop or a decoding error recorded by the callbacks decides the
  // result, whatever httpDo returns for the ended transfer.
  if (stopped) return {};
  if (ended) return fail(*ended);
  if (!resp) {
    if (status == 200) {
      return fail(Error::wrap(fmt::format("etcd at {} ended the watch: ", url), resp.error()));
    }
    return fail(resp.error());
  }
  status = resp->status;
  if (status != 200) {
    // Only the kept prefix of the body was collected by onBody, so it replaces resp->body before
    // refusal decodes it.
    resp->body = refused;
    Error why = refusal(*resp);
    if (status == 503) return fail(why);
    return fail(Error::wrap("etcd refused /v3/watch: ", why));
  }
  // An error that ends the stream comes without a newline after it.
  if (!lines.rest().empty()) {
    std::string last(lines.rest());
    if (!take(last)) {
      if (stopped) return {};
      return fail(*ended);
    }
  }
  // A 200 stream that closes without error is still a failure, since only onMessage may end a
  // watch successfully.
  return fail(fmt::format("etcd at {} ended the watch", url));
}

// Shared between the Watcher and its thread; done, guarded by mu, becomes true only after onEnd
// has returned.
struct Watcher::State {
  Context ctx = Context().withCancel();
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

// The message callback always returns true, so Watch ends only by an error or by cancellation, and
// onEnd receives that error. If the thread cannot start, no Watcher is made and neither callback
// ever runs.
Result<std::unique_ptr<Watcher>> Watcher::Start(std::shared_ptr<Client> client, WatchRequest req,
                                                OnMessage onMessage, OnEnd onEnd) {
  auto state = std::make_shared<State>();
  auto started = spawnThread([state, client = std::move(client), req = std::move(req),
                              onMessage = std::move(onMessage), onEnd = std::move(onEnd)] {
    auto r = client->Watch(state->ctx, req, [&](const WatchMessage& m) {
      onMessage(m);
      return true;
    });
    onEnd(r ? Error("etcd: the watch ended") : r.error());
    {
      std::lock_guard lock(state->mu);
      state->done = true;
    }
    state->cv.notify_all();
  });
  if (!started) return fail(started.error());
  return std::unique_ptr<Watcher>(new Watcher(std::move(state)));
}

Watcher::~Watcher() { Stop(); }

// cancel makes Watch return; waiting for done means that once Stop returns no callback is running.
// A second Stop, as the destructor makes after an explicit one, finds done already true and
// returns at once.
void Watcher::Stop() {
  state_->ctx.cancel();
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->done; });
}

}  // namespace nodra::etcd
