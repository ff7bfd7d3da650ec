// The local keyboard's layout type ("ISO" or "Not ISO") that key mapping
// towards a peer may need, and the rule for which local platform it
// matters. The local side counts as macOS, whose key codes need no layout
// type, so a session never asks for one.
// Threading: GUI thread only.
#pragma once

#include <QString>

namespace veltrano::ui {

class UiEngine;

// The local platform text for which the layout type matters; empty here
// for every peer platform.
QString getLocalPlatformForKBLayoutType(const QString& peerPlatform);
// The layout type last read from the core (empty before the first read).
QString& kbLayoutType(UiEngine& engine);
// At a session's first image: reads the stored type when the local
// platform needs one. Nothing happens (no core call) otherwise.
void showKBLayoutTypeChooserIfNeeded(UiEngine& engine, const QString& peerPlatform);

}  // namespace veltrano::ui
