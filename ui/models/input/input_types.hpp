// The plain input structs the widget edge makes from Qt events, so the input
// models are tested without Qt's event classes.
#pragma once

#include <QPointF>
#include <QSizeF>
#include <QString>
#include <QtGlobal>

namespace veltrano::ui {

enum class KeyEventKind { down, repeat, up };

// usage: USB HID usage with its page (0x700E0 is left Control); 0 when the key has none.
struct KeyInput {
  KeyEventKind kind = KeyEventKind::down;
  quint32 usage = 0;
  QString text;
  qint64 timeMs = 0;
  bool isDown() const { return kind == KeyEventKind::down; }
  bool isUp() const { return kind == KeyEventKind::up; }
};

inline constexpr quint32 kHidPage = 0x70000;
inline constexpr quint32 kHidControlLeft = 0x700E0, kHidShiftLeft = 0x700E1, kHidAltLeft = 0x700E2,
                         kHidMetaLeft = 0x700E3, kHidControlRight = 0x700E4, kHidShiftRight = 0x700E5,
                         kHidAltRight = 0x700E6, kHidMetaRight = 0x700E7;
inline bool isModifierUsage(quint32 usage) { return usage >= kHidControlLeft && usage <= kHidMetaRight; }

enum class PointerKind { mouse, touch, stylus, trackpad };

// pos: in the picture view; local: in the widget that got it; global: on the screen.
struct PointerInput {
  PointerKind kind = PointerKind::mouse;
  int buttons = 0;
  QPointF pos, local, global;
  QPointF delta;       // scroll delta (already in the model's sign) or pan delta
  double scale = 1.0;  // pinch scale of a pan-zoom update
};

// The name the core knows a single mouse button's bit by; empty for none or several.
inline QString mouseButtonName(int buttons) {
  switch (buttons) {
    case 1: return QStringLiteral("left");
    case 2: return QStringLiteral("right");
    case 4: return QStringLiteral("wheel");
    case 8: return QStringLiteral("back");
    case 16: return QStringLiteral("forward");
    default: return {};
  }
}

}  // namespace veltrano::ui
