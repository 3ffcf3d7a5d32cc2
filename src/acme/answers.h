// The CA's answers as the client reads them (RFC 8555 section 7.1), kept
// apart from the requests that fetch them so that any answer can be tried on
// them without a CA.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acme/acme.h"

namespace nodra::acme {

struct challenge {
  std::string Type, URL, Token, Status;
  std::optional<Problem> Error;
};

struct order {
  std::string Status;
  std::vector<std::string> Authorizations;
  std::string Finalize;
  std::string Certificate;
  std::optional<Problem> Error;
};

struct authz {
  std::string Status;
  std::string Identifier;  // the identifier's value: the DNS name
  std::vector<challenge> Challenges;
};

// Reads the three endpoints the client uses onto d. Fails when doc is no
// object or an endpoint is no text; a missing endpoint stays as it was.
Result<> decodeDirectory(const Json& doc, directory& d);

// Each answer is read onto the record it updates, so members that a later
// answer leaves out keep what an earlier one said. A null doc is an answer
// that was not JSON: it changes nothing. Both fail on a member of the wrong
// type; a list that is there replaces the old one whole.
Result<> decodeOrder(const Json& doc, order& o);
Result<> decodeAuthz(const Json& doc, authz& a);

// The label of the first PEM block in text ("CERTIFICATE"), or "".
std::string firstPemType(std::string_view text);

}  // namespace nodra::acme
