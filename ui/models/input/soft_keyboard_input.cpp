#include "ui/models/input/soft_keyboard_input.hpp"

#include <array>
#include <utility>

#include "veltrano_utf8.hpp"

namespace veltrano::ui {
namespace {

constexpr std::size_t kInitialLength = 1024;

// Pairs the keyboard inserts at once with the cursor between them; after one
// the field starts over so the next diff is not taken as a selection.
bool isBracketPair(const std::u16string& a) {
  static const std::array<std::u16string, 9> pairs = {u"\"\"", u"()", u"[]", u"<>", u"{}",
                                                      u"\u201D\u201C", u"\u300A\u300B", u"\uFF08\uFF09",
                                                      u"\u3010\u3011"};
  for (const auto& p : pairs) {
    if (p == a) return true;
  }
  return false;
}

}  // namespace

SoftKeyboardInput::SoftKeyboardInput(Out out) : out_(std::move(out)), last_(initialText()) {}

const std::u16string& SoftKeyboardInput::initialText() {
  static const std::u16string text(kInitialLength, u'1');
  return text;
}

void SoftKeyboardInput::handleSoftKeyboardInput(const std::u16string& n) {
  if (!enabled()) {
    last_ = n;  // still follows the field
    return;
  }
  std::u16string o = std::exchange(last_, n);
  if (!o.empty() && !n.empty() && o.front() == u'1' && n.front() != u'1') o.clear();
  if (n.size() == o.size()) return;
  if (n.size() < o.size()) {
    out_.inputKey("VK_BACK");
    return;
  }
  const std::u16string a = n.substr(o.size());
  if (a.size() < 2) {
    inputChar(a.front());
    return;
  }
  out_.inputString(a);
  if (!o.empty() && a.size() == 2 && isBracketPair(a)) openKeyboard();
}

void SoftKeyboardInput::inputChar(char16_t c) {
  if (!enabled()) return;
  if (c == u'\n') {
    out_.inputKey("VK_RETURN");
  } else if (c == u' ') {
    out_.inputKey("VK_SPACE");
  } else {
    out_.inputKey(kmr_common::utf8_of(c));
  }
}

void SoftKeyboardInput::openKeyboard() {
  setEnabled(true);
  last_ = initialText();
  if (out_.resetField) out_.resetField(last_);
}

}  // namespace veltrano::ui
