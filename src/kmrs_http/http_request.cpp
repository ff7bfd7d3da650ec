#include "kmrs_http/http_request.hpp"

#include "protocol/rendezvous_rules.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <map>

#include "common/api_url.hpp"
#include "common/server_addr.hpp"
#include "kmr_common/base/utf8.hpp"
#include "kmr_common/config/config.hpp"
#include "kmr_common/config/log_throttle.hpp"
#include "kmr_common/config/settings_maps.hpp"
#include "kmr_common/log/log.hpp"
#include "kmr_common/transport/connect.hpp"
#include "kmr_common/transport/on_pool.hpp"
#include "kmr_common/transport/stream.hpp"
#include "rendezvous_link/secure_link.hpp"

namespace marivolte::kmrs_http {

static const kmr_common::log::Logger logger{"vuzadozedid::common"};

namespace asio = boost::asio;
using kmr_common::Bytes;
using kmr_common::make_error;
using kmr_common::Result;
namespace config = kmr_common::config;

namespace {

constexpr auto kThrottlePeriod = std::chrono::seconds(600);

struct Throttles {
  config::LogThrottle proxied_send{kThrottlePeriod};
  config::LogThrottle fallback{kThrottlePeriod};
  config::LogThrottle fallback_failed{kThrottlePeriod};
  config::LogThrottle retry_insecure{kThrottlePeriod};
  config::LogThrottle retry_native{kThrottlePeriod};
};
Throttles& throttles() {
  static Throttles t;
  return t;
}

// The direct exchange blocks in libcurl; it runs here, off the caller's runtime.
asio::thread_pool& http_pool() {
  static asio::thread_pool pool(4);
  return pool;
}

kmr_common::Timers& timers_of(const HttpContext& ctx) {
  return ctx.timers != nullptr ? *ctx.timers : kmr_common::steady_timers();
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}
std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

bool path_is_heartbeat(const std::string& url) {
  auto u = boost::urls::parse_uri_reference(url);
  if (!u) return false;
  return std::string_view(u->encoded_path()).ends_with("/api/heartbeat");
}

// Writes the warning, through the throttle for heartbeat URLs.
void warn_maybe_throttled(config::LogThrottle& t, bool throttle, const std::string& message) {
  if (!throttle) {
    KMR_LOG_WARN(logger, "{}", message);
    return;
  }
  if (auto line = t.line(message)) KMR_LOG_WARN(logger, "{}", *line);
}

std::optional<std::pair<std::string, std::string>> split_header_text(std::string_view header) {
  if (header.empty()) return std::nullopt;
  const size_t at = header.find(": ");
  if (at == std::string_view::npos) return std::nullopt;
  if (header.find(": ", at + 2) != std::string_view::npos) return std::nullopt;
  return std::make_pair(std::string(header.substr(0, at)), std::string(header.substr(at + 2)));
}

std::string escape_quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

bool visible_ascii(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](unsigned char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
}

struct TlsKey {
  std::string url;
  TlsRecord record;
};
TlsKey tls_key_for(const std::string& url) {
  TlsKey k{tls_cache_key(url), {}};
  k.record = cached_tls(k.url);
  return k;
}

struct Ladder {
  ClientRequest request;
  std::string tls_url;
  std::optional<TlsChoice> choice;
  std::optional<bool> accept_invalid;
  std::optional<bool> first_accept_invalid;
  bool throttle_warnings = false;
};

using Exchange = std::pair<std::optional<HttpResponse>, ClientError>;

asio::awaitable<Result<HttpResponse>> run_ladder(const HttpContext& ctx, Ladder st) {
  for (;;) {
    const TlsChoice tls = st.choice.value_or(TlsChoice::kBuiltin);
    const bool accept = st.accept_invalid.value_or(false);
    std::shared_ptr<HttpClient> client =
        ctx.make_client ? ctx.make_client(tls, accept) : create_http_client(tls, accept);
    ClientRequest req = st.request;
    auto send = [client, req = std::move(req)] { return client->send(req); };
    auto sent = co_await kmr_common::run_on(http_pool(), std::move(send));
    Exchange ex = sent ? std::move(*sent) : Exchange{std::nullopt, ClientError{"request failed", false, false}};
    if (ex.first) {
      upsert_tls_cache(st.tls_url, tls, accept);
      co_return std::move(*ex.first);
    }
    if ((st.choice && st.accept_invalid) || !ex.second.request_stage) co_return make_error(ex.second.text);
    // Checks go off only for a certificate that failed them: a time-out or a
    // refused connection says nothing about the certificate, and the choice
    // that worked next would be cached for the host.
    if (!st.accept_invalid && ex.second.cert_rejected) {
      warn_maybe_throttled(throttles().retry_insecure, st.throttle_warnings,
                           "HTTP request failed: " + ex.second.text + ", try again, danger accept invalid cert");
      st.accept_invalid = true;
      continue;
    }
    if (st.choice) co_return make_error(ex.second.text);
    warn_maybe_throttled(throttles().retry_native, st.throttle_warnings,
                         "HTTP request failed: " + ex.second.text + ", try again with " + native_tls_name());
    st.choice = TlsChoice::kNative;
    st.accept_invalid = st.first_accept_invalid;
  }
}

Ladder ladder_for(const std::string& url) {
  TlsKey key = tls_key_for(url);
  Ladder st;
  st.request.url = url;
  st.request.timeout_ms = kDirectRequestTimeoutMs;
  st.tls_url = key.url;
  st.choice = key.record.choice;
  st.accept_invalid = key.record.accept_invalid;
  st.first_accept_invalid = key.record.accept_invalid;
  return st;
}

bool on_api_host(const HttpContext& ctx, const std::string& url) {
  return ctx.is_api_server_url ? ctx.is_api_server_url(url) : common::is_api_server_url(url);
}

bool raw_tcp_only(const HttpContext& ctx, const std::string& url) {
  return config::builtin_settings_map().has_value("use-raw-tcp-for-api", "Y") && !config::use_websocket() &&
         on_api_host(ctx, url);
}

bool may_fall_back(const HttpContext& ctx, const std::string& url) {
  return !config::use_websocket() && on_api_host(ctx, url);
}

std::string outcome_text(const Result<int32_t>& r) {
  if (r.ok()) return "Ok(" + std::to_string(*r) + ")";
  return "Err(" + escape_quoted(r.error()) + ")";
}

// The direct generic request, as a response; the body read as text.
asio::awaitable<Result<HttpResponse>> generic_direct(const HttpContext& ctx, const std::string& url,
                                                     const std::string& method,
                                                     const std::optional<std::string>& body,
                                                     const std::string& header_json) {
  Ladder st = ladder_for(url);
  if (auto filled = fill_generic_request(st.request, method, body, header_json); !filled.ok()) {
    co_return make_error(filled.error());
  }
  co_return co_await run_ladder(ctx, std::move(st));
}

}  // namespace

kmr_common::Status fill_generic_request(ClientRequest& req, const std::string& method,
                                        const std::optional<std::string>& body, const std::string& header_json) {
  const std::string m = lower(method);
  if (m != "get" && m != "post" && m != "put" && m != "delete") {
    return make_error("The HTTP request method is not supported!");
  }
  auto headers = headers_from_json(header_json);
  if (!headers.ok()) return make_error(headers.error());
  req.method = upper(m);
  for (auto& h : *headers) req.headers.emplace_back(h.name, h.value);
  req.body = body;
  return kmr_common::ok_status();
}

std::vector<kmr::HeaderEntry> headers_from_text(std::string_view header) {
  std::vector<kmr::HeaderEntry> out;
  auto given = split_header_text(header);
  if (given && lower(given->first) == "content-type") {
    kmr::HeaderEntry e;
    e.name = given->first;
    e.value = given->second;
    out.push_back(std::move(e));
    return out;
  }
  kmr::HeaderEntry ct;
  ct.name = "Content-Type";
  ct.value = "application/json";
  out.push_back(std::move(ct));
  if (given) {
    kmr::HeaderEntry e;
    e.name = given->first;
    e.value = given->second;
    out.push_back(std::move(e));
  }
  return out;
}

Result<std::vector<kmr::HeaderEntry>> headers_from_json(std::string_view json) {
  nlohmann::json v;
  try {
    v = nlohmann::json::parse(json);
  } catch (const nlohmann::json::exception& e) {
    return make_error(e.what());
  }
  if (!v.is_object()) return make_error("HTTP header information parsing failed!");
  std::vector<kmr::HeaderEntry> out;
  for (auto it = v.begin(); it != v.end(); ++it) {
    kmr::HeaderEntry e;
    e.name = it.key();
    e.value = it.value().is_string() ? it.value().get<std::string>() : std::string();
    out.push_back(std::move(e));
  }
  return out;
}

Result<std::string> response_to_json(int32_t status, const HeaderList& headers, std::string_view body) {
  try {
    nlohmann::json headers_json = nlohmann::json::object();
    for (const auto& [name, value] : headers) headers_json[lower(name)] = kmr_common::utf8_lossy(value);
    nlohmann::json out = nlohmann::json::object();
    out["body"] = kmr_common::utf8_lossy(body);
    out["headers"] = std::move(headers_json);
    out["status_code"] = status;
    return out.dump();
  } catch (const nlohmann::json::exception& e) {
    return make_error(std::string("Failed to serialize response: ") + e.what());
  }
}

Result<std::string> proxy_response_to_json(const kmr::HttpProxyResponse& r) {
  if (!r.error.empty()) return make_error("TCP proxy error: " + r.error);
  HeaderList headers;
  for (const auto& h : r.headers) headers.emplace_back(h.name, h.value);
  return response_to_json(r.status, headers, r.body.view());
}

asio::awaitable<Result<kmr::HttpProxyResponse>> http_via_tcp_proxy(const HttpContext& ctx, std::string method,
                                                                   std::string url,
                                                                   std::vector<kmr::HeaderEntry> headers,
                                                                   Bytes body) {
  const auto servers = config::Config::get_rendezvous_servers();
  const std::string server = servers.empty() ? std::string() : config::with_default_rendezvous_port(servers.front());
  if (server.empty()) co_return make_error("No rendezvous server configured for TCP proxy");
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) co_return make_error(parsed.error().message());
  std::string path(parsed->encoded_path());
  const std::string log_path = path;
  if (parsed->has_query()) path += "?" + std::string(parsed->encoded_query());
  {
    const std::string line = "Sending " + method + " " + log_path + " via TCP proxy to " + server;
    if (!path_is_heartbeat(url)) {
      KMR_LOG_DEBUG(logger, "{}", line);
    } else if (auto l = throttles().proxied_send.line(line)) {
      KMR_LOG_DEBUG(logger, "{}", *l);
    }
  }
  kmr_common::Timers& timers = timers_of(ctx);

  auto exchange = [&]() -> asio::awaitable<Result<kmr::HttpProxyResponse>> {
    // WebSocket mode or the configured proxy, as every rendezvous link.
    auto conn = co_await kmr_common::connect_tcp(server, rendezvous_link::kRendezvousTimeoutMs, timers);
    if (!conn.ok()) co_return make_error(conn.error());
    kmr_common::Stream stream(std::move(conn).value());
    const std::string key = ctx.server_key ? ctx.server_key() : common::get_server_key(true, {});
    auto secured = co_await rendezvous_link::secure_connection(stream, key, false);
    if (!secured.ok()) co_return make_error(secured.error());
    // API requests carry tokens and passwords: never over a link in clear.
    if (*secured != rendezvous_link::LinkSecurity::kSecured) co_return make_error("TCP proxy link is not secured");

    kmr::RendezvousMessage msg;
    auto& req = msg.mut_http_proxy_request();
    req.method = upper(method);
    req.path = path;
    req.headers = std::move(headers);
    req.body = std::move(body);
    auto sent = co_await stream.send(msg);
    if (!sent.ok()) co_return make_error(sent.error());
    auto frame = co_await stream.next();
    if (!frame.ok()) co_return make_error("TCP proxy read error: " + frame.error());
    if (!frame->has_value()) co_return make_error("TCP proxy connection closed without response");
    auto answer = kmr::RendezvousMessage::parse_from_bytes(**frame);
    if (!answer.ok()) co_return make_error(answer.error());
    co_return protocol::http_proxy_result(*answer);
  };
  co_return co_await kmr_common::timeout(timers, kProxyExchangeTimeoutMs, exchange());
}

asio::awaitable<Result<std::pair<uint16_t, std::string>>> post_request_direct(const HttpContext& ctx,
                                                                              std::string url, std::string body,
                                                                              std::string header) {
  Ladder st = ladder_for(url);
  st.request.method = "POST";
  if (auto h = split_header_text(header)) st.request.headers.push_back(*h);
  st.request.headers.emplace_back("Content-Type", "application/json");
  st.request.body = std::move(body);
  st.throttle_warnings = path_is_heartbeat(url);
  auto r = co_await run_ladder(ctx, std::move(st));
  if (!r.ok()) co_return make_error(r.error());
  co_return std::make_pair(static_cast<uint16_t>(r->status), kmr_common::utf8_lossy(r->body));
}

asio::awaitable<Result<std::pair<uint16_t, std::string>>> post_request_via_tcp_proxy(const HttpContext& ctx,
                                                                                     std::string url,
                                                                                     std::string body,
                                                                                     std::string header) {
  auto r = co_await http_via_tcp_proxy(ctx, "POST", std::move(url), headers_from_text(header),
                                       Bytes(std::vector<uint8_t>(body.begin(), body.end())));
  if (!r.ok()) co_return make_error(r.error());
  co_return std::make_pair(static_cast<uint16_t>(r->status), kmr_common::utf8_lossy(r->body.view()));
}

asio::awaitable<Result<std::pair<uint16_t, std::string>>> post_request_with_status(const HttpContext& ctx,
                                                                                   std::string url, std::string body,
                                                                                   std::string header) {
  if (raw_tcp_only(ctx, url)) co_return co_await post_request_via_tcp_proxy(ctx, url, body, header);
  auto direct = co_await post_request_direct(ctx, url, body, header);
  if (direct.ok() && direct->first < 500) co_return direct;
  if (!may_fall_back(ctx, url)) co_return direct;
  const bool heartbeat = path_is_heartbeat(url);
  const Result<int32_t> outcome = direct.ok() ? Result<int32_t>(direct->first) : Result<int32_t>(make_error(direct.error()));
  warn_maybe_throttled(throttles().fallback, heartbeat,
                       "HTTP POST to " + common::url_for_log(url) + " failed or 5xx (result: " + outcome_text(outcome) +
                           "), trying TCP proxy fallback");
  auto proxied = co_await post_request_via_tcp_proxy(ctx, url, body, header);
  if (proxied.ok()) co_return proxied;
  warn_maybe_throttled(throttles().fallback_failed, heartbeat, "TCP proxy fallback also failed: " + proxied.error());
  co_return direct;
}

asio::awaitable<Result<std::string>> http_request_with_fallback(const HttpContext& ctx, std::string url,
                                                                std::string body, std::string header) {
  auto r = co_await post_request_with_status(ctx, std::move(url), std::move(body), std::move(header));
  if (!r.ok()) co_return make_error(r.error());
  co_return std::move(r->second);
}

asio::awaitable<Result<std::string>> api_http_request(const HttpContext& ctx, std::string url, std::string method,
                                                      std::optional<std::string> body, std::string header_json) {
  // Checked before either path: an unknown method is never sent anywhere.
  const std::string m = lower(method);
  if (m != "get" && m != "post" && m != "put" && m != "delete") {
    co_return make_error("The HTTP request method is not supported!");
  }
  // A GET carries no body on either leg, whatever the caller passed.
  if (m == "get") body.reset();
  auto via_proxy = [&]() -> asio::awaitable<Result<std::string>> {
    auto headers = headers_from_json(header_json);
    if (!headers.ok()) co_return make_error(headers.error());
    const std::string b = body.value_or(std::string());
    auto r = co_await http_via_tcp_proxy(ctx, method, url, std::move(*headers),
                                         Bytes(std::vector<uint8_t>(b.begin(), b.end())));
    if (!r.ok()) co_return make_error(r.error());
    co_return proxy_response_to_json(*r);
  };
  if (raw_tcp_only(ctx, url)) co_return co_await via_proxy();

  auto direct = co_await generic_direct(ctx, url, method, body, header_json);
  auto as_json = [](const HttpResponse& r) -> Result<std::string> {
    HeaderList hs;
    for (const auto& [n, v] : r.headers) hs.emplace_back(n, visible_ascii(v) ? v : std::string());
    return response_to_json(r.status, hs, r.body);
  };
  if (direct.ok() && direct->status < 500) co_return as_json(*direct);
  if (!may_fall_back(ctx, url)) {
    if (!direct.ok()) co_return make_error(direct.error());
    co_return as_json(*direct);
  }
  const Result<int32_t> outcome = direct.ok() ? Result<int32_t>(direct->status) : Result<int32_t>(make_error(direct.error()));
  warn_maybe_throttled(throttles().fallback, path_is_heartbeat(url),
                       "HTTP " + method + " to " + common::url_for_log(url) + " failed or 5xx (result: " + outcome_text(outcome) +
                           "), trying TCP proxy fallback");
  auto proxied = co_await via_proxy();
  if (proxied.ok()) co_return proxied;
  warn_maybe_throttled(throttles().fallback_failed, path_is_heartbeat(url),
                       "TCP proxy fallback also failed: " + proxied.error());
  if (!direct.ok()) co_return make_error(direct.error());
  co_return as_json(*direct);
}

namespace {
asio::awaitable<void> store_into(asio::awaitable<Result<std::string>> aw, std::optional<Result<std::string>>* out) {
  out->emplace(co_await std::move(aw));
}

Result<std::string> block_on(asio::awaitable<Result<std::string>> aw) {
  asio::io_context io;
  std::optional<Result<std::string>> out;
  asio::co_spawn(io, store_into(std::move(aw), &out), asio::detached);
  io.run();
  if (!out) return make_error("request did not finish");
  return std::move(*out);
}
}  // namespace

void reset_log_throttles() {
  Throttles& t = throttles();
  for (config::LogThrottle* l : {&t.proxied_send, &t.fallback, &t.fallback_failed, &t.retry_insecure, &t.retry_native}) {
    l->reset();
  }
}

Result<std::string> post_request_sync(const HttpContext& ctx, std::string url, std::string body, std::string header) {
  return block_on(post_request(ctx, std::move(url), std::move(body), std::move(header)));
}

Result<std::string> http_request_sync(const HttpContext& ctx, std::string url, std::string method,
                                      std::optional<std::string> body, std::string header_json) {
  return block_on(api_http_request(ctx, std::move(url), std::move(method), std::move(body), std::move(header_json)));
}

}  // namespace marivolte::kmrs_http
