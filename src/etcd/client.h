// A client of etcd's v3 JSON gateway over libcurl (util/http), for the
// relays of a set. Every call blocks: they run on the store's worker pool or
// on a thread of their own, never on an I/O thread. Calls may be made from
// several threads at once.
//
// A call goes to the endpoint that answered last and, when that one cannot
// be reached or answers 503 (no leader, say), to the next one, within one
// time limit for all tries. Every request asks to be refused at once by a
// member without a leader (Grpc-Metadata-hasleader), instead of waiting for
// one. Host names of the endpoints are resolved once, when the client is
// made, and pinned, so libcurl never starts a resolver thread of its own
// (which the sandbox could not reach).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "etcd/codec.h"
#include "etcd/endpoint.h"
#include "util/context.h"
#include "util/error.h"
#include "util/http.h"

namespace nodra::etcd {

struct Options {
  std::vector<std::string> endpoints;  // "https://host:port" (parseEndpoint's form)
  std::shared_ptr<const HttpTls> tls;  // etcd's CA and our client certificate, or none
  std::chrono::milliseconds timeout = std::chrono::seconds(10);        // one call, all its tries
  std::chrono::milliseconds connectTimeout = std::chrono::seconds(2);  // one endpoint
  size_t maxWatchLine = size_t{64} << 20;  // one watch message; etcd's can be megabytes
  Resolver resolve;                        // empty: resolveHost
};

class Client {
 public:
  // Checks the endpoints and pins their host names. Fails with "etcd endpoint
  // TEXT is not like https://10.0.0.1:2379", "etcd has no endpoint", or the
  // resolver's error.
  static Result<std::shared_ptr<Client>> Make(Options opts);

  // Every call fails with "etcd does not answer at URL, URL: CAUSE" (the last
  // endpoint's failure as cause) when no endpoint answers, with "etcd
  // refused PATH: ETCD'S TEXT" carrying etcd's code (Error::is(Status::...))
  // when etcd says no, with "etcd answered PATH with something unreadable:
  // ..." for an answer that does not decode, and with the context's error
  // when the context is cancelled.

  Result<RangeResponse> Range(const Context& ctx, const RangeRequest& req);
  // Every key of the range, read in pages of pageSize keys, all at one
  // revision: the request's, or the newest when it names none. The header
  // is the first page's (its revision is the newest, which is the one read
  // at unless the request names one), count is the number of keys, more is
  // false.
  Result<RangeResponse> RangeAll(const Context& ctx, RangeRequest req, int64_t pageSize = 1000);
  Result<TxnResponse> Txn(const Context& ctx, const TxnRequest& req);
  Result<PutResponse> Put(const Context& ctx, const PutRequest& req);
  Result<DeleteResponse> Delete(const Context& ctx, const DeleteRequest& req);

  // A new lease of ttl seconds (etcd may raise it to its minimum).
  Result<Lease> LeaseGrant(const Context& ctx, int64_t ttl);
  // Renews the lease; returns its TTL again, or 0 when it has ended.
  Result<int64_t> LeaseKeepAlive(const Context& ctx, int64_t id);
  // Ends the lease and deletes its keys. A lease that has ended already
  // fails with etcd's "requested lease not found" (Status::NotFound).
  Result<> LeaseRevoke(const Context& ctx, int64_t id);
  Result<LeaseStatus> LeaseTimeToLive(const Context& ctx, int64_t id, bool keys);

  // Watches until the watch ends, handing each message to onMessage in
  // order (on the calling thread); onMessage returns false to stop, and the
  // call then returns success. Until etcd has accepted the watch, failures
  // move on to the next endpoint as for any call; once it has, every end is
  // reported, and the next call starts at the next endpoint:
  // "etcd at URL ended the watch: ETCD'S TEXT" (an error message, with its
  // code), "etcd at URL ended the watch" (the answer closed), "etcd at URL
  // ended the watch: POST ...: REASON" (the connection), "etcd at URL sent a
  // watch message that does not read: ..." (including a line over
  // maxWatchLine). A cancelled context ends it with the context's error. A
  // canceled answer (compact_revision) is a message like any other: the
  // caller stops there.
  Result<> Watch(const Context& ctx, const WatchRequest& req,
                 const std::function<bool(const WatchMessage&)>& onMessage);

  // The endpoints, as given.
  std::vector<std::string> endpoints() const;

 private:
  struct Target {
    Endpoint endpoint;
    std::vector<std::string> pins;
  };
  explicit Client(Options opts) : opts_(std::move(opts)) {}

  HttpRequest request(const Target& t, std::string_view path, const Json& body) const;
  // Posts body to path with fail-over; returns the body of a 200 answer.
  Result<std::string> call(const Context& ctx, std::string_view path, const Json& body);
  Error notAnswering(const Error& cause) const;
  // One try at one endpoint; status is the answer's HTTP status (0: none).
  Result<> watchAt(const Context& ctx, const Target& t, HttpRequest& req,
                   const std::function<bool(const WatchMessage&)>& onMessage, int& status);

  Options opts_;
  std::vector<Target> targets_;
  std::atomic<size_t> preferred_{0};
};

// Runs one Client::Watch on a thread of its own, made with spawnThread so
// that the sandbox's all-threads calls reach it.
class Watcher {
 public:
  using OnMessage = std::function<void(const WatchMessage&)>;
  // Called once, when the watch ends, with how it ended (the context's
  // "context canceled" after Stop).
  using OnEnd = std::function<void(const Error&)>;

  // Fails with the system's error when no thread can be made.
  static Result<std::unique_ptr<Watcher>> Start(std::shared_ptr<Client> client, WatchRequest req,
                                                OnMessage onMessage, OnEnd onEnd);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Ends the watch and waits until its thread has returned from onEnd. Not
  // to be called from the callbacks.
  void Stop();

 private:
  struct State;
  explicit Watcher(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace nodra::etcd
