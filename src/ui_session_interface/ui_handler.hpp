// Where a session's events leave the core: the UI sessions (windows or tabs)
// attached to the session, each with its optional event stream, the displays
// it shows and its video view. Every event is a name and fields, built once
// as a compact JSON object and posted to every UI session that has a stream,
// or to one. A front end may override push_event (a test's collector).
//
// Called from the io-loop thread, the decoder thread and the bridge's
// threads; the map is behind a read-write lock held only while posting, and
// posting never waits for the UI.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "client/video_ui.hpp"
#include "keyboard/key_session.hpp"

namespace marivolte::ui_session_interface {

using UiSessionId = keyboard::SessionId;
using EventFields = std::vector<std::pair<std::string, std::string>>;
// Fields whose values are JSON texts (written as they are).
using JsonFields = std::vector<std::pair<std::string, std::string>>;

// One item of a UI session's stream.
struct EventToUI {
  struct Event {
    std::string text;  // a JSON event, or the bare "close"
  };
  struct Rgba {
    size_t display = 0;
  };
  struct Texture {
    size_t display = 0;
    bool gpu = false;
  };
  struct Cursor {
    std::string id;
    int32_t hotx = 0, hoty = 0, width = 0, height = 0;
    std::vector<uint8_t> colors;
  };
  std::variant<Event, Rgba, Texture, Cursor> item;
};
// Posts an item to the UI; false when the UI refused it.
using EventSink = std::function<bool(const EventToUI&)>;

// {"name": name, fields...}, compact; "name" written last wins.
std::string event_json(std::string_view name, const EventFields& fields);
std::string event_json_values(std::string_view name, const JsonFields& fields);

class SessionUiHandler {
 public:
  virtual ~SessionUiHandler() = default;
  // To `to` only when given, else to every UI session with a stream.
  virtual void push_event(std::string_view name, const EventFields& fields,
                          std::optional<UiSessionId> to = std::nullopt);
  // The JSON-valued form: to `to` when given, else to every UI session not in `excludes`.
  virtual void push_event_json(std::string_view name, const JsonFields& fields,
                               std::optional<UiSessionId> to = std::nullopt,
                               const std::vector<UiSessionId>& excludes = {});

  // ---- the UI-session map
  struct Entry {
    std::optional<EventSink> sink;
    std::vector<size_t> displays;
    int video_view = 0;
    std::shared_ptr<client::VideoRenderer> renderer;
  };
  // Adds (or replaces) an entry; the replaced one is returned.
  std::optional<Entry> add_ui(const UiSessionId& id, Entry entry);
  std::optional<Entry> remove_ui(const UiSessionId& id);
  bool has_ui(const UiSessionId& id) const;
  size_t ui_count() const;
  // Attaches a stream; the old one receives the bare "close" first.
  // Nothing when the id is not attached; else whether it had a stream.
  std::optional<bool> set_sink(const UiSessionId& id, EventSink sink);
  // Runs `f` on every entry under the write lock (the caller's lock scope).
  void with_entries(const std::function<void(std::map<UiSessionId, Entry>&)>& f);
  void read_entries(const std::function<void(const std::map<UiSessionId, Entry>&)>& f) const;

 protected:
  void post_text(const std::string& text, std::optional<UiSessionId> to, const std::vector<UiSessionId>& excludes);

 private:
  mutable std::shared_mutex mu_;
  std::map<UiSessionId, Entry> entries_;
};

// The session id in its hyphenated text form, and back (also the 32 hex
// digits without hyphens).
std::string session_id_text(const UiSessionId& id);
std::optional<UiSessionId> parse_session_id(std::string_view text);

}  // namespace marivolte::ui_session_interface
