#include "kmrs_http/stream_transfer.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>
#include <curl/curl.h>

#include <map>

#include "kmr_common/log/log.hpp"

#include "kmrs_http/curl_common.hpp"

namespace marivolte::kmrs_http {

static const kmr_common::log::Logger logger{"vuzadozedid::kmrs_http"};

// Registers a transfer's multi handle so that raise() can wake its poll.
class CancelWake {
 public:
  CancelWake(CancelSignal& s, CURLM* m) : s_(s) {
    std::lock_guard g(s_.mu_);
    s_.waker_ = m;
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

void CancelSignal::raise() {
  std::lock_guard g(mu_);
  raised_ = true;
  if (waker_ != nullptr) curl_multi_wakeup(static_cast<CURLM*>(waker_));
}

bool CancelSignal::raised() const {
  std::lock_guard g(mu_);
  return raised_;
}

namespace {

struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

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

}  // namespace

StreamOutcome stream_request(const StreamRequest& req, const std::shared_ptr<CancelSignal>& cancel,
                             const std::function<kmr_common::Status(std::string_view chunk)>& on_chunk) {
  detail::ensure_curl();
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
  Sink sink{&on_chunk, &req, c};
  char errbuf[CURL_ERROR_SIZE] = {0};
  const char* protocols = req.https_only ? "https" : "http,https";
  detail::set_transfer_basics(c, req.url, errbuf, protocols, req.timeout_ms, req.accept_invalid);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  if (req.stall_timeout_ms > 0) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>((req.stall_timeout_ms + 999) / 1000));
  }
  if (req.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  if (auto bad = detail::use_configured_proxy(c)) {
    out.error = ClientError{*bad, false};
    return out;
  }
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
    out.error = ClientError{stage + text, detail::is_request_stage(rc) && status == 0,
                            detail::is_cert_rejected(rc)};
    return out;
  }
  out.end = StreamEnd::kComplete;
  return out;
}

kmr_common::Result<StrictTls> strict_tls_for_url(const std::string& url, const std::shared_ptr<CancelSignal>& cancel,
                                                 uint64_t probe_timeout_ms) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return kmr_common::make_error(parsed.error().message());
  // The parser keeps the scheme as written; its id ignores case.
  if (parsed->scheme_id() != boost::urls::scheme::https) return kmr_common::make_error("Strict HTTP client requires HTTPS: " + url);
  const std::string key = tls_cache_key(url);
  const TlsRecord cached = cached_tls(key);
  if (cached.choice && cached.accept_invalid == false) return StrictTls{*cached.choice, false};
  StrictTls out;
  for (;;) {
    StreamRequest probe;
    probe.method = "HEAD";
    probe.url = url;
    probe.tls = out.tls;
    probe.https_only = true;
    probe.timeout_ms = probe_timeout_ms;
    StreamOutcome p = stream_request(probe, cancel, [](std::string_view) { return kmr_common::Status{}; });
    const char* name = out.tls == TlsChoice::kNative ? "NativeTls" : "BuiltinTls";
    if (p.end == StreamEnd::kCancelled) {
      out.cancelled = true;
      return out;
    }
    // Any answer, whatever its status, shows that the TLS set-up works.
    if (p.end) {
      KMR_LOG_INFO(logger, "Successfully connected to server {} with {}", key, name);
      upsert_tls_cache(key, out.tls, false);
      return out;
    }
    if (out.tls == TlsChoice::kBuiltin) {
      KMR_LOG_WARN(logger, "Failed to connect to server {} with builtin: {}, trying {}", key, p.error.text,
                   native_tls_name());
      out.tls = TlsChoice::kNative;
      continue;
    }
    KMR_LOG_ERROR(logger, "Failed to connect to server {} with {}, err: {}.", key, name, p.error.text);
    return out;
  }
}

std::string status_display(int32_t code) {
  static const std::map<int32_t, const char*> reasons = {
      {200, "OK"},           {201, "Created"},        {202, "Accepted"},       {204, "No Content"},
      {206, "Partial Content"}, {301, "Moved Permanently"}, {302, "Found"},     {303, "See Other"},
      {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
      {401, "Unauthorized"}, {403, "Forbidden"},      {404, "Not Found"},      {405, "Method Not Allowed"},
      {408, "Request Timeout"}, {410, "Gone"},        {429, "Too Many Requests"}, {500, "Internal Server Error"},
      {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
  };
  auto it = reasons.find(code);
  return std::to_string(code) + " " + (it != reasons.end() ? it->second : "<unknown status code>");
}

}  // namespace marivolte::kmrs_http
