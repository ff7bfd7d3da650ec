// The transfer module (libmarivolte_curl.so): the HTTP exchanges of
// curl_transfers.hpp over libcurl. Each call is guarded, so a failure comes
// back as an error, never as an exception.
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <memory>

#include "kmr_common/module/shared_module.hpp"
#include "kmrs_http/curl_transfers.hpp"

namespace marivolte::kmrs_http {

// Registers a transfer's multi handle so that raise() can wake its poll.
class CancelWake {
 public:
  CancelWake(CancelSignal& s, CURLM* m) : s_(s) {
    std::lock_guard g(s_.mu_);
    s_.waker_ = m;
    s_.wake_ = [](void* multi) { curl_multi_wakeup(static_cast<CURLM*>(multi)); };
  }
  ~CancelWake() {
    std::lock_guard g(s_.mu_);
    s_.waker_ = nullptr;
  }
  CancelWake(const CancelWake&) = delete;
  CancelWake& operator=(const CancelWake&) = delete;

 private:
  CancelSignal& s_;
};

namespace {

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  ~CurlGlobal() { curl_global_cleanup(); }
};
void ensure_curl() { static CurlGlobal g; }

// Connecting, TLS, sending or waiting: worth a retry with another TLS set-up.
bool is_request_stage(CURLcode c) {
  switch (c) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_PARTIAL_FILE:
      return true;
    default:
      return false;
  }
}

void apply_proxy(CURL* c, const std::optional<TransferProxy>& proxy) {
  if (!proxy) return;
  curl_easy_setopt(c, CURLOPT_PROXY, proxy->url.c_str());
  if (proxy->credentials) {
    curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, proxy->credentials->first.c_str());
    curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, proxy->credentials->second.c_str());
  }
}

bool is_cert_rejected(CURLcode c) { return c == CURLE_PEER_FAILED_VERIFICATION || c == CURLE_SSL_ISSUER_ERROR; }

void apply_ca_bundle(CURL* c) {
  if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle != nullptr && *bundle != '\0') {
    curl_easy_setopt(c, CURLOPT_CAINFO, bundle);
  }
}

void set_transfer_basics(CURL* c, const std::string& url, char* errbuf, const char* protocols, uint64_t timeout_ms,
                         bool accept_invalid) {
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  if (timeout_ms > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_ms));
  apply_ca_bundle(c);
  if (accept_invalid) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  }
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

struct Sink {
  std::string body;
  HeaderList headers;
  size_t max_body = kMaxResponseBodyBytes;
};

// The transfer is cut off as soon as the body outgrows its cap.
size_t on_body(char* p, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  const size_t len = size * n;
  if (s->body.size() + len > s->max_body) return 0;
  s->body.append(p, len);
  return len;
}

size_t on_header(char* p, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  const size_t len = size * n;
  std::string_view line(p, len);
  // A new status line (redirect, 100-continue) starts a new header block.
  if (line.starts_with("HTTP/")) {
    s->headers.clear();
    return len;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
    value.remove_suffix(1);
  }
  s->headers.emplace_back(std::string(name), std::string(value));
  return len;
}

constexpr long kMaxRedirects = 10;

bool names_credentials(std::string_view header) {
  for (std::string_view c : {"authorization", "proxy-authorization", "cookie"}) {
    if (header.size() == c.size() && std::equal(header.begin(), header.end(), c.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        })) {
      return true;
    }
  }
  return false;
}

// A body or a credential header: what must stay with the host it was meant for.
bool carries_secrets(const ClientRequest& req) {
  if (req.body && req.method != "GET" && req.method != "HEAD") return true;
  return std::any_of(req.headers.begin(), req.headers.end(), [](const auto& h) { return names_credentials(h.first); });
}

struct UrlParts {
  std::string scheme, host, port;
};
std::optional<UrlParts> url_parts(const char* url) {
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url, 0) != CURLUE_OK) return std::nullopt;
  UrlParts out;
  for (auto [part, into] : {std::pair{CURLUPART_SCHEME, &out.scheme}, std::pair{CURLUPART_HOST, &out.host},
                            std::pair{CURLUPART_PORT, &out.port}}) {
    char* text = nullptr;
    if (curl_url_get(u.get(), part, &text, CURLU_DEFAULT_PORT) != CURLUE_OK || text == nullptr) return std::nullopt;
    *into = text;
    curl_free(text);
    std::transform(into->begin(), into->end(), into->begin(), [](unsigned char ch) { return std::tolower(ch); });
  }
  return out;
}

// The same host, and never from https down to http; a port change only as
// the upgrade from http to https.
bool stays_with_host(const std::string& from, const char* to) {
  auto a = url_parts(from.c_str());
  auto b = url_parts(to);
  if (!a || !b || a->host != b->host) return false;
  if (a->scheme == b->scheme) return a->port == b->port;
  return a->scheme == "http" && b->scheme == "https";
}

struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

std::pair<std::optional<HttpResponse>, ClientError> send_request(const ClientRequest& req, bool accept_invalid,
                                                               const std::optional<TransferProxy>& proxy) {
  ensure_curl();
  EasyPtr easy(curl_easy_init());
  if (!easy) return {std::nullopt, ClientError{"Failed to create the HTTP client", false}};
  CURL* c = easy.get();
  Sink sink;
  sink.max_body = std::min(req.max_body_bytes, kMaxResponseBodyBytes);
  char errbuf[CURL_ERROR_SIZE] = {0};
  set_transfer_basics(c, req.url, errbuf, "http,https", req.timeout_ms, accept_invalid);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);
  apply_proxy(c, proxy);
  if (req.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  // A GET or HEAD never carries a body: libcurl would turn it into a POST.
  if (req.body && req.method != "GET" && req.method != "HEAD") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
  } else if (req.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
  }
  curl_slist* raw = nullptr;
  for (const auto& [name, value] : req.headers) {
    // "Name;" is libcurl's way of sending a header with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* next = curl_slist_append(raw, line.c_str());
    if (next == nullptr) break;
    raw = next;
  }
  // No "Expect: 100-continue" round trip.
  raw = curl_slist_append(raw, "Expect:");
  SlistPtr headers(raw);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  // With a body or credentials each redirect is checked before it is followed.
  const bool secrets = carries_secrets(req);
  const bool guarded = secrets || req.stay_on_host;
  if (guarded) curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  std::string url = req.url;
  long status = 0;
  for (long hops = 0;; ++hops) {
    const CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
      std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
      return {std::nullopt, ClientError{"error sending request: " + text, is_request_stage(rc), is_cert_rejected(rc)}};
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    char* next = nullptr;
    if (guarded && status >= 300 && status < 400) curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next);
    if (next == nullptr) break;
    if (!stays_with_host(url, next)) {
      return {std::nullopt, ClientError{std::string(secrets ? kRedirectRefused : kRedirectOffHost), false}};
    }
    if (hops + 1 > kMaxRedirects) {
      return {std::nullopt, ClientError{"error sending request: Maximum (10) redirects followed", false}};
    }
    url = next;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // As browsers do: 303, and 301 or 302 after a POST, continue as a GET.
    if (status == 303 || ((status == 301 || status == 302) && req.method == "POST")) {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, static_cast<char*>(nullptr));
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }
    sink = Sink{{}, {}, sink.max_body};  // the cap holds for every hop
  }
  HttpResponse r;
  r.status = static_cast<int32_t>(status);
  r.headers = std::move(sink.headers);
  r.body = std::move(sink.body);
  return {std::move(r), ClientError{}};
}


// ---- streamed transfers
namespace stream {
struct Sink {
  const std::function<kmr_common::Status(std::string_view)>* on_chunk;
  const StreamRequest* req;
  CURL* easy;
  bool status_told = false;
  std::optional<std::string> error = std::nullopt;

  kmr_common::Status tell_status() {
    if (status_told || !req->on_status) return {};
    status_told = true;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    return req->on_status(static_cast<int32_t>(status));
  }
};

size_t on_body(char* p, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  const size_t len = size * n;
  auto st = s->tell_status();
  if (st.ok()) st = (*s->on_chunk)(std::string_view(p, len));
  if (!st.ok()) {
    s->error = st.error();
    return 0;  // CURLE_WRITE_ERROR ends the transfer
  }
  return len;
}

}  // namespace stream

StreamOutcome stream_request(const StreamRequest& req, const std::optional<TransferProxy>& proxy,
                             const std::shared_ptr<CancelSignal>& cancel,
                             const std::function<kmr_common::Status(std::string_view chunk)>& on_chunk) {
  ensure_curl();
  StreamOutcome out;
  if (cancel && cancel->raised()) {
    out.end = StreamEnd::kCancelled;
    return out;
  }
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!multi || !easy) {
    out.error = ClientError{"Failed to create the HTTP client", false};
    return out;
  }
  CURL* c = easy.get();
  stream::Sink sink{&on_chunk, &req, c};
  char errbuf[CURL_ERROR_SIZE] = {0};
  const char* protocols = req.https_only ? "https" : "http,https";
  set_transfer_basics(c, req.url, errbuf, protocols, req.timeout_ms, req.accept_invalid);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, stream::on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  if (req.stall_timeout_ms > 0) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>((req.stall_timeout_ms + 999) / 1000));
  }
  if (req.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  apply_proxy(c, proxy);
  curl_multi_add_handle(multi.get(), c);
  std::optional<CancelWake> wake;
  if (cancel) wake.emplace(*cancel, multi.get());
  CURLcode rc = CURLE_OK;
  for (;;) {
    // A raise() before the wake was registered is seen here, after it at the poll.
    if (cancel && cancel->raised()) {
      wake.reset();
      curl_multi_remove_handle(multi.get(), c);
      out.end = StreamEnd::kCancelled;
      return out;
    }
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int left = 0;
      rc = CURLE_GOT_NOTHING;
      while (CURLMsg* m = curl_multi_info_read(multi.get(), &left)) {
        if (m->msg == CURLMSG_DONE) rc = m->data.result;
      }
      break;
    }
    // No time-out: a stalled transfer waits for its cancel.
    curl_multi_poll(multi.get(), nullptr, 0, 60000, nullptr);
  }
  wake.reset();
  curl_multi_remove_handle(multi.get(), c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  out.status = static_cast<int32_t>(status);
  if (!sink.error && rc == CURLE_OK) {
    if (auto st = sink.tell_status(); !st.ok()) sink.error = st.error();
  }
  if (sink.error) {
    out.callback_error = sink.error;
    return out;
  }
  if (rc != CURLE_OK) {
    std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    // A failure after the status line arrived is one of the body, not of sending.
    const std::string stage = status == 0 ? "error sending request: " : "error reading a body from connection: ";
    out.error = ClientError{stage + text, is_request_stage(rc) && status == 0,
                            is_cert_rejected(rc)};
    return out;
  }
  out.end = StreamEnd::kComplete;
  return out;
}


std::string what_of(const char* what, const std::exception* e) {
  return std::string(what) + " failed" + (e ? std::string(": ") + e->what() : std::string());
}

class Transfers final : public CurlTransfers {
 public:
  std::pair<std::optional<HttpResponse>, ClientError> send(const ClientRequest& req, bool accept_invalid,
                                                           const std::optional<TransferProxy>& proxy) const override {
    try {
      return send_request(req, accept_invalid, proxy);
    } catch (const std::exception& e) {
      return {std::nullopt, ClientError{what_of("the HTTP request", &e), false}};
    } catch (...) {
      return {std::nullopt, ClientError{what_of("the HTTP request", nullptr), false}};
    }
  }
  StreamOutcome stream(const StreamRequest& req, const std::optional<TransferProxy>& proxy,
                       const std::shared_ptr<CancelSignal>& cancel,
                       const std::function<kmr_common::Status(std::string_view)>& on_chunk) const override {
    try {
      return stream_request(req, proxy, cancel, on_chunk);
    } catch (const std::exception& e) {
      StreamOutcome out;
      out.error = ClientError{what_of("the HTTP transfer", &e), false};
      return out;
    } catch (...) {
      StreamOutcome out;
      out.error = ClientError{what_of("the HTTP transfer", nullptr), false};
      return out;
    }
  }
  bool can_make_handle() const override {
    ensure_curl();
    CURL* c = curl_easy_init();
    if (c == nullptr) return false;
    curl_easy_cleanup(c);
    return true;
  }
};

}  // namespace
}  // namespace marivolte::kmrs_http

extern "C" __attribute__((visibility("default"))) const void* veltrano_curl_transfers(
    const kmr_common::module::ModuleHost* host) {
  if (!kmr_common::module::adopt_host(host)) return nullptr;
  static const marivolte::kmrs_http::Transfers transfers;
  return &transfers;
}
