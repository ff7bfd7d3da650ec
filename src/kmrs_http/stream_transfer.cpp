#include "kmrs_http/stream_transfer.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>

#include <map>

#include "kmr_common/log/log.hpp"

#include "kmrs_http/curl_transfers.hpp"

namespace marivolte::kmrs_http {

static const kmr_common::log::Logger logger{"vuzadozedid::kmrs_http"};

StreamOutcome stream_request(const StreamRequest& req, const std::shared_ptr<CancelSignal>& cancel,
                             const std::function<kmr_common::Status(std::string_view chunk)>& on_chunk) {
  StreamOutcome out;
  if (cancel && cancel->raised()) {
    out.end = StreamEnd::kCancelled;
    return out;
  }
  auto transfers = curl_transfers();
  if (!transfers.ok()) {
    out.error = ClientError{"Failed to create the HTTP client: " + transfers.error(), false};
    return out;
  }
  auto proxy = configured_transfer_proxy();
  if (!proxy.ok()) {
    out.error = ClientError{proxy.error(), false};
    return out;
  }
  return (*transfers)->stream(req, *proxy, cancel, on_chunk);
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
