#include "ui/models/terminal_clipboard.hpp"

#include <QClipboard>
#include <QDebug>
#include <QGuiApplication>

#include <utility>

namespace veltrano::ui {

QString toText(TerminalClipboardWritePermission p) {
  switch (p) {
    case TerminalClipboardWritePermission::unconfigured: return "TerminalClipboardWritePermission.unconfigured";
    case TerminalClipboardWritePermission::allowed: return "TerminalClipboardWritePermission.allowed";
    case TerminalClipboardWritePermission::denied: break;
  }
  return "TerminalClipboardWritePermission.denied";
}

TerminalClipboardWritePermission terminalClipboardWritePermission(const QString& option, bool canAsk,
                                                                  bool clipboardGranted) {
  if (!clipboardGranted) return TerminalClipboardWritePermission::denied;
  if (option == QLatin1String("Y")) return TerminalClipboardWritePermission::allowed;
  if (option.isEmpty() && canAsk) return TerminalClipboardWritePermission::unconfigured;
  return TerminalClipboardWritePermission::denied;
}

bool canHandleTerminalClipboardWriteRequest(bool canConfigure, const QString& option) {
  return canConfigure || option == QLatin1String("Y");
}

bool writeTerminalClipboardPlatform(const QString& text) {
  QClipboard* c = QGuiApplication::clipboard();
  if (!c) {
    qWarning().noquote() << "[Terminal] Failed to write clipboard: no clipboard";
    return false;
  }
  c->setText(text, QClipboard::Clipboard);
  // The platform reports no failure; reading back tells whether it took.
  if (c->text(QClipboard::Clipboard) != text) {
    qWarning().noquote() << "[Terminal] Failed to write clipboard: the clipboard did not take the text";
    return false;
  }
  return true;
}

bool completeTerminalClipboardWrite(const std::function<bool()>& canWrite, const QString& text,
                                    const std::function<void()>& afterWrite,
                                    const std::function<bool(const QString&)>& writer) {
  if (!canWrite || !canWrite()) return false;
  if (!writer(text)) return false;
  if (afterWrite) afterWrite();
  return true;
}

std::optional<TerminalClipboardNoticeRequest> TerminalClipboardNoticeCoordinator::recordBlocked(
    const std::function<bool(const TerminalClipboardSource&)>& canWrite, const QString& option,
    const TerminalClipboardSource& source, const QString& text) {
  if (!canWrite(source)) return std::nullopt;
  if (option != QLatin1String("Y") && !option.isEmpty()) return std::nullopt;
  if (showing_ && actionInFlight_) return std::nullopt;
  const bool needsConsent = showing_ && current_ ? current_->needsConsent : option.isEmpty();
  current_ = TerminalClipboardNoticeRequest{source, text, needsConsent};
  // Showing before the change is told: the notice's buttons follow it.
  const bool first = !std::exchange(showing_, true);
  emit changed();
  if (!first) return std::nullopt;
  return current_;
}

std::optional<TerminalClipboardNoticeRequest> TerminalClipboardNoticeCoordinator::currentForSource(
    const TerminalClipboardSource& s) const {
  if (current_ && current_->source == s) return current_;
  return std::nullopt;
}

std::optional<TerminalClipboardNoticeRequest> TerminalClipboardNoticeCoordinator::claimCurrentAction() {
  if (!showing_ || actionInFlight_ || !current_) return std::nullopt;
  actionInFlight_ = true;
  emit changed();
  return current_;
}

void TerminalClipboardNoticeCoordinator::releaseAction() {
  if (!actionInFlight_) return;
  actionInFlight_ = false;
  emit changed();
}

bool TerminalClipboardNoticeCoordinator::beginClose() {
  if (!showing_) return false;
  actionInFlight_ = true;
  emit changed();
  return true;
}

void TerminalClipboardNoticeCoordinator::clear() {
  current_.reset();
  showing_ = actionInFlight_ = false;
}

}  // namespace veltrano::ui
