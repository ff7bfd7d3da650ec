#include "ipc/input.hpp"
#include "kmr_common/base/utf8.hpp"

#include <string>

namespace marivolte::ipc {

void Codec<InputKey>::write(JsonWriter& w, const InputKey& v) {
  switch (v.kind()) {
    case InputKey::Kind::kNamed:
      w.string(kNamedKeyNames[static_cast<size_t>(v.named_key())]);
      return;
    case InputKey::Kind::kLayout:
      w.raw("{\"Layout\":");
      w.string(kmr_common::utf8_of(v.layout_char()));
      w.raw('}');
      return;
    case InputKey::Kind::kRaw:
      w.raw("{\"Raw\":");
      w.unsigned_integer(v.raw_code());
      w.raw('}');
      return;
  }
}

DecodeStatus Codec<InputKey>::read(ValueSource& s, InputKey& v) {
  IPC_TRY_ASSIGN(EnumHead head, s.begin_external_enum("enum InputKey"));
  auto idx = find_name(kInputKeyNames, head.name);
  if (!idx) return unknown_variant(s, head.name, kInputKeyNames);
  if (*idx < kNamedKeyCount) {
    if (head.has_value) {
      IPC_TRY(s.read_unit_value(head.name));
      IPC_TRY(s.end_external_enum());
    }
    v = InputKey::named(static_cast<NamedKey>(*idx));
    return {};
  }
  if (!head.has_value) {
    return s.error(IpcDecodeErrorKind::kInvalidType, "unit variant, expected newtype variant " + head.name);
  }
  if (*idx == kNamedKeyCount) {
    std::string text;
    IPC_TRY(Codec<std::string>::read(s, text));
    if (text.empty() || utf8_length(text) != 1) {
      return s.error(IpcDecodeErrorKind::kInvalidValue, "a string of " + std::to_string(utf8_length(text)) +
                                                            " characters, expected a single character");
    }
    size_t end = 0;
    const auto cp = kmr_common::next_scalar(text, end);
    auto key = InputKey::layout(cp.value_or(0));
    if (!cp || end != text.size() || !key.ok()) {
      return s.error(IpcDecodeErrorKind::kInvalidValue, "layout key is not a Unicode scalar value");
    }
    v = key.value();
  } else {
    uint16_t code = 0;
    IPC_TRY(read_integer(s, code));
    v = InputKey::raw(code);
  }
  return s.end_external_enum();
}

void Codec<InputMouseButton>::write(JsonWriter& w, InputMouseButton v) {
  w.string(kInputMouseButtonNames[static_cast<size_t>(v)]);
}

DecodeStatus Codec<InputMouseButton>::read(ValueSource& s, InputMouseButton& v) {
  return read_plain_enum(s, v, "InputMouseButton", kInputMouseButtonNames);
}

}  // namespace marivolte::ipc
