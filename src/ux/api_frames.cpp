// Bodies of the stream, frame and registry functions of the bridge.
#include <sodium.h>

#include <cstdint>

#include "client/session_interface.hpp"
#include "kmr_common/config/local_config.hpp"
#include "ux/bridge.hpp"
#include "ux/event_streams.hpp"
#include "ux/texture_renderer.hpp"
#include "ux_ffi/bridge_api.hpp"

namespace marivolte::ux::api {

using kmr_common::Result;
using kmr_common::Status;

namespace {

// The UI session's own texture renderer.
std::shared_ptr<TextureRenderer> renderer_of(const UiSessionId& id) {
  std::shared_ptr<TextureRenderer> out;
  for (const auto& s : registry().all_sessions()) {
    bool found = false;
    s->ui().read_entries([&](const auto& entries) {
      auto it = entries.find(id);
      if (it == entries.end()) return;
      found = true;
      out = std::dynamic_pointer_cast<TextureRenderer>(it->second.renderer);
    });
    if (found) break;
  }
  return out;
}

}  // namespace

Status start_global_event_stream(ux_ffi::StreamSink sink, std::string app_type) {
  global_event_streams().start(app_type, sink);
  return {};
}

Status stop_global_event_stream(std::string app_type) {
  global_event_streams().stop(app_type);
  return {};
}

Result<bool> main_get_use_texture_render() {
  return kmr_common::config::LocalConfig::get_option("use-texture-render") == "Y";
}

Result<uint64_t> session_get_rgba_size(ux_ffi::SessionIdArg session_id, uintptr_t display) {
  auto s = find_session_by_id(session_id);
  return s ? static_cast<uint64_t>(s->video_ui().rgba_size(static_cast<int>(display))) : uint64_t{0};
}

Status session_next_rgba(ux_ffi::SessionIdArg session_id, uintptr_t display) {
  if (auto s = find_session_by_id(session_id)) s->next_rgba(session_id, display);
  return {};
}

Status session_set_shown_part(ux_ffi::SessionIdArg session_id, uintptr_t display, uintptr_t source_width,
                              uintptr_t source_height, uintptr_t whole_width, uintptr_t whole_height, uintptr_t x,
                              uintptr_t y, uintptr_t width, uintptr_t height) {
  auto s = find_session_by_id(session_id);
  if (!s) return {};
  // Figures beyond 32 bits name no picture; a part that cannot be made
  // (zeros among them) means the whole picture.
  const auto narrow = [](uintptr_t v) { return v > UINT32_MAX ? 0u : static_cast<uint32_t>(v); };
  const variz::ShownPart part{narrow(source_width), narrow(source_height), narrow(whole_width), narrow(whole_height),
                              narrow(x), narrow(y), narrow(width), narrow(height)};
  s->set_ui_shown_part(session_id, display, variz::shown_part_usable(part) ? std::optional(part) : std::nullopt);
  return {};
}

Status session_register_pixelbuffer_texture(ux_ffi::SessionIdArg session_id, uintptr_t display, uintptr_t ptr) {
  if (auto r = renderer_of(session_id)) r->register_texture(display, ptr);
  return {};
}

Status session_register_gpu_texture(ux_ffi::SessionIdArg, uintptr_t, uintptr_t) { return {}; }

Status session_set_size(ux_ffi::SessionIdArg session_id, uintptr_t display, uintptr_t width, uintptr_t height) {
  auto s = find_session_by_id(session_id);
  if (!s) return {};
  bool added = false;
  s->ui().read_entries([&](const auto& entries) {
    auto it = entries.find(session_id);
    added = it != entries.end() &&
            std::find(it->second.displays.begin(), it->second.displays.end(), display) == it->second.displays.end();
  });
  if (added) {
    std::vector<size_t> shown;
    s->ui().read_entries([&](const auto& entries) { shown = entries.at(session_id).displays; });
    shown.push_back(display);
    s->set_ui_displays(session_id, shown);
  }
  if (auto r = renderer_of(session_id)) r->set_size(display, width, height);
  return {};
}

Result<std::string> session_add_sync(ux_ffi::SessionIdArg session_id, std::string id, bool is_file_transfer,
                                     bool is_view_camera, bool is_port_forward, bool is_rdp, bool is_terminal,
                                     std::string switch_uuid, bool force_relay, std::string password,
                                     bool is_shared_password, std::optional<std::string> conn_token,
                                     std::string login_method) {
  AddArgs a;
  a.session_id = session_id;
  a.peer_id = id;
  a.type = conn_type_of(is_file_transfer, is_view_camera, is_port_forward, is_rdp, is_terminal);
  a.switch_uuid = std::move(switch_uuid);
  a.force_relay = force_relay;
  a.password = password;
  sodium_memzero(password.data(), password.size());
  a.is_shared_password = is_shared_password;
  a.conn_token = std::move(conn_token);
  a.login_method = std::move(login_method);
  auto r = session_add(std::move(a));
  // The terminal-admin switch serves the one terminal session being added.
  if (is_terminal) client::set_terminal_admin_override(std::nullopt);
  if (!r.ok()) return "Failed to add session with id " + id + ", " + r.error();
  return std::string();
}

Result<std::string> session_add_existed_sync(std::string id, ux_ffi::SessionIdArg session_id,
                                             std::vector<int32_t> displays, bool is_view_camera) {
  session_add_existed(id, session_id, displays, is_view_camera);
  return std::string();
}

Result<uint64_t> peer_get_sessions_count(std::string id, int32_t conn_type) {
  return static_cast<uint64_t>(peer_sessions_count(id, conn_type));
}

Result<bool> will_session_close_close_session(ux_ffi::SessionIdArg session_id) {
  auto s = find_session_by_id(session_id);
  return s && s->ui().ui_count() == 1;
}

Result<bool> session_is_multi_ui_session(ux_ffi::SessionIdArg session_id) {
  auto s = find_session_by_id(session_id);
  return s && s->ui().ui_count() > 1;
}

Status session_close(ux_ffi::SessionIdArg session_id) {
  ux::session_close(session_id);
  return {};
}

Status session_start(ux_ffi::StreamSink sink, ux_ffi::SessionIdArg session_id, std::string id) {
  return ux::session_start(session_id, id, event_sink(sink));
}

Status session_start_with_displays(ux_ffi::StreamSink sink, ux_ffi::SessionIdArg session_id, std::string id,
                                   std::vector<int32_t> displays) {
  auto r = ux::session_start(session_id, id, event_sink(sink));
  if (!r.ok()) return r;
  if (auto s = find_session_by_id(session_id)) {
    s->send(capture_displays_message({}, displays));
    for (int32_t d : displays) s->refresh_video(d);
  }
  return {};
}

Status set_cur_session_id(ux_ffi::SessionIdArg session_id) {
  if (find_session_by_id(session_id)) ux::store_cur_session_id(session_id);
  return {};
}

Status session_switch_display(bool is_desktop, ux_ffi::SessionIdArg session_id, std::vector<int32_t> value) {
  ux::session_switch_display(is_desktop, session_id, value);
  return {};
}

Status session_toggle_virtual_display(ux_ffi::SessionIdArg session_id, int32_t index, bool on) {
  ux::session_toggle_virtual_display(session_id, index, on);
  return {};
}

Status session_on_waiting_for_image_dialog_show(ux_ffi::SessionIdArg session_id) {
  on_waiting_for_image_dialog_show(session_id);
  return {};
}

}  // namespace marivolte::ux::api
