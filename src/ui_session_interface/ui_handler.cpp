#include "ui_session_interface/ui_handler.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "ipc/handler.hpp"

namespace marivolte::ui_session_interface {

std::string event_json(std::string_view name, const EventFields& fields) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : fields) j[k] = v;
  j["name"] = std::string(name);
  try {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (...) {
    return {};
  }
}

std::string event_json_values(std::string_view name, const JsonFields& fields) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : fields) {
    auto parsed = nlohmann::json::parse(v, nullptr, false);
    j[k] = parsed.is_discarded() ? nlohmann::json(v) : parsed;
  }
  j["name"] = std::string(name);
  try {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (...) {
    return {};
  }
}

void SessionUiHandler::push_event(std::string_view name, const EventFields& fields, std::optional<UiSessionId> to) {
  post_text(event_json(name, fields), to, {});
}

void SessionUiHandler::push_event_json(std::string_view name, const JsonFields& fields, std::optional<UiSessionId> to,
                                       const std::vector<UiSessionId>& excludes) {
  post_text(event_json_values(name, fields), to, excludes);
}

void SessionUiHandler::post_text(const std::string& text, std::optional<UiSessionId> to,
                                 const std::vector<UiSessionId>& excludes) {
  std::shared_lock g(mu_);
  for (const auto& [id, e] : entries_) {
    if (to && id != *to) continue;
    if (!to && std::find(excludes.begin(), excludes.end(), id) != excludes.end()) continue;
    if (e.sink) (*e.sink)(EventToUI{EventToUI::Event{text}});
  }
}

std::optional<SessionUiHandler::Entry> SessionUiHandler::add_ui(const UiSessionId& id, Entry entry) {
  std::unique_lock g(mu_);
  std::optional<Entry> old;
  if (auto it = entries_.find(id); it != entries_.end()) old = std::move(it->second);
  entries_[id] = std::move(entry);
  return old;
}

std::optional<SessionUiHandler::Entry> SessionUiHandler::remove_ui(const UiSessionId& id) {
  std::unique_lock g(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  Entry e = std::move(it->second);
  entries_.erase(it);
  return e;
}

bool SessionUiHandler::has_ui(const UiSessionId& id) const {
  std::shared_lock g(mu_);
  return entries_.contains(id);
}

size_t SessionUiHandler::ui_count() const {
  std::shared_lock g(mu_);
  return entries_.size();
}

std::optional<bool> SessionUiHandler::set_sink(const UiSessionId& id, EventSink sink) {
  std::unique_lock g(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  const bool had = it->second.sink.has_value();
  if (had) (*it->second.sink)(EventToUI{EventToUI::Event{"close"}});
  it->second.sink = std::move(sink);
  return had;
}


void SessionUiHandler::with_entries(const std::function<void(std::map<UiSessionId, Entry>&)>& f) {
  std::unique_lock g(mu_);
  f(entries_);
}

void SessionUiHandler::read_entries(const std::function<void(const std::map<UiSessionId, Entry>&)>& f) const {
  std::shared_lock g(mu_);
  f(entries_);
}

std::string session_id_text(const UiSessionId& id) { return ipc::uuid_text(id); }

std::optional<UiSessionId> parse_session_id(std::string_view text) { return ipc::parse_uuid(text); }

}  // namespace marivolte::ui_session_interface
