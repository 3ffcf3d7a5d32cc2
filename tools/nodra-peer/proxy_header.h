// The PROXY protocol (version 2, the binary form HAProxy defined) header
// that tells a backend whom a spliced connection is for. A backend behind a
// nodra otherwise sees every client come from nodra-peer itself.
#pragma once

#include <string>
#include <string_view>

namespace nodra::peer {

// The header for a data connection answering an Open from `from` (the
// Open's "from": "HOST:PORT" of the outside client, an IPv6 host in
// brackets) that reached the relay at `to` (the same form, "" when not
// known).
//
// - From an address: PROXY over TCP, the client as source. IPv4-mapped IPv6
//   addresses count as IPv4, so the client keeps the family it has.
// - Destination: the relay's address the nodra reached, which for a lone
//   relay is the address the client reached too. When its family differs
//   from the client's, an IPv4 relay address is written IPv4-mapped for an
//   IPv6 client; an IPv6 relay address cannot be written for an IPv4 client,
//   which then gets 0.0.0.0 with the relay's port. Unknown: the unspecified
//   address of the client's family and port 0.
// - From anything else (a dialling nodra's name, for a request within the
//   group): LOCAL, so the backend keeps the connection's own addresses.
std::string proxyHeader(std::string_view from, std::string_view to);

}  // namespace nodra::peer
