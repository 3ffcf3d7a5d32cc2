/*
 * Makes HTTP requests with libcurl. httpDo sets up one easy handle per request and runs it on a
 * multi handle of its own, checking the Context between polls. onHeader and onBody fill a
 * Transfer's HttpResponse. onSslContext installs trust roots and an optional client certificate
 * from HttpTls, falling back to the roots httpLoadRoots loaded, or else to OpenSSL's default
 * paths. A body may be capped or streamed to a callback; a stop chosen that way is not reported as
 * a failure.
 */
#include "util/http.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "util/version.h"

namespace nodra {
namespace {

// The IANA registry of status codes (RFC 9110 and the RFCs it lists).
constexpr std::pair<int, std::string_view> kReasonPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// State shared by one transfer's callbacks through their user pointer. It lives on httpDo's stack
// for the whole transfer.
struct Transfer {
  const Context* ctx;
  size_t maxBody;
  // Set when a callback stopped the transfer on purpose, so httpDo can tell that write error from
  // a real one.
  bool capped = false;
  HttpResponse response;
  // When set, each body chunk goes to this callback together with the current status, instead of
  // into response.body.
  const std::function<bool(int, std::string_view)>* stream = nullptr;
  CURL* curl = nullptr;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->stream != nullptr) {
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    // Returning fewer bytes than were given makes libcurl stop with CURLE_WRITE_ERROR, which is
    // what a false answer from the stream does.
    if ((*t->stream)(static_cast<int>(status), std::string_view(data, n))) return n;
    t->capped = true;
    return 0;
  }
  // A maxBody of zero means no cap. Example: with maxBody 100, 90 bytes kept and a 20-byte chunk
  // arriving, 10 bytes are appended and the transfer stops.
  if (t->maxBody != 0 && t->response.body.size() + n > t->maxBody) {
    t->response.body.append(data, t->maxBody - t->response.body.size());
    t->capped = true;
    return 0;  // stops the transfer; the capped body counts as the whole answer
  }
  t->response.body.append(data, n);
  return n;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line (after a 100 Continue, say) starts the headers anew.
    t->response.headers.clear();
    t->response.reason.clear();
    // The reason is all the text after the second space. "HTTP/1.1 404 Not Found" yields "Not
    // Found", while "HTTP/2 200" has none and leaves the reason empty.
    size_t first = line.find(' ');
    size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second != std::string_view::npos) t->response.reason = std::string(line.substr(second + 1));
    return n;
  }
  // Lines without a colon, such as the blank line that ends the block, are skipped. The name keeps
  // its case, and the value loses only its leading blanks.
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    t->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // A nonzero return tells libcurl to abort the transfer.
  return t->ctx->done() ? 1 : 0;
}

// Set by httpLoadRoots at start-up, before the service makes requests.
std::atomic<X509_STORE*> loadedRoots{nullptr};

CURLcode onSslContext(CURL*, void* sslctx, void* data) {
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  // The data is the request's HttpTls, or null when the request has none.
  if (const auto* tls = static_cast<const HttpTls*>(data)) {
    return tls->apply(ctx) ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
  }
  // Without an HttpTls, the store from httpLoadRoots is used; OpenSSL's default paths are read
  // only when no store was loaded.
  if (X509_STORE* roots = loadedRoots.load()) {
    SSL_CTX_set1_cert_store(ctx, roots);
  } else {
    SSL_CTX_set_default_verify_paths(ctx);
  }
  return CURLE_OK;
}

std::string envOr(const char* name, const char* def) {
  const char* v = std::getenv(name);
  // An unset variable and an empty one both give the default.
  return v != nullptr && *v != '\0' ? v : def;
}

Result<std::string> readPEM(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::sys("open " + path, errno));
  std::string text;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved before close, which may change it.
      int err = errno;
      ::close(fd);
      return fail(Error::sys("read " + path, err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
Bio memBio(const std::string& text) {
  // The BIO reads the bytes of text in place, so text must outlive it.
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
}

// Runs the transfer on a multi handle of its own, so that a context that
// ends is seen within one poll, not at libcurl's next progress call (up to a
// second later on an idle stream).
CURLcode perform(CURL* c, const Context& ctx) {
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(),
                                                              curl_multi_cleanup);
  // Any failure to set up the multi handle is reported as out of memory.
  if (!multi || curl_multi_add_handle(multi.get(), c) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  CURLcode rc = CURLE_OK;
  while (true) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      rc = CURLE_RECV_ERROR;
      break;
    }
    if (running == 0) {
      int queued = 0;
      // The result comes from the DONE message; without one, rc stays CURLE_OK.
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
        if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
      }
      break;
    }
    // Checked between rounds, so an ended context stops the transfer within one poll of at most
    // 100 ms.
    if (ctx.done()) {
      rc = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    curl_multi_poll(multi.get(), nullptr, 0, 100, nullptr);
  }
  // The easy handle is detached here, before the multi handle's deleter cleans it up and before
  // httpDo frees the easy handle.
  curl_multi_remove_handle(multi.get(), c);
  return rc;
}

}  // namespace

Result<std::shared_ptr<const HttpTls>> HttpTls::Load(const std::string& caFile,
                                                     const std::string& certFile,
                                                     const std::string& keyFile) {
  if (certFile.empty() != keyFile.empty()) {
    return fail("a client certificate and its key go together");
  }
  std::shared_ptr<HttpTls> tls(new HttpTls());
  if (!caFile.empty()) {
    auto text = readPEM(caFile);
    if (!text) return fail(text.error());
    tls->roots_ = X509_STORE_new();
    Bio bio = memBio(*text);
    int added = 0;
    // Every certificate in the file is added. The loop ends on the read error past the last one,
    // which is cleared from OpenSSL's error queue so that it cannot surface in a later call.
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      if (X509_STORE_add_cert(tls->roots_, cert) == 1) added++;
      X509_free(cert);
    }
    ERR_clear_error();
    if (added == 0) return fail(caFile + ": no certificate could be read");
  }
  if (!certFile.empty()) {
    auto text = readPEM(certFile);
    if (!text) return fail(text.error());
    Bio bio = memBio(*text);
    // The first certificate is the client's own; any that follow are sent as its chain.
    tls->cert_ = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (tls->cert_ == nullptr) {
      ERR_clear_error();
      return fail(certFile + ": no certificate could be read");
    }
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      tls->chain_.push_back(cert);
    }
    ERR_clear_error();
    auto keyText = readPEM(keyFile);
    if (!keyText) return fail(keyText.error());
    Bio keyBio = memBio(*keyText);
    tls->key_ = PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr);
    if (tls->key_ == nullptr) {
      ERR_clear_error();
      return fail(keyFile + ": no private key could be read");
    }
    if (X509_check_private_key(tls->cert_, tls->key_) != 1) {
      ERR_clear_error();
      return fail(keyFile + " is not the key of " + certFile);
    }
  }
  return std::shared_ptr<const HttpTls>(std::move(tls));
}

HttpTls::~HttpTls() {
  X509_STORE_free(roots_);
  X509_free(cert_);
  for (X509* cert : chain_) X509_free(cert);
  EVP_PKEY_free(key_);
}

bool HttpTls::apply(SSL_CTX* ctx) const {
  // The request's own roots replace the loaded ones. set1 takes a reference of the context's own,
  // so the HttpTls keeps ownership of its store.
  if (roots_ != nullptr) {
    SSL_CTX_set1_cert_store(ctx, roots_);
  } else if (X509_STORE* roots = loadedRoots.load()) {
    SSL_CTX_set1_cert_store(ctx, roots);
  } else {
    SSL_CTX_set_default_verify_paths(ctx);
  }
  // Without a client certificate only trust is configured. A failure in any later step makes
  // onSslContext fail the handshake with CURLE_SSL_CERTPROBLEM.
  if (cert_ == nullptr) return true;
  if (SSL_CTX_use_certificate(ctx, cert_) != 1) return false;
  for (X509* cert : chain_) {
    if (SSL_CTX_add1_chain_cert(ctx, cert) != 1) return false;
  }
  return SSL_CTX_use_PrivateKey(ctx, key_) == 1;
}

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // Names compare without regard to case, and the first match wins. An absent header gives "".
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return "";
}

std::string HttpResponse::statusText() const {
  // Example: status 404 with no reason gives "404 Not Found" from the table, while an unlisted 299
  // with no reason gives "299".
  std::string_view phrase = reason.empty() ? httpReasonPhrase(status) : reason;
  return phrase.empty() ? std::to_string(status) : fmt::format("{} {}", status, phrase);
}

std::string_view httpReasonPhrase(int status) {
  for (const auto& [code, phrase] : kReasonPhrases) {
    if (code == status) return phrase;
  }
  return "";
}

std::string httpUserAgent() {
  const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
  return fmt::format("{}/{} libcurl/{}", kProgram, kVersion, curl->version);
}

void httpGlobalInit() {
  // curl_global_init runs once, however many threads call this.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Result<> httpLoadRoots() {
  // The file and directory come from the variables OpenSSL names for them (SSL_CERT_FILE,
  // SSL_CERT_DIR), or else from OpenSSL's built-in defaults.
  std::string file = envOr(X509_get_default_cert_file_env(), X509_get_default_cert_file());
  std::string dir = envOr(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
  // Checked first, so an unreadable file is reported with its system error.
  if (::access(file.c_str(), R_OK) != 0) return fail(Error::sys("open " + file, errno));
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  if (!store || X509_STORE_load_file(store.get(), file.c_str()) != 1) {
    return fail(file + ": no certificate could be read");
  }
  // A hashed directory is read certificate by certificate while verifying;
  // the service keeps the system's directory readable for that.
  X509_STORE_load_path(store.get(), dir.c_str());
  // The new store replaces any earlier one, which is then freed.
  if (X509_STORE* old = loadedRoots.exchange(store.release())) X509_STORE_free(old);
  return {};
}

Result<HttpResponse> httpDo(const Context& ctx, const HttpRequest& req) {
  httpGlobalInit();
  // A context that has already ended fails the request before any handle is made.
  if (auto e = ctx.err()) return fail(*e);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail(fmt::format("{} {}: cannot start an HTTP client", req.method, req.url));
  Transfer t{&ctx, req.maxBody, false, {}, req.onBody ? &req.onBody : nullptr, curl.get()};

  auto timeout = req.timeout;
  bool deadlineBinds = false;  // the context's deadline comes before the request's own
  if (auto dl = ctx.deadline()) {
    // Example: a 30 s request timeout with the deadline 2.3 s away gives 2300 ms and marks the
    // deadline as binding. A deadline already past gives 1 ms rather than 0, which libcurl would
    // read as no timeout.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*dl - Context::Clock::now());
    if (left < timeout) {
      timeout = std::max(std::chrono::milliseconds(1), left);
      deadlineBinds = true;
    }
  }

  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  // Keeps libcurl from using signals for its timeouts, which matters when requests run on several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  // Only OpenSSL's default verify paths decide trust: libcurl's built-in
  // bundle would otherwise be loaded as well, so SSL_CERT_FILE could add roots
  // but never replace them (and parsing the bundle costs every request time).
  curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, onSslContext);
  // Null when the request has no HttpTls, which onSslContext takes as a call to use the shared
  // roots.
  curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, const_cast<HttpTls*>(req.tls.get()));
  if (req.connectTimeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connectTimeout.count()));
  }
  struct curl_slist* pins = nullptr;
  for (const std::string& pin : req.resolve) pins = curl_slist_append(pins, pin.c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> pinList(pins, curl_slist_free_all);
  // Each entry is a libcurl resolve pin that fixes the address a host name connects to.
  if (pins != nullptr) curl_easy_setopt(c, CURLOPT_RESOLVE, pins);
  // RFC 8555 asks every ACME client to say what it is, and the DNS API has
  // refused requests that do not. A User-Agent header of the request wins.
  static const std::string userAgent = httpUserAgent();
  curl_easy_setopt(c, CURLOPT_USERAGENT, userAgent.c_str());
  if (req.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (req.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  // POSTFIELDS keeps only a pointer, so req.body must stay unchanged until perform returns. A
  // POST, PUT or PATCH with no body still sends a zero-length one.
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  struct curl_slist* headers = nullptr;
  for (const auto& [k, v] : req.headers) {
    headers = curl_slist_append(headers, fmt::format("{}: {}", k, v).c_str());
  }
  // libcurl would otherwise send "Expect: 100-continue" for larger bodies.
  headers = curl_slist_append(headers, "Expect:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(headers,
                                                                         curl_slist_free_all);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);

  CURLcode rc = perform(c, ctx);
  // A write error caused by a deliberate stop (a cap or the stream's refusal) counts as success,
  // with the body received so far.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.capped)) {
    // The context's own error is preferred, so callers can test it with Context::isCanceled or
    // isDeadline.
    if (auto e = ctx.err()) {
      return fail(Error::wrap(fmt::format("{} {}: ", req.method, req.url), *e));
    }
    if (rc == CURLE_OPERATION_TIMEDOUT && deadlineBinds) {
      // libcurl's clock may fire a moment before the context's.
      return fail(
          Error::wrap(fmt::format("{} {}: ", req.method, req.url), Context::deadlineExceeded()));
    }
    return fail(fmt::format("{} {}: {}", req.method, req.url, curl_easy_strerror(rc)));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  t.response.status = static_cast<int>(status);
  return std::move(t.response);
}

}  // namespace nodra
