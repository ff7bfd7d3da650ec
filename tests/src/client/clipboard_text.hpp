// Clipboard texts of the tests: a text item to copy, and the text a message carries.
#pragma once

#include <string>

#include "base/message.hpp"
#include "platform/pasteboard.hpp"

namespace marivolte::testing {

inline platform::ClipboardItem text_item(std::string t) {
  platform::ClipboardItem i;
  i.kind = platform::ClipboardItemKind::Text;
  i.text = std::move(t);
  return i;
}

// The first clipboard's text of a `clipboard` or `multi_clipboards` message; empty for others.
inline std::string text_of(const kmr::Message& m) {
  const kmr::Clipboard* c = nullptr;
  if (m.has_clipboard()) c = &m.clipboard();
  if (m.has_multi_clipboards() && !m.multi_clipboards().clipboards.empty()) c = &m.multi_clipboards().clipboards[0];
  if (c == nullptr) return "";
  return std::string(reinterpret_cast<const char*>(c->content.data()), c->content.size());
}

}  // namespace marivolte::testing
