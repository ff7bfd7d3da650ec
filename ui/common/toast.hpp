// Small shared views. A short message over a window's content for 3 s: a rounded box in the
// theme's toast colours, centred at 0.8 of the way from the centre to the
// bottom; clicks pass through it, and quick toasts overlap.
// Threading: GUI thread only.
#pragma once

#include <QLabel>
#include <QString>

namespace veltrano::ui {

class UiEngine;

inline constexpr int kToastMs = 3000;

// Dropped silently without a host; the label lives until its time is up.
QLabel* showToast(UiEngine& engine, QWidget* host, const QString& text);
// The same on red, with the property "error" set.
QLabel* showErrorToast(UiEngine& engine, QWidget* host, const QString& text);
// Takes down every toast shown in `window` or below it.
void closeToasts(QWidget* window);

// The home page's "Security Alert" while the password is the preset one; the
// build removes it only with "remove-preset-password-warning" "Y" (an unset
// option keeps the alert).
QWidget* buildPresetPasswordWarning(UiEngine& engine, QWidget* parent = nullptr);

}  // namespace veltrano::ui
