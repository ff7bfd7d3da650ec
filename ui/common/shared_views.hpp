// Small views several screens share: the unread-count badge (alone or on an
// icon's top-right corner), the platform icon and the error banner.
// Threading: GUI thread only.
#pragma once

#include <QLabel>
#include <QString>
#include <QWidget>
#include <functional>

#include "ui/models/peer_states.hpp"

namespace veltrano::ui {

class UiEngine;

// A red circle with the count in white; hidden, taking no space, below 1 (no
// count counts as 0). It follows the count.
QLabel* unreadMessageCountBuilder(Reactive<int>* count, int size = 16, int fontSize = 10, QWidget* parent = nullptr);
// The icon with a badge of size 12 (font 8) pinned to its top-right corner.
QWidget* unreadTopRightBuilder(Reactive<int>* count, QWidget* icon, QWidget* parent = nullptr);
// The platform's white picture at size × size (its "asset" property names it
// "assets/<mac|linux|android|win>.svg"); an empty platform an empty box.
QString platformImageAsset(const QString& platform);
QLabel* getPlatformImage(const QString& platform, int size = 50, QWidget* parent = nullptr);
// Shown only while not loading and the error is not empty; the error is
// outside text, shown as written and capped.
QWidget* buildErrorBanner(UiEngine& engine, std::function<void()> onClose, Reactive<QString>& error,
                          Reactive<bool>& loading, QWidget* parent = nullptr);

}  // namespace veltrano::ui
