// Where the native relative mouse's deltas go: the session model that holds
// the native lock sets the sink, so the platform side needs no model.
// Threading: GUI thread only.
#pragma once

namespace veltrano::ui {

using NativeMouseDeltaSink = void (*)(int dx, int dy);

// Unset until a model first takes the lock; a delta before that has no holder.
inline NativeMouseDeltaSink& nativeMouseDeltaSink() {
  static NativeMouseDeltaSink sink = nullptr;
  return sink;
}

}  // namespace veltrano::ui
