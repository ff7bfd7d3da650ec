// Session: requests that leave the session's connection: switching sides
// through the local background server, the audit note, and the app-level
// local option that changes every running session.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "ipc/connection.hpp"
#include "ipc/handler.hpp"
#include "kmr_common/config/local_config.hpp"
#include "kmr_common/log/log.hpp"
#include "kmrs_http/http_request.hpp"
#include "ui_session_interface/registry.hpp"
#include "ui_session_interface/session.hpp"
#include "common/session_events.hpp"

namespace marivolte::ui_session_interface {

namespace asio = boost::asio;

namespace {
const kmr_common::log::Logger logger{"vuzadozedid::ui_session_interface"};
constexpr uint64_t kIpcTimeoutMs = 1000;
}  // namespace

asio::awaitable<void> Session::switch_sides() {
  auto conn = co_await ipc::connect(kIpcTimeoutMs, "");
  if (!conn.ok()) {
    KMR_LOG_INFO(logger, "server not started (will try to start): {}", conn.error());
    co_return;
  }
  const ipc::Data request{ipc::data::SwitchSidesRequest{get_id()}};
  auto st = co_await conn->send(request);
  if (!st.ok()) co_return;
  auto answer = co_await conn->next_timeout(kIpcTimeoutMs);
  if (!answer.ok() || !*answer) co_return;
  const auto* req = std::get_if<ipc::data::SwitchSidesRequest>(&**answer);
  if (!req) co_return;
  auto uuid = ipc::parse_uuid(req->value);
  if (!uuid) co_return;
  kmr::Message m;
  m.mut_misc().mut_switch_sides_request().uuid = kmr_common::Bytes(std::vector<uint8_t>(uuid->begin(), uuid->end()));
  send(std::move(m));
}

void Session::send_note(std::string note) {
  const std::string url = get_audit_server("conn");
  std::string id;
  uint64_t session_id = 0;
  {
    std::shared_lock g(shared_.mu);
    id = shared_.lc.peer_id;
    session_id = shared_.lc.session_id;
  }
  {
    std::lock_guard g(audit_mu_);
    last_audit_note_ = note;
  }
  std::lock_guard g(aux_mu_);
  aux_threads_.emplace_back([url, id, session_id, note = std::move(note)] {
    asio::io_context io(1);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      nlohmann::json body{{"id", id}, {"session_id", session_id}, {"note", note}};
      const std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      const kmrs_http::HttpContext context;
      auto r = co_await kmrs_http::http_request_with_fallback(context, url, text, "");
      if (!r.ok()) KMR_LOG_DEBUG(logger, "{}, vuzadozedid::ui_session_interface:send_note", r.error());
    }, asio::detached);
    io.run();
  });
}

void main_set_local_option(std::string key, std::string value, SessionRegistry& registry) {
  kmr_common::config::LocalConfig::set_option(key, value);
  if (key != "use-texture-render" && key != "allow-d3d-render") return;
  for (const auto& s : registry.all_sessions()) {
    if (!s->is_default() && !s->is_view_camera()) continue;
    if (key == "allow-d3d-render") {
      s->change_prefer_codec();
      continue;
    }
    s->ui().push_event(session_events::use_texture_render, {{"v", value}});
    s->send(client::SessionCommand::ResetDecoder{std::nullopt});
    s->change_prefer_codec();
    kmr::Message m;
    m.mut_misc().set_refresh_video(true);
    s->send(std::move(m));
    s->video_ui().set_use_texture_render(value == "Y");
  }
}

}  // namespace marivolte::ui_session_interface
