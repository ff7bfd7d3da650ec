#include "kmrs_http/client_factory.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/alnum_chars.hpp>
#include <boost/url/grammar/lut_chars.hpp>

#include "kmr_common/config/config.hpp"
#include "kmr_common/log/log.hpp"
#include "kmr_common/transport/proxy.hpp"
#include "kmrs_http/curl_transfers.hpp"
#include "kmrs_http/stream_transfer.hpp"

namespace marivolte::kmrs_http {

static const kmr_common::log::Logger logger{"vuzadozedid::kmrs_http::client"};

namespace {

// Whether libcurl can make a transfer handle at all: the only way building
// a client can fail here, since each request makes its own handle.
std::optional<std::string> handle_failure() {
  auto transfers = curl_transfers();
  if (!transfers.ok()) return transfers.error();
  if (!(*transfers)->can_make_handle()) return std::string("libcurl could not create a transfer handle");
  return std::nullopt;
}

// Logs why the configured proxy cannot be used. Unlike a client that goes
// around it, the client made anyway fails each request with the reason.
void check_build() {
  auto socks = kmr_common::config::Config::get_socks();
  if (!socks) {
    if (auto e = handle_failure()) KMR_LOG_INFO(logger, "Failed to create a client: {}", *e);
    return;
  }
  auto parsed = kmr_common::Proxy::from_conf(*socks, std::nullopt);
  if (auto* e = std::get_if<kmr_common::ProxyError>(&parsed)) {
    KMR_LOG_INFO(logger, "Failed to configure proxy: {}", e->text());
    return;
  }
  auto addr = std::get<kmr_common::Proxy>(parsed).address_text();
  if (auto* e = std::get_if<kmr_common::ProxyError>(&addr)) {
    KMR_LOG_INFO(logger, "Failed to set up proxy: {}", e->text());
    return;
  }
  if (auto e = handle_failure()) KMR_LOG_INFO(logger, "Failed to create a proxied client: {}", *e);
}

const char* short_label(TlsChoice tls) {
  switch (tls) {
    case TlsChoice::kPlain: return "plain";
    case TlsChoice::kNative: return "native-tls";
    case TlsChoice::kBuiltin: break;
  }
  return "builtin";
}

struct Step {
  TlsChoice tls;
  bool known;
  AcceptInvalidChoice accept;
};

using Exchange = std::pair<std::optional<HttpResponse>, ClientError>;

Exchange probe(const std::shared_ptr<FactoryClient>& client, const std::string& url) {
  ClientRequest head;
  head.method = "HEAD";
  head.url = url;
  return client->send(head);
}

void record_success(const std::string& key, const Step& s) {
  KMR_LOG_INFO(logger, "Successfully connected to server {} with {}", key, tls_choice_name(s.tls));
  upsert_tls_cache(key, s.tls, s.accept == true);
}

// The next attempt after a probe that could not be sent, or none (the
// final-failure line is written then).
std::optional<Step> after_failure(const std::string& key, const Step& s, const AcceptInvalidChoice& first,
                                  const std::string& error) {
  if (s.tls != TlsChoice::kPlain && !s.accept.has_value()) {
    KMR_LOG_WARN(logger, "Failed to connect to server {} with {}: {}, trying accept invalid cert", key,
                 short_label(s.tls), error);
    return Step{s.tls, s.known, true};
  }
  if (s.tls == TlsChoice::kBuiltin && !s.known) {
    KMR_LOG_WARN(logger, "Failed to connect to server {} with {}: {}, trying {}", key, short_label(s.tls), error,
                 native_tls_name());
    return Step{TlsChoice::kNative, false, first};
  }
  KMR_LOG_ERROR(logger, "Failed to connect to server {} with {}, err: {}.", key, tls_choice_name(s.tls), error);
  return std::nullopt;
}

}  // namespace

std::string form_urlencoded(const std::vector<std::pair<std::string, std::string>>& pairs) {
  // The form encoding's own set: ASCII letters and digits and *-._ stay, a space is +.
  namespace grammar = boost::urls::grammar;
  static constexpr grammar::lut_chars kKept = grammar::lut_chars(grammar::alnum_chars) + "*-._";
  const boost::urls::encoding_opts opts(true, false, false);
  std::string out;
  auto put = [&](const std::string& s) {
    out += boost::urls::encode(boost::urls::string_view(s.data(), s.size()), kKept, opts);
  };
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    put(k);
    out += '=';
    put(v);
  }
  return out;
}

const char* tls_choice_name(TlsChoice tls) {
  switch (tls) {
    case TlsChoice::kPlain: return "Plain";
    case TlsChoice::kNative: return "NativeTls";
    case TlsChoice::kBuiltin: break;
  }
  return "BuiltinTls";
}

FactoryClient::FactoryClient(TlsChoice tls, bool accept_invalid, uint64_t timeout_ms)
    : tls_(tls), accept_invalid_(accept_invalid), timeout_ms_(timeout_ms),
      inner_(create_http_client(tls, accept_invalid)) {}

std::pair<std::optional<HttpResponse>, ClientError> FactoryClient::send(const ClientRequest& req) {
  if (timeout_ms_ == 0 || (req.timeout_ms != 0 && req.timeout_ms <= timeout_ms_)) return inner_->send(req);
  ClientRequest bounded = req;
  bounded.timeout_ms = timeout_ms_;
  return inner_->send(bounded);
}

std::shared_ptr<FactoryClient> create_http_client_blocking(TlsChoice tls, bool accept_invalid) {
  check_build();
  return std::make_shared<FactoryClient>(tls, accept_invalid, kBlockingClientTimeoutMs);
}

std::shared_ptr<FactoryClient> create_http_client_async(TlsChoice tls, bool accept_invalid) {
  check_build();
  return std::make_shared<FactoryClient>(tls, accept_invalid, 0);
}

std::shared_ptr<FactoryClient> create_http_client_with_fallback(const std::string& url, const std::string& key,
                                                                TlsChoice tls, bool known, AcceptInvalidChoice accept,
                                                                AcceptInvalidChoice first) {
  Step s{tls, known, accept};
  for (;;) {
    auto client = create_http_client_blocking(s.tls, s.accept == true);
    if (first.has_value() && s.known) return client;
    Exchange ex = probe(client, url);
    // Any answer, whatever its status, shows that the TLS set-up works.
    if (ex.first) {
      record_success(key, s);
      return client;
    }
    if (!ex.second.request_stage) {
      KMR_LOG_WARN(logger, "Failed to connect to server {} with {}, err: {}.", key, tls_choice_name(s.tls),
                   ex.second.text);
      return client;
    }
    auto next = after_failure(key, s, first, ex.second.text);
    if (!next) return client;
    s = *next;
  }
}

std::shared_ptr<FactoryClient> create_http_client_with_url(const std::string& url) {
  const std::string key = tls_cache_key(url);
  const TlsRecord cached = cached_tls(key);
  return create_http_client_with_fallback(url, key, cached.choice.value_or(TlsChoice::kBuiltin),
                                          cached.choice.has_value(), cached.accept_invalid, cached.accept_invalid);
}

}  // namespace marivolte::kmrs_http
