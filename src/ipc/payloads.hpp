// Keyboard, mouse, display-control and portable-service payloads of Data.
//
// Each is an adjacently tagged enum of its own, written like Data itself:
// a mouse move travels as {"t":"Mouse","c":{"t":"MoveTo","c":[100,200]}}.
// No process here builds them; every endpoint writes and reads them so that a
// frame carrying one is accepted or refused exactly as the format says.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "ipc/codec.hpp"
#include "ipc/input.hpp"
#include "kmr_common/base/bytes.hpp"

namespace marivolte::ipc {

namespace keyboard {
using Sequence = Newtype<"Sequence", std::string>;
using KeyDown = Newtype<"KeyDown", InputKey>;
using KeyUp = Newtype<"KeyUp", InputKey>;
using KeyClick = Newtype<"KeyClick", InputKey>;
using GetKeyState = Newtype<"GetKeyState", InputKey>;
}  // namespace keyboard
using DataKeyboard =
    std::variant<keyboard::Sequence, keyboard::KeyDown, keyboard::KeyUp, keyboard::KeyClick, keyboard::GetKeyState>;

namespace keyboard_response {
using GetKeyState = Newtype<"GetKeyState", bool>;
}
using DataKeyboardResponse = std::variant<keyboard_response::GetKeyState>;

namespace mouse {
struct MoveTo {
  IPC_STRUCT_ALTERNATIVE(MoveTo, "MoveTo", kTuple);
  int32_t x = 0;
  int32_t y = 0;
  static constexpr auto fields() { return std::tuple{Field{"x", &MoveTo::x}, Field{"y", &MoveTo::y}}; }
};
struct MoveRelative {
  IPC_STRUCT_ALTERNATIVE(MoveRelative, "MoveRelative", kTuple);
  int32_t x = 0;
  int32_t y = 0;
  static constexpr auto fields() {
    return std::tuple{Field{"x", &MoveRelative::x}, Field{"y", &MoveRelative::y}};
  }
};
using Down = Newtype<"Down", InputMouseButton>;
using Up = Newtype<"Up", InputMouseButton>;
using Click = Newtype<"Click", InputMouseButton>;
using ScrollX = Newtype<"ScrollX", int32_t>;
using ScrollY = Newtype<"ScrollY", int32_t>;
using Refresh = Unit<"Refresh">;
}  // namespace mouse
using DataMouse = std::variant<mouse::MoveTo, mouse::MoveRelative, mouse::Down, mouse::Up, mouse::Click,
                               mouse::ScrollX, mouse::ScrollY, mouse::Refresh>;

namespace control {
struct Resolution {
  IPC_STRUCT_ALTERNATIVE(Resolution, "Resolution", kRecord);
  int32_t minx = 0;
  int32_t maxx = 0;
  int32_t miny = 0;
  int32_t maxy = 0;
  static constexpr auto fields() {
    return std::tuple{Field{"minx", &Resolution::minx}, Field{"maxx", &Resolution::maxx},
                      Field{"miny", &Resolution::miny}, Field{"maxy", &Resolution::maxy}};
  }
};
}  // namespace control
using DataControl = std::variant<control::Resolution>;

namespace portable {
using Ping = Unit<"Ping">;
using Pong = Unit<"Pong">;
using AuthToken = Newtype<"AuthToken", std::string>;
using AuthResult = Newtype<"AuthResult", bool>;
using ConnCount = Newtype<"ConnCount", std::optional<uint64_t>>;
// Six values whose meaning belongs to the portable service; only their form is fixed.
struct Mouse {
  IPC_STRUCT_ALTERNATIVE(Mouse, "Mouse", kTuple);
  kmr_common::Bytes event;
  int32_t conn = 0;
  std::string text;
  uint32_t value = 0;
  bool flag_a = false;
  bool flag_b = false;
  static constexpr auto fields() {
    return std::tuple{Field{"event", &Mouse::event}, Field{"conn", &Mouse::conn},
                      Field{"text", &Mouse::text},   Field{"value", &Mouse::value},
                      Field{"flag_a", &Mouse::flag_a}, Field{"flag_b", &Mouse::flag_b}};
  }
};
struct Pointer {
  IPC_STRUCT_ALTERNATIVE(Pointer, "Pointer", kTuple);
  kmr_common::Bytes event;
  int32_t conn = 0;
  static constexpr auto fields() { return std::tuple{Field{"event", &Pointer::event}, Field{"conn", &Pointer::conn}}; }
};
using Key = Newtype<"Key", kmr_common::Bytes>;
using RequestStart = Unit<"RequestStart">;
using WillClose = Unit<"WillClose">;
using CmShowElevation = Newtype<"CmShowElevation", bool>;
}  // namespace portable
using DataPortableService =
    std::variant<portable::Ping, portable::Pong, portable::AuthToken, portable::AuthResult, portable::ConnCount,
                 portable::Mouse, portable::Pointer, portable::Key, portable::RequestStart, portable::WillClose,
                 portable::CmShowElevation>;

template <>
struct Codec<DataKeyboard> {
  static void write(JsonWriter& w, const DataKeyboard& v);
  static DecodeStatus read(ValueSource& s, DataKeyboard& v);
};
template <>
struct Codec<DataKeyboardResponse> {
  static void write(JsonWriter& w, const DataKeyboardResponse& v);
  static DecodeStatus read(ValueSource& s, DataKeyboardResponse& v);
};
template <>
struct Codec<DataMouse> {
  static void write(JsonWriter& w, const DataMouse& v);
  static DecodeStatus read(ValueSource& s, DataMouse& v);
};
template <>
struct Codec<DataControl> {
  static void write(JsonWriter& w, const DataControl& v);
  static DecodeStatus read(ValueSource& s, DataControl& v);
};
template <>
struct Codec<DataPortableService> {
  static void write(JsonWriter& w, const DataPortableService& v);
  static DecodeStatus read(ValueSource& s, DataPortableService& v);
};

}  // namespace marivolte::ipc
