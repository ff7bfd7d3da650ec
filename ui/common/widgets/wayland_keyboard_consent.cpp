#include "ui/common/widgets/wayland_keyboard_consent.hpp"

#include <utility>

namespace veltrano::ui {

bool shouldShowWaylandKeyboardPrompt(bool allowed, const std::string& sessionId, bool linuxWayland,
                                     const WaylandPromptSuppression& suppression) {
  if (!linuxWayland || allowed) return false;
  return !suppression.isSuppressed(sessionId);
}

WaylandConsentDialog::WaylandConsentDialog(WaylandConsentEnv env, WaylandPromptSuppression& suppression,
                                           std::string sessionId, ConsentContinuation continuation)
    : env_(std::move(env)), suppression_(suppression), sessionId_(std::move(sessionId)),
      continuation_(std::move(continuation)) {}

void WaylandConsentDialog::refresh() {
  if (closed_ || !rebuild) return;  // a late change after the close is dropped
  rebuild();
}

void WaylandConsentDialog::setRemember(bool on) {
  if (busy_) return;
  remember_ = on;
  refresh();
}

void WaylandConsentDialog::closeStep() {
  if (closed_) return;
  closed_ = true;
  if (close) close();
}

void WaylandConsentDialog::cancel() {
  if (busy_) return;
  closeStep();
}

void WaylandConsentDialog::ok() {
  if (busy_ || closed_) return;
  busy_ = true;
  refresh();
  auto self = shared_from_this();
  continuation_([self](std::optional<std::string> error) {
    if (error) {
      if (self->env_.log) self->env_.log("Failed to enable Wayland keyboard input consent: " + *error);
      self->busy_ = false;
      self->refresh();
      return;
    }
    self->env_.setSoftKeyboardInput(true);
    auto finish = [self](bool storeFailed) {
      self->suppression_.suppress(self->sessionId_);
      self->closeStep();
      if (storeFailed && self->env_.toast) self->env_.toast("Failed");
    };
    if (!self->remember_) {
      finish(false);
      return;
    }
    self->env_.store(true, [self, finish](bool stored) {
      if (!stored && self->env_.log) self->env_.log("Failed to persist Wayland keyboard input consent: store failed");
      finish(!stored);
    });
  });
}

std::shared_ptr<WaylandConsentDialog> sendClipboardKeystrokesGuarded(const WaylandConsentEnv& env,
                                                                     WaylandPromptSuppression& suppression,
                                                                     const std::string& sessionId,
                                                                     bool linuxWayland,
                                                                     const ConsentContinuation& continuation) {
  const bool allowed = env.remembered();
  if (!shouldShowWaylandKeyboardPrompt(allowed, sessionId, linuxWayland, suppression)) {
    continuation([](std::optional<std::string>) {});
    return nullptr;
  }
  env.setSoftKeyboardInput(false);
  return std::make_shared<WaylandConsentDialog>(env, suppression, sessionId, continuation);
}

void resetWaylandKeyboardConsent(const WaylandConsentEnv& env, WaylandPromptSuppression& suppression,
                                 const std::string& sessionId) {
  WaylandConsentEnv e = env;
  std::string sid = sessionId;
  env.store(false, [e, &suppression, sid](bool stored) {
    if (!stored && e.log) e.log("Failed to clear persisted Wayland keyboard permission: store failed");
    suppression.clear(sid);
    e.setSoftKeyboardInput(false);
    if (e.toast) e.toast(stored ? "Successful" : "Failed");
  });
}

}  // namespace veltrano::ui
