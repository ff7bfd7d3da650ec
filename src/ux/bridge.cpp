#include "ux/bridge.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include <nlohmann/json.hpp>

#include "client/local_key_state.hpp"
#include "ipc/client.hpp"
#include "kmr_common/config/local_config.hpp"
#include "kmr_common/log/log.hpp"
#include "kmr_common/transport/util.hpp"
#include "platform/input.hpp"
#include "platform/lock_keys.hpp"
#include "protocol/misc_rules.hpp"
#include "protocol/peer_rules.hpp"
#include "ux/texture_renderer.hpp"
#include "common/session_events.hpp"

namespace marivolte::ux {

static const kmr_common::log::Logger logger{"vuzadozedid::ux"};

using ui_session_interface::EventToUI;
using ui_session_interface::SessionUiHandler;

SessionCountReporter::SessionCountReporter(Send send) : send_(std::move(send)), thread_([this] { run(); }) {}

SessionCountReporter::~SessionCountReporter() {
  {
    std::lock_guard g(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void SessionCountReporter::report(uint64_t count) {
  {
    std::lock_guard g(mu_);
    pending_ = count;
  }
  cv_.notify_all();
}

void SessionCountReporter::run() {
  for (;;) {
    uint64_t count = 0;
    {
      std::unique_lock g(mu_);
      cv_.wait(g, [&] { return stopping_ || pending_.has_value(); });
      if (!pending_) return;
      count = *pending_;
      pending_.reset();
    }
    // A background server that cannot be reached is no error of the UI's.
    (void)send_(count);
  }
}

BridgeEnv& bridge() {
  static SessionCountReporter reporter([](uint64_t n) { return ipc::set_controlling_session_count(n); });
  static BridgeEnv env{&ui_session_interface::session_registry(), {}, &reporter, {}, "https://api.telegram.org/", {}, {}, {}, {}, {}, {}, {}};
  return env;
}

SessionRegistry& registry() { return *bridge().registry; }

namespace {

// The registry as the keyboard layer sees it, with every change of the
// current session (the key grab's too) going through store_cur_session_id.
class BridgeKeySessions final : public keyboard::Sessions {
 public:
  std::optional<keyboard::SessionId> current_id() const override { return inner_.current_id(); }
  void set_current_id(const keyboard::SessionId& id) override { store_cur_session_id(id); }
  std::shared_ptr<keyboard::KeySession> find(const keyboard::SessionId& id) const override { return inner_.find(id); }
  void push_event(const keyboard::SessionId& id, std::string_view name, std::string_view json_fields) override {
    inner_.push_event(id, name, json_fields);
  }

 private:
  ui_session_interface::RegistryKeySessions inner_{ui_session_interface::session_registry()};
};

struct KeyboardObjects {
  BridgeKeySessions sessions;
  client::LocalKeys keys{[] { return platform::make_lock_keys(); }, [] { return platform::make_input_injector(); }};
  keyboard::Keyboard kb{sessions, keys};
  keyboard::shortcuts::Shortcuts shortcuts{
      kb, [] { return kmr_common::config::LocalConfig::get_option("keyboard-shortcuts"); }};
  keyboard::Grab grab{kb, shortcuts};
};

KeyboardObjects& keyboard_objects() {
  static KeyboardObjects k;
  return k;
}

std::shared_ptr<client::VideoRenderer> new_renderer() { return TextureRenderer::make(); }

using protocol::misc_message;

bool texture_render_option() { return kmr_common::config::LocalConfig::get_option("use-texture-render") == "Y"; }

int64_t peer_version(Session& s) {
  auto pi = s.stored_peer_info();
  return pi ? kmr_common::get_version_number(pi->version) : 0;
}

}  // namespace

keyboard::Keyboard& process_keyboard() { return keyboard_objects().kb; }
keyboard::shortcuts::Shortcuts& process_shortcuts() { return keyboard_objects().shortcuts; }
keyboard::Grab& process_grab() { return keyboard_objects().grab; }

kmr::ConnType conn_type_of(bool is_file_transfer, bool is_view_camera, bool is_port_forward, bool is_rdp,
                           bool is_terminal) {
  if (is_file_transfer) return kmr::ConnType::FILE_TRANSFER;
  if (is_view_camera) return kmr::ConnType::VIEW_CAMERA;
  if (is_terminal) return kmr::ConnType::TERMINAL;
  if (is_port_forward) return is_rdp ? kmr::ConnType::RDP : kmr::ConnType::PORT_FORWARD;
  return kmr::ConnType::DEFAULT_CONN;
}

std::shared_ptr<Session> find_session_by_id(const UiSessionId& id) { return registry().find_session_by_id(id); }

kmr_common::Status session_add(AddArgs a) {
  struct Wipe {
    std::string& s;
    ~Wipe() { sodium_memzero(s.data(), s.size()); }
  } wipe{a.password};
  if (auto s = find_session_by_id(a.session_id)) {
    return kmr_common::make_error(s->conn_type() == a.type ? "same session id is found"
                                                           : "same session id is found with different conn type?");
  }
  ui_session_interface::SessionArgs args;
  args.peer_id = a.peer_id;
  args.conn_type = a.type;
  args.password = a.password;
  args.shared_password = a.is_shared_password;
  if (!a.switch_uuid.empty()) args.switch_uuid = a.switch_uuid;
  args.force_relay = a.force_relay;
  args.conn_token = std::move(a.conn_token);
  args.login_method = a.login_method;
  ui_session_interface::SessionEnv env;
  if (bridge().session_env) {
    env = bridge().session_env();
  } else {
    env.registry = &registry();
  }
  auto fresh = Session::make(std::move(args), std::make_shared<SessionUiHandler>(), std::move(env));
  fresh->video_ui().set_use_texture_render(texture_render_option());
  auto registered = registry().insert_if_free(fresh);
  registered->attach_ui(a.session_id, {}, new_renderer());
  update_controlling_session_count();
  return {};
}

void session_add_existed(const std::string& peer_id, const UiSessionId& id, const std::vector<int32_t>& displays,
                         bool is_view_camera) {
  auto s = registry().find(peer_id, is_view_camera ? kmr::ConnType::VIEW_CAMERA : kmr::ConnType::DEFAULT_CONN);
  if (!s) return;
  auto renderer = new_renderer();
  renderer->set_multi_ui_session(peer_version(*s) >= kmr_common::get_version_number("1.2.4"));
  std::vector<size_t> shown;
  for (int32_t d : displays) shown.push_back(static_cast<size_t>(static_cast<uint32_t>(d)));
  s->attach_ui(id, shown, renderer);
  if (shown.size() == 1) s->video_ui().mark_rgba_consumed(static_cast<int>(shown[0]));
}

kmr_common::Status session_start(const UiSessionId& id, const std::string& peer_id, EventSink sink) {
  std::optional<bool> had;
  for (const auto& s : registry().all_sessions()) {
    had = s->start_ui_stream(id, sink);
    if (had) break;
  }
  if (!had) {
    return kmr_common::make_error("No session with peer id " + peer_id + ", session id: " + session_id_text(id));
  }
  auto s = find_session_by_id(id);
  if (!s) return kmr_common::make_error("No session with peer id " + peer_id);
  // The first stream of a Session that never ran starts its connection,
  // even when a second window was added before this one started.
  if (!*had && s->start()) {
    KMR_LOG_INFO(logger, "Session {} start, use texture render: {}", peer_id,
                 s->video_ui().use_texture_render() ? "true" : "false");
  }
  return {};
}

void session_close(const UiSessionId& id) {
  std::shared_ptr<Session> last;
  for (const auto& s : registry().all_sessions()) {
    if (!s->detach_ui(id)) continue;
    if (s->ui().ui_count() == 0) {
      last = s;
    } else {
      switch_display_inner(std::nullopt, id, *s);
    }
    break;
  }
  if (!last) return;
  if (registry().find(last->peer_id(), last->conn_type()) == last) registry().remove(last->peer_id(), last->conn_type());
  update_controlling_session_count();
  ui_session_interface::close_other_connections(last, registry());
  process_shortcuts().forget_session(id);
  last->send(client::SessionCommand::Close{});
}

void store_cur_session_id(const UiSessionId& id) {
  registry().store_cur_session_id(
      id, [&](const UiSessionId& previous) { process_shortcuts().move_held_modifiers(previous, id); });
}

void update_controlling_session_count() {
  if (auto* r = bridge().count_reporter) r->report(registry().size());
}

size_t peer_sessions_count(const std::string& peer_id, int32_t conn_type) {
  const int32_t k = conn_type >= 0 && conn_type <= 5 ? conn_type : 0;
  auto s = registry().find(peer_id, static_cast<kmr::ConnType>(k));
  return s ? s->ui().ui_count() : 0;
}

kmr::Message capture_displays_message(std::vector<int32_t> set, std::vector<int32_t> add) {
  kmr::Misc misc;
  auto& c = misc.mut_capture_displays();
  c.set = std::move(set);
  c.add = std::move(add);
  return misc_message(std::move(misc));
}

void switch_display_inner(std::optional<int32_t> own, const UiSessionId& id, Session& s) {
  std::set<int32_t> wanted;
  if (own) wanted.insert(*own);
  s.ui().read_entries([&](const auto& entries) {
    for (const auto& [other, e] : entries) {
      if (other == id) continue;
      // What a window shows counts as much as the textures its renderer holds.
      for (size_t d : e.displays) wanted.insert(static_cast<int32_t>(d));
      if (auto* t = dynamic_cast<TextureRenderer*>(e.renderer.get())) {
        for (int d : t->displays()) wanted.insert(d);
      }
    }
  });
  if (wanted.empty()) return;
  s.send(capture_displays_message(std::vector<int32_t>(wanted.begin(), wanted.end())));
}

void session_switch_display(bool is_desktop, const UiSessionId& id, const std::vector<int32_t>& value) {
  auto s = find_session_by_id(id);
  if (!s) return;
  std::vector<size_t> shown;
  for (int32_t d : value) shown.push_back(static_cast<size_t>(static_cast<uint32_t>(d)));
  s->set_ui_displays(id, shown);
  bool inner_done = false;
  if (value.size() == 1) {
    const int32_t d = value[0];
    std::optional<kmr_common::config::Resolution> custom;
    {
      auto& sh = s->login_config();
      std::shared_lock g(sh.mu);
      custom = sh.lc.get_custom_resolution(d);
    }
    for (kmr::Message& m : protocol::switch_display_messages(d, custom ? custom->w : 0, custom ? custom->h : 0,
                                                             texture_render_option()))
      s->send(std::move(m));
    s->video_ui().mark_rgba_consumed(d);
    if (is_desktop) {
      switch_display_inner(d, id, *s);
      inner_done = true;
    }
  }
  if (!inner_done) s->send(capture_displays_message(value));
  if (peer_version(*s) >= kmr_common::get_version_number("1.2.4") && !value.empty()) {
    for (int32_t d : value) s->refresh_video(d);
  }
}

std::optional<std::string> next_virtual_displays(const std::string& current, int32_t index, bool on) {
  std::vector<std::string> items;
  size_t start = 0;
  for (;;) {
    const size_t comma = current.find(',', start);
    items.push_back(current.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  const std::string me = std::to_string(index);
  if (on) {
    if (index != 0 && std::find(items.begin(), items.end(), me) != items.end()) return std::nullopt;
    items.push_back(index == 0 ? "0" : me);
  } else if (index == -1) {
    if (current.empty()) return std::nullopt;
    return std::string();
  } else if (index != 0) {
    auto it = std::find(items.begin(), items.end(), me);
    if (it == items.end()) return std::nullopt;
    items.erase(it);
  } else {
    items.pop_back();
  }
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out;
}

void session_toggle_virtual_display(const UiSessionId& id, int32_t index, bool on) {
  auto s = find_session_by_id(id);
  if (!s) return;
  kmr::Misc misc;
  auto& t = misc.mut_toggle_virtual_display();
  t.display = index;
  t.on = on;
  s->send(misc_message(std::move(misc)));
  if (auto next = next_virtual_displays(s->get_option("virtual-display"), index, on)) {
    s->set_option("virtual-display", *next);
  }
}

void on_waiting_for_image_dialog_show(const UiSessionId& id) {
  for (const auto& s : registry().all_sessions()) {
    s->ui().read_entries([&](const auto& entries) {
      auto it = entries.find(id);
      if (it == entries.end()) return;
      if (auto* t = dynamic_cast<TextureRenderer*>(it->second.renderer.get())) t->reset_notices();
    });
  }
}

void push_sync_peer_option(Session& s, const UiSessionId& id, std::string_view key) {
  std::string v;
  if (key == "view-only") {
    v = s.get_toggle_option("view-only") ? "true" : "false";
  } else if (key == "keyboard_mode" || key == "input_source") {
    v = "\"\"";
  } else {
    return;
  }
  s.ui().push_event_json(session_events::sync_peer_option, {{"k", nlohmann::json(std::string(key)).dump()}, {"v", v}},
                         std::nullopt, {id});
}

ux_ffi::Value event_value(const EventToUI& e) {
  using ux_ffi::Value;
  using ux_ffi::ValueList;
  return std::visit(
      [](const auto& x) -> Value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, EventToUI::Event>) {
          return Value(ValueList{Value(int32_t{0}), Value(x.text)});
        } else if constexpr (std::is_same_v<T, EventToUI::Rgba>) {
          return Value(ValueList{Value(int32_t{1}), Value(static_cast<uint64_t>(x.display))});
        } else if constexpr (std::is_same_v<T, EventToUI::Texture>) {
          return Value(ValueList{Value(int32_t{2}), Value(static_cast<uint64_t>(x.display)), Value(x.gpu)});
        } else {
          return Value(ValueList{Value(int32_t{3}), Value(x.id), Value(x.hotx), Value(x.hoty), Value(x.width),
                                 Value(x.height), Value(x.colors)});
        }
      },
      e.item);
}

EventSink event_sink(ux_ffi::StreamSink sink) {
  return [sink](const EventToUI& e) { return sink.add(event_value(e)); };
}

}  // namespace marivolte::ux
