// Owners of xkbcommon objects: a context, a keymap and a state.
#pragma once

#include <xkbcommon/xkbcommon.h>

#include <memory>

namespace platform::x11 {

struct KeymapDeleter {
  void operator()(xkb_keymap* k) const { xkb_keymap_unref(k); }
};
struct StateDeleter {
  void operator()(xkb_state* s) const { xkb_state_unref(s); }
};
struct ContextDeleter {
  void operator()(xkb_context* c) const { xkb_context_unref(c); }
};
using XkbContextPtr = std::unique_ptr<xkb_context, ContextDeleter>;
using XkbKeymapPtr = std::unique_ptr<xkb_keymap, KeymapDeleter>;
using XkbStatePtr = std::unique_ptr<xkb_state, StateDeleter>;

}  // namespace platform::x11
