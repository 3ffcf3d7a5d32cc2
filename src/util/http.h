// The one HTTP client (libcurl underneath) for the ACME CA and the DNS API.
// Every request has an overall time-out and watches a Context, so a stopping
// service or a command's deadline cuts it short.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/context.h"
#include "util/error.h"

namespace nodra {

struct HttpRequest {
  std::string method = "GET";  // GET, HEAD, POST, DELETE, ...
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When not zero, the body is read up to this many bytes and the rest dropped.
  size_t maxBody = 0;
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
};

struct HttpResponse {
  int status = 0;
  std::string reason;  // the status line's text after the code ("" on HTTP/2)
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;

  // The first header of that name (case-insensitive), or "".
  std::string header(std::string_view name) const;
  // "503 Service Unavailable": the code and the reason phrase. HTTP/2 sends
  // no phrase, so the registered one stands in; just "599" without either.
  std::string statusText() const;
};

// The registered reason phrase of an HTTP status code, or "" for a code
// without one.
std::string_view httpReasonPhrase(int status);

// What every request of the relay says it is: "nodra-relay/VERSION
// libcurl/VERSION".
std::string httpUserAgent();

// Sets up libcurl once for the process; call before any thread starts.
void httpGlobalInit();

// Reads the system's trusted roots now (SSL_CERT_FILE and SSL_CERT_DIR, or
// OpenSSL's default file and directory) into one store that every later
// request verifies against, so requests keep working once the process can no
// longer read the file. Fails with "open FILE: %w" or "FILE: no certificate
// could be read"; requests then load the default paths themselves.
Result<> httpLoadRoots();

// Sends the request, with the User-Agent above unless it names one of its own,
// and returns the response, whatever its status. Fails with
// "METHOD URL: reason" when no response came (transport error, time-out), or
// with the context's error when the context ended first.
// TLS peers are verified against the system's roots through OpenSSL's default
// verify paths, so SSL_CERT_FILE and SSL_CERT_DIR apply.
Result<HttpResponse> httpDo(const Context& ctx, const HttpRequest& req);

}  // namespace nodra
