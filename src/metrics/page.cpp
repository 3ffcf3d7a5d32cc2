/*
 * Renders the relay's counters and readings as Prometheus text. A local Page builder appends each
 * family's HELP and TYPE lines, followed by its samples, into one string. renderPage calls the
 * builder in a fixed order, so families come out in the same order on every scrape, and take hands
 * the text over at the end. An optional reading that is unset leaves its family out entirely.
 */
#include "metrics/page.h"

#include <fmt/format.h>

#include <initializer_list>
#include <utility>

#include "util/counters.h"

namespace nodra::metrics {
namespace {

using counters::Counter;

// Everything goes into out_: each family writes its header once, then its samples.
class Page {
 public:
  // One metric family with one unlabelled sample.
  void single(std::string_view name, std::string_view type, std::string_view help, uint64_t value) {
    header(name, type, help);
    fmt::format_to(std::back_inserter(out_), "{} {}\n", name, value);
  }
  void single(std::string_view name, std::string_view type, std::string_view help, int64_t value) {
    header(name, type, help);
    fmt::format_to(std::back_inserter(out_), "{} {}\n", name, value);
  }
  void counter(std::string_view name, std::string_view help, Counter c) {
    // counters::total is read at render time, so each scrape shows the current total as one
    // unlabelled sample.
    single(name, "counter", help, counters::total(c));
  }
  // One counter family with a sample per value of one label.
  void labelled(std::string_view name, std::string_view help, std::string_view label,
                std::initializer_list<std::pair<std::string_view, Counter>> samples) {
    header(name, "counter", help);
    for (const auto& [value, c] : samples) {
      // "{{" and "}}" are fmt's escapes for literal braces. Name nodra_relay_bytes_total, label
      // direction, value to_nodra and total 42 give nodra_relay_bytes_total{direction="to_nodra"}
      // 42. Label values are written as given, without escaping.
      fmt::format_to(std::back_inserter(out_), "{}{{{}=\"{}\"}} {}\n", name, label, value,
                     counters::total(c));
    }
  }
  // Moves the text out, so it is called once, after the last family.
  std::string take() { return std::move(out_); }

 private:
  void header(std::string_view name, std::string_view type, std::string_view help) {
    // HELP comes before TYPE, and both name the family.
    fmt::format_to(std::back_inserter(out_), "# HELP {} {}\n# TYPE {} {}\n", name, help, name,
                   type);
  }
  std::string out_;
};

}  // namespace

std::string renderPage(const Readings& r) {
  Page p;
  // When nodrasJoined is unset, the whole family is left out, header included.
  if (r.nodrasJoined) {
    p.single("nodra_relay_nodras_joined", "gauge", "Nodras that have joined the relay.",
             *r.nodrasJoined);
  }
  // nodrasConnected is always written, even at zero.
  p.single("nodra_relay_nodras_connected", "gauge",
           "Nodras whose control session this relay holds.", r.nodrasConnected);
  p.counter("nodra_relay_control_sessions_started_total", "Control sessions begun.",
            Counter::SessionsStarted);
  p.counter("nodra_relay_control_sessions_ended_total", "Control sessions that ended.",
            Counter::SessionsEnded);
  p.counter("nodra_relay_nodra_handshakes_failed_total",
            "Connections for the relay's own name whose TLS handshake failed.",
            Counter::NodraHandshakesFailed);
  p.counter("nodra_relay_outside_connections_total",
            "Outside connections whose ClientHello named a name other than the relay's.",
            Counter::OutsideAccepted);
  p.counter("nodra_relay_outside_spliced_total",
            "Outside connections joined to their nodra (or to the member of the set holding it).",
            Counter::OutsideSpliced);
  // All eight reasons are listed on every scrape, zeros included, so each reason's series exists
  // before its first refusal.
  p.labelled("nodra_relay_outside_refused_total",
             "Outside connections that reached no nodra, by reason. bad_client_hello counts "
             "every connection that sent no readable ClientHello in time.",
             "reason",
             {{"no_such_nodra", Counter::RefusedNoSuchNodra},
              {"outside_off", Counter::RefusedOutsideOff},
              {"per_minute_limit", Counter::RefusedPerMinute},
              {"per_address_limit", Counter::RefusedPerAddress},
              {"blocked", Counter::RefusedBlocked},
              {"nodra_did_not_answer", Counter::RefusedNoAnswer},
              {"bad_client_hello", Counter::RefusedBadClientHello},
              {"member_unreachable", Counter::RefusedMemberUnreachable}});
  p.labelled("nodra_relay_bytes_total", "Bytes carried between clients and nodras.", "direction",
             {{"to_nodra", Counter::BytesToNodra}, {"from_nodra", Counter::BytesFromNodra}});
  p.counter("nodra_relay_accept_backoffs_total",
            "Times accepting paused for want of descriptors or memory.", Counter::AcceptBackoffs);
  p.labelled("nodra_relay_dns_api_requests_total",
             "Requests to the DNS API, by outcome: ok, refused (it answered with an error), "
             "failed (no answer).",
             "outcome",
             {{"ok", Counter::DnsApiOK},
              {"refused", Counter::DnsApiRefused},
              {"failed", Counter::DnsApiFailed}});
  p.labelled("nodra_relay_acme_requests_total",
             "Requests to the ACME CA, by outcome: ok, refused (an error status), failed (no "
             "answer).",
             "outcome",
             {{"ok", Counter::AcmeOK},
              {"refused", Counter::AcmeRefused},
              {"failed", Counter::AcmeFailed}});
  p.counter("nodra_relay_store_transactions_failed_total",
            "Transactions on the relay's state that failed for the store's own fault.",
            Counter::StoreFailed);
  // When no expiry was read, this family is left out, as with nodrasJoined.
  if (r.certificateExpiry) {
    p.single("nodra_relay_certificate_expiry_timestamp_seconds", "gauge",
             "When the relay's certificate ends, in Unix seconds.", *r.certificateExpiry);
  }
  return p.take();
}

}  // namespace nodra::metrics
