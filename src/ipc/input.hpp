// The JSON form of the input layer's keys and mouse buttons (vorix), as IPC carries them.
//
// A named key travels as its name ("Alt"), the layout key as {"Layout":"a"}
// (exactly one character), a raw key code as {"Raw":36}; a mouse button as its
// name. Plain values; any thread.
#pragma once

#include "ipc/codec.hpp"
#include "vorix/keys/input_key.hpp"

namespace marivolte::ipc {

using vorix::InputKey;
using vorix::InputMouseButton;
using vorix::kInputKeyNames;
using vorix::kInputMouseButtonNames;
using vorix::kNamedKeyCount;
using vorix::kNamedKeyNames;
using vorix::NamedKey;

template <>
struct Codec<InputKey> {
  static void write(JsonWriter& w, const InputKey& v);
  static DecodeStatus read(ValueSource& s, InputKey& v);
};

template <>
struct Codec<InputMouseButton> {
  static void write(JsonWriter& w, InputMouseButton v);
  static DecodeStatus read(ValueSource& s, InputMouseButton& v);
};

}  // namespace marivolte::ipc
