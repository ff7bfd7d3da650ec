// The terminal actions a controlling side sends, as whole messages.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "base/message.hpp"

namespace marivolte::testing {

// The step the three builders below end in: each fills one action, wraps it in a TerminalAction
// and passes it here. The action is taken by value and moved on, so a caller that hands over its
// own must not read it afterwards.
inline kmr::Message terminal_message(kmr::TerminalAction a) {
  kmr::Message m;
  m.set_terminal_action(std::move(a));
  return m;
}

// A 24×80 terminal.
inline kmr::Message open_terminal(int32_t id) {
  kmr::OpenTerminal o;
  o.terminal_id = id;
  o.rows = 24;
  o.cols = 80;
  kmr::TerminalAction a;
  a.set_open(std::move(o));
  return terminal_message(std::move(a));
}

inline kmr::Message close_terminal(int32_t id) {
  kmr::CloseTerminal c;
  c.terminal_id = id;
  kmr::TerminalAction a;
  a.set_close(std::move(c));
  return terminal_message(std::move(a));
}

inline kmr::Message type_into(int32_t id, std::string_view text) {
  kmr::TerminalData d;
  d.terminal_id = id;
  // No line end is added: a caller that wants a command run puts it in `text`.
  d.data = kmr_common::Bytes::from_string(text);
  kmr::TerminalAction a;
  a.set_data(std::move(d));
  return terminal_message(std::move(a));
}

}  // namespace marivolte::testing
