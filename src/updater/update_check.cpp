#include "updater/update_check.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include <optional>
#include <vector>

#include "common/text.hpp"
#include "common/thread_entries.hpp"
#include "kmr_common/base/build_info.hpp"
#include "kmr_common/base/locked.hpp"
#include "kmr_common/config/config.hpp"
#include "kmr_common/config/settings_maps.hpp"
#include "kmr_common/transport/on_pool.hpp"
#include "kmr_common/transport/util.hpp"

namespace marivolte::updater {


namespace asio = boost::asio;
using kmr_common::make_error;
using kmr_common::Result;
using kmr_common::Status;
using kmrs_http::TlsChoice;

namespace {

kmr_common::Locked<std::string>& update_url() {
  static kmr_common::Locked<std::string> u;
  return u;
}

void set_software_update_url(std::string url) { update_url().set(std::move(url)); }

asio::thread_pool& check_pool() {
  static asio::thread_pool pool(1);
  return pool;
}

// A newer release is stored, then announced; anything else clears the URL.
void announce_if_newer(const std::string& release_url, const std::string& version, const UpdateCheckHooks& hooks) {
  if (kmr_common::get_version_number(version) <= kmr_common::get_version_number(kmr_common::kBuildVersion)) {
    clear_software_update_url();
    return;
  }
  // Stored first: a window that reacts to the event at once reads it back.
  set_software_update_url(release_url);
  if (!hooks.push_global_event) return;
  try {
    nlohmann::json ev = nlohmann::json::object();
    ev["name"] = "check_software_update_finish";
    ev["url"] = release_url;
    hooks.push_global_event("main", ev.dump());
  } catch (const nlohmann::json::exception&) {
    // Nothing is pushed when the event cannot be written.
  }
}

using Exchange = std::pair<std::optional<kmrs_http::HttpResponse>, kmrs_http::ClientError>;
asio::awaitable<Exchange> get_with(const UpdateCheckHooks& hooks, TlsChoice tls, const std::string& url) {
  std::shared_ptr<kmrs_http::HttpClient> client =
      hooks.make_client ? hooks.make_client(tls, false) : kmrs_http::create_http_client(tls, false);
  kmrs_http::ClientRequest req;
  req.method = "GET";
  req.url = url;
  req.timeout_ms = kUpdateCheckTimeoutMs;
  auto send = [client, req = std::move(req)] { return client->send(req); };
  auto sent = co_await kmr_common::run_on(check_pool(), std::move(send));
  co_return sent ? std::move(*sent) : Exchange{std::nullopt, kmrs_http::ClientError{"request failed", false, false}};
}

asio::awaitable<Status> run_check(const UpdateCheckHooks& hooks) {
  const std::string base = hooks.base_url.empty() ? std::string(kUpdateBaseUrl) : hooks.base_url;
  const std::string url = base + get_app_name_for_update() + "/son/surum.json";
  std::string tls_url = url;
  if (url.starts_with("ws://") || url.starts_with("http://")) {
    if (auto socks = kmr_common::config::Config::get_socks(); socks && socks->proxy.starts_with("https://")) {
      tls_url = socks->proxy;
    }
  }
  const std::optional<TlsChoice> cached = kmrs_http::cached_tls(tls_url).choice;
  TlsChoice used = cached.value_or(TlsChoice::kBuiltin);
  Exchange ex = co_await get_with(hooks, used, url);
  if (!ex.first && !cached && ex.second.request_stage) {
    used = TlsChoice::kNative;
    ex = co_await get_with(hooks, used, url);
  }
  if (!ex.first) co_return make_error(ex.second.text);
  kmrs_http::upsert_tls_cache(tls_url, used, false);
  const auto& resp = *ex.first;
  if (resp.status < 200 || resp.status > 299) {
    co_return make_error("Software update check failed with HTTP status: " + std::to_string(resp.status));
  }
  std::string release_url;
  try {
    auto j = nlohmann::json::parse(resp.body);
    if (j.is_object() && j.contains("url") && j["url"].is_string()) release_url = j["url"].get<std::string>();
    else if (!j.is_object()) co_return make_error("Software update reply is not a JSON object");
  } catch (const nlohmann::json::exception& e) {
    co_return make_error(e.what());
  }
  auto id = validate_update_url(release_url);
  if (!id.ok()) co_return make_error(id.error());
  auto version = parse_release_version(*id);
  if (!version.ok()) co_return make_error(version.error());
  announce_if_newer(release_url, *version, hooks);
  co_return Status{};
}

asio::awaitable<void> store_into(asio::awaitable<Status> aw, std::optional<Status>* out) {
  out->emplace(co_await std::move(aw));
}

}  // namespace

std::string software_update_url() { return update_url().get(); }

void clear_software_update_url() { set_software_update_url(std::string()); }

std::string get_app_name_for_update() { return common::utf8_lower(kmr_common::config::APP_NAME().get()); }

Result<std::string> validate_update_url(std::string_view text) {
  const std::string shown(text);
  auto u = boost::urls::parse_uri(text);
  if (!u) return make_error(u.error().message());
  if (u->scheme() != "https" || u->host() != kUpdateHost) {
    return make_error("Update URL is not a Veltrano release URL: " + shown);
  }
  std::string_view authority;
  if (const size_t at = text.find("://"); at != std::string_view::npos) {
    authority = text.substr(at + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const size_t last_at = authority.rfind('@'); last_at != std::string_view::npos) {
      authority = authority.substr(last_at + 1);
    }
  }
  if (authority.find(':') != std::string_view::npos || u->has_port() || !u->user().empty() || u->has_password()) {
    return make_error("Update URL must not contain credentials or an explicit port: " + shown);
  }
  if (u->has_query() || u->has_fragment()) return make_error("Update URL must not contain query or fragment: " + shown);
  std::vector<std::string> segs;
  for (auto s : u->encoded_segments()) segs.emplace_back(s);
  if (segs.empty()) return make_error("Update URL has no path: " + shown);
  const bool trailing = segs.size() == 4 && segs[3].empty();
  if (!(segs.size() == 3 || trailing) || segs[0] != "indir" || segs[1] != get_app_name_for_update()) {
    return make_error("Update URL belongs to another product: " + shown);
  }
  const std::string& id = segs[2];
  if (id.empty() || id == "." || id == ".." || id.find_first_of(" #/?\\%") != std::string::npos) {
    return make_error("Update URL has no release id: " + shown);
  }
  return id;
}

Result<std::string> parse_release_version(std::string_view id) {
  std::string_view s = id;
  if (s.starts_with('v')) s.remove_prefix(1);
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  bool stable = parts.size() == 3;
  for (auto p : parts) {
    if (!stable) break;
    if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoul(std::string(p)) > 65535) {
      stable = false;
    }
  }
  if (!stable) return make_error("Release id is not a stable display version: " + std::string(id));
  if (kmr_common::get_version_number(s) < 1) {
    return make_error("Release id has invalid display version: " + std::string(id));
  }
  return std::string(s);
}

asio::awaitable<Status> check_software_update_async(UpdateCheckHooks hooks) {
  auto r = co_await run_check(hooks);
  if (!r.ok()) clear_software_update_url();
  co_return r;
}

Status check_software_update(UpdateCheckHooks hooks) {
  asio::io_context io;
  std::optional<Status> out;
  asio::co_spawn(io, store_into(check_software_update_async(std::move(hooks)), &out), asio::detached);
  io.run();
  if (!out) return make_error("update check did not finish");
  return std::move(*out);
}

Result<std::string> check_update_child(const std::string& base_url) {
  UpdateCheckHooks hooks;
  hooks.base_url = base_url;
  KMR_TRY(check_software_update(std::move(hooks)));
  return software_update_url();
}

Status check_software_update_in_child(const UpdateCheckHooks& hooks) {
  auto checked = [&]() -> Status {
    if (!hooks.capture_me) return make_error("the update check has no way to start its child");
    std::vector<std::string> args{kCheckUpdateArg};
    if (!hooks.base_url.empty()) args.push_back(hooks.base_url);
    KMR_TRY_ASSIGN(auto r, hooks.capture_me(args, kCheckUpdateChildTimeout));
    if (r.exit_code != 0) return make_error("the update check's child ended with " + std::to_string(r.exit_code));
    std::string url = std::move(r.out);
    while (!url.empty() && (url.back() == '\n' || url.back() == '\r')) url.pop_back();
    if (url.empty()) {
      clear_software_update_url();
      return {};
    }
    KMR_TRY_ASSIGN(auto id, validate_update_url(url));
    KMR_TRY_ASSIGN(auto version, parse_release_version(id));
    announce_if_newer(url, version, hooks);
    return {};
  }();
  if (!checked.ok()) clear_software_update_url();
  return checked;
}

void main_get_software_update_url(bool check_update_enabled, UpdateCheckHooks hooks) {
  if (!check_update_enabled) return;
  // An owned thread that logs a failure at debug level; the child ends
  // within its time-out.
  common::run_update_check_thread([hooks = std::move(hooks)]() { return check_software_update_in_child(hooks); });
}

}  // namespace marivolte::updater
