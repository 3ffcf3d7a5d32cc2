// The relay's own certificate: loaded from the state directory, ordered from
// the ACME CA (DNS-01 through the configured Cloudflare token) when missing or
// near its end, handed to every nodra handshake, renewed in the background.
// Also the daemon's start step and the loop that repeats it until it works.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "daemon/relayd.h"
#include "util/context.h"
#include "util/error.h"

namespace nodra {

namespace acme {
class Solver;
}

// The files in the state directory.
inline constexpr std::string_view kAccountKeyFile = "account.key";
inline constexpr std::string_view kKeyFile = "key.pem";
inline constexpr std::string_view kCertFile = "cert.pem";

// A certificate is due when less than this is left of it.
inline constexpr std::chrono::hours kRenewBefore{30 * 24};

// Reads cert.pem and key.pem; when both parse and belong together they become
// the current certificate, otherwise nothing changes.
void load(relayd& d);
// True without a certificate, or when less than 30 days are left of it.
bool due(relayd& d);
// The current certificate for a nodra handshake; "no certificate yet" before
// the first one.
Result<std::shared_ptr<const RelayCert>> certificate(relayd& d);
// Orders a new certificate for the relay's name, checks the CA's answer with
// checkIssued, then stores key.pem and cert.pem (and account.key the first
// time) and makes it current. Fails with the first failure of the account
// key, the order, the check or a write; a failed check writes nothing.
// In a set, only the member holding the set's lock orders, and stores the
// result in etcd for the others; a member that finds the set's certificate
// fresh, or another member ordering, takes the stored one instead (waiting
// while ctx lasts).
Result<> obtain(relayd& d, const Context& ctx);
// In a set: the set's certificate as etcd holds it (value of its key) becomes
// current and is written to the local files, unless it is the current one
// already, ends earlier, or does not pass checkIssued (a WARNING says why).
void adoptSetCertificate(relayd& d, std::string_view value);
// The answerer of one order's DNS-01 challenges: a copy of d.cf of its own,
// so the records it keeps never meet the copies that point names.
std::unique_ptr<acme::Solver> challengeSolver(const relayd& d);
// The CA's chain with the certificate's key, when every PEM block of it is a
// certificate that parses whole, the first matches the key and its end date
// reads. Fails with "the CA's certificate: CAUSE".
Result<std::shared_ptr<const RelayCert>> checkIssued(std::string_view chainPEM,
                                                     std::string_view keyPEM);
// Replaces path durably with data (store::replaceFileIn: a fresh path.tmp of
// mode 0600, never through a symlink, flushed, renamed, the directory
// flushed). Fails with the system's error ("open PATH.tmp: ...").
Result<> writeFile(const std::string& path, std::string_view data);
// Every interval until ctx ends: when due, obtain; a failure is logged as
// "WARNING: the certificate could not be renewed: %v".
void renew(relayd& d, const Context& ctx, std::chrono::nanoseconds interval);
// Makes the state directory, points the relay's name at this machine (a
// failure is only logged) and makes sure there is a certificate. Fails with
// "no certificate for NAME: CAUSE" when there is none at all.
Result<> start(relayd& d, const Context& ctx);

// How startUntil waits; false when ctx ended first. Tests replace it.
using Waiter = std::function<bool(const Context& ctx, std::chrono::nanoseconds wait)>;
// Runs start (each try limited to 10 minutes) until it succeeds, waiting
// firstWait after the first failure and twice as long after each next one, up
// to 30 minutes. False when ctx ended before a start succeeded.
bool startUntil(relayd& d, const Context& ctx, std::chrono::nanoseconds firstWait,
                const Waiter& wait = {});

// A duration as hours, minutes and seconds without the zero leading units:
// "1m0s", "30m0s", "1h0m0s", "45s", "1.5s".
std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace nodra
