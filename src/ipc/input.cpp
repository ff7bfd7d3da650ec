#include "ipc/input.hpp"
#include "kmr_common/base/utf8.hpp"

#include <string>

namespace marivolte::ipc {

namespace {

// The one scalar of a valid UTF-8 text of length 1.
char32_t decode_single(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i])); };
  switch (s.size()) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

}  // namespace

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
    auto key = InputKey::layout(decode_single(text));
    if (!key.ok() || !is_valid_utf8(text)) {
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
