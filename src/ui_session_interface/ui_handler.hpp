// Where a session's events leave the core: the front end's handler (the
// bridge's event streams, a test's collector). Every event is a name and
// text fields, sent to every UI session attached to the session or to one.
//
// Called from the io-loop thread and the front end's threads; must not block.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "keyboard/session.hpp"

namespace marivolte::ui_session_interface {

using UiSessionId = keyboard::SessionId;
using EventFields = std::vector<std::pair<std::string, std::string>>;

class SessionUiHandler {
 public:
  virtual ~SessionUiHandler() = default;
  // {"name": name, fields...}: to `to` only when given, else to every UI session.
  virtual void push_event(std::string_view name, const EventFields& fields,
                          std::optional<UiSessionId> to = std::nullopt) = 0;
};

}  // namespace marivolte::ui_session_interface
