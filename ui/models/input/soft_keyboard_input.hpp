// The soft keyboard's hidden text field, turned into keys and text for the
// peer: each change of the whole content is compared with the one before.
// The field holds 1024 "1" at the start of a typing sequence, so deletions
// shorten it and a replaced selection shows as a first character other than
// "1". No Qt: texts are UTF-16 as the field counts them; the input model's
// key, the core's text input and the field reset come in as functions.
// Threading: GUI thread only.
#pragma once

#include <functional>
#include <string>

namespace veltrano::ui {

class SoftKeyboardInput {
 public:
  struct Out {
    std::function<void(const std::string& keyName)> inputKey;  // InputModel.inputKey
    std::function<void(const std::u16string& text)> inputString;  // session_input_string
    // The field's text is set back to the initial text and it reopens.
    std::function<void(const std::u16string& text)> resetField;
    // The input model's soft-keyboard flag, when bound (its owner outlives
    // this); unbound, the flag is this object's own.
    bool* flag = nullptr;
  };
  explicit SoftKeyboardInput(Out out);

  static const std::u16string& initialText();
  // The soft-keyboard input flag: nothing reaches the peer while it is off.
  bool enabled() const { return out_.flag ? *out_.flag : enabled_; }
  void setEnabled(bool on) { (out_.flag ? *out_.flag : enabled_) = on; }
  const std::u16string& lastValue() const { return last_; }

  void handleSoftKeyboardInput(const std::u16string& content);
  void inputChar(char16_t c);
  // Opens the keyboard again: input on, field back to the initial text.
  void openKeyboard();

 private:
  Out out_;
  std::u16string last_;
  bool enabled_ = true;
};

}  // namespace veltrano::ui
