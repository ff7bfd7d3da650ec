#include "ui/models/input/wayland_keyboard_dialog.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDebug>
#include <QMimeData>
#include <QPointer>
#include <QVBoxLayout>

#include "ui/common/dialog_manager.hpp"
#include "ui/common/instance_store.hpp"
#include "ui/common/msgbox.hpp"
#include "ui/common/options.hpp"
#include "ui/common/toast.hpp"
#include "ui/models/ffi.hpp"
#include "ui/models/ffi_model.hpp"
#include "ui/models/input/input_model.hpp"

namespace veltrano::ui {
namespace {

constexpr const char* kSuppressionTag = "wayland_keyboard_prompt_suppressed";
constexpr const char* kIssueUrl = "https://github.com/veltrano/veltrano/wiki/Wayland-keyboard-input";

WaylandConsentEnv envFor(FfiModel& model, QWidget* toastHost) {
  UiEngine* e = &model.engine();
  const QString peer = model.parent().id();
  FFI* ffi = &model.parent();
  QPointer<QWidget> host(toastHost);
  WaylandConsentEnv env;
  env.remembered = [e, peer] {
    return option2bool(kWaylandKeyboardOption,
                       e->core().main_get_peer_option_sync(peer, kWaylandKeyboardOption));
  };
  env.store = [e, peer](bool value, std::function<void(bool)> done) {
    const QString v = bool2option(*e, kWaylandKeyboardOption, value);
    QPointer<UiEngine> ep(e);
    // A failed call answers as a unit does: the stored value read back tells.
    e->core().main_set_peer_option(peer, kWaylandKeyboardOption, v, [ep, peer, v, done] {
      if (!ep) return;
      done(ep->core().main_get_peer_option_sync(peer, kWaylandKeyboardOption) == v);
    });
  };
  env.setSoftKeyboardInput = [ffi](bool on) {
    if (ffi->input != nullptr) ffi->input->softKeyboardInput = on;
  };
  env.toast = [e, host](const std::string& text) {
    if (host) showToast(*e, host, translate(*e, QString::fromStdString(text)));
  };
  env.log = [](const std::string& line) { qWarning().noquote() << QString::fromStdString(line); };
  return env;
}

ConsentContinuation typeClipboard(FfiModel& model) {
  UiEngine* e = &model.engine();
  const QByteArray sid = model.parent().sessionIdBytes();
  return [e, sid](std::function<void(std::optional<std::string>)> done) {
    const QMimeData* data = QApplication::clipboard()->mimeData();
    if (data != nullptr && data->hasText()) e->core().session_input_string(sid, data->text());
    done(std::nullopt);
  };
}

}  // namespace

WaylandPromptSuppression& waylandPromptSuppression(UiEngine& engine) {
  auto* s = findInstance<WaylandPromptSuppression>(engine, kSuppressionTag);
  if (s == nullptr) {
    auto made = std::make_shared<WaylandPromptSuppression>();
    s = made.get();
    putInstance(engine, kSuppressionTag, made);
  }
  return *s;
}

QString waylandKeyboardDialogTag(const QString& sessionId) { return sessionId + "-wayland-keyboard"; }

void sendClipboardKeystrokes(FfiModel& model, QWidget* toastHost) {
  const bool linuxWayland = model.pi.platform == QLatin1String("Linux") && model.pi.isWayland();
  const QString sid = model.sessionId();
  auto state = sendClipboardKeystrokesGuarded(envFor(model, toastHost), waylandPromptSuppression(model.engine()),
                                              sid.toStdString(), linuxWayland, typeClipboard(model));
  if (state) showWaylandKeyboardInputWarningDialog(model.engine(), model.dialogs(), sid, state);
}

void resetWaylandKeyboardChoice(FfiModel& model, QWidget* toastHost) {
  resetWaylandKeyboardConsent(envFor(model, toastHost), waylandPromptSuppression(model.engine()),
                              model.sessionId().toStdString());
}

void showWaylandKeyboardInputWarningDialog(UiEngine& engine, OverlayDialogManager& dialogs, const QString& sessionId,
                                           std::shared_ptr<WaylandConsentDialog> state) {
  UiEngine* e = &engine;
  ShowOptions options = withTag(waylandKeyboardDialogTag(sessionId));
  options.clickMaskDismiss = false;
  options.onDone = [state](const DialogResult&) { state->markClosed(); };
  auto built = dialogs.show(
      [e, state](Dialog& d) -> QWidget* {
        state->rebuild = [&d] { d.rebuild(); };
        state->close = [&d] { d.close(); };
        const bool busy = state->busy();
        auto* content = new QWidget();
        auto* col = new QVBoxLayout(content);
        col->setContentsMargins(0, 0, 0, 0);
        col->addWidget(msgboxContent(*e, QString(), "wayland-keyboard-input-disabled-tip",
                                     "wayland-keyboard-input-consent-tip"));
        col->addSpacing(6);
        auto* why = new QPushButton(translate(*e, "Why this happens"), content);
        why->setObjectName("Why this happens");
        why->setFlat(true);
        why->setStyleSheet("QPushButton { text-decoration: underline; color: palette(link); padding: 0; border: none; }");
        why->setEnabled(!busy);
        QObject::connect(why, &QPushButton::clicked, why, [e] {
          // The dialog stays open either way.
          if (!launchUrl(*e, kIssueUrl)) qWarning() << "Failed to open Wayland keyboard issue URL";
        });
        col->addWidget(why, 0, Qt::AlignLeft);
        auto* remember = new QCheckBox(translate(*e, "remember-wayland-keyboard-choice-tip"), content);
        remember->setObjectName("remember");
        remember->setChecked(state->remember());
        remember->setEnabled(!busy);
        QObject::connect(remember, &QCheckBox::toggled, remember, [state](bool on) { state->setRemember(on); });
        col->addWidget(remember);
        CustomAlertDialogSpec spec;
        spec.content = content;
        DialogButtonOptions outline;
        outline.isOutline = true;
        spec.actions = {dialogButton(*e, "Cancel", busy ? std::function<void()>() : [state] { state->cancel(); }, outline),
                        dialogButton(*e, "OK", busy ? std::function<void()>() : [state] { state->ok(); })};
        if (!busy) {
          spec.onSubmit = [state] { state->ok(); };
          spec.onCancel = [state] { state->cancel(); };
        }
        return new CustomAlertDialog(std::move(spec));
      },
      options);
  if (!built.ok()) qWarning().noquote() << QString::fromStdString(built.error());
}

}  // namespace veltrano::ui
