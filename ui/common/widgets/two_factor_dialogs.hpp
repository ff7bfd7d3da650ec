// The Security tab's two-factor setup (the secret as a QR code and text, the
// first code checked by the core), the chat-bot registration, the trusted
// devices' list with renewal and deletion, the trust duration drop-down, and
// the plain OK/Cancel question they share with the settings window.
// Threading: GUI thread only.
#pragma once

#include <QByteArray>
#include <QComboBox>
#include <QImage>
#include <QString>
#include <QWidget>

#include <functional>
#include <vector>

#include "ui/common/result.hpp"

namespace veltrano::ui {

class UiEngine;
class OverlayDialogManager;

// A QR code of a text, drawn over its whole area with its own 4-module white
// margin inside. An unencodable text draws a blank area.
class QrCodeView : public QWidget {
  Q_OBJECT
 public:
  explicit QrCodeView(const QString& text, int side = 160, QWidget* parent = nullptr);
  bool encoded() const { return !modules_.isNull(); }

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  QImage modules_;  // one pixel per module, without margin
};

struct TrustedDevice {
  QByteArray recordId;
  qint64 time = 0;
  qint64 expiresAt = 0;  // ms since the epoch; 0: never expires
  QString id, name, platform;

  static Result<TrustedDevice> fromJson(const QVariantMap& map);
  // The core's list text, newest first.
  static Result<std::vector<TrustedDevice>> parseList(const QString& text);
  // "Forever" (translated by the caller), "0" once expired, else whole days.
  QString daysRemaining(qint64 nowMs) const;
};

// The trusted-device list's longest answer read (the core keeps a few hundred).
inline constexpr qsizetype kMaxTrustedDevicesText = 4 << 20;
inline constexpr int kMaxTrustedDevices = 1000;

void change2fa(UiEngine& engine, OverlayDialogManager& dialogs, std::function<void()> callback);
void changeBot(UiEngine& engine, OverlayDialogManager& dialogs, std::function<void()> callback);
void manageTrustedDeviceDialog(UiEngine& engine, OverlayDialogManager& dialogs);
// The "trusted-device-expiration-days" drop-down.
QWidget* trustedDeviceExpiration(UiEngine& engine, bool enabled, std::function<void()> onChanged,
                                 bool showLabel = true);
void commonConfirmDialog(UiEngine& engine, OverlayDialogManager& dialogs, const QString& content,
                         std::function<void()> onSubmit);

}  // namespace veltrano::ui
