// Consent before typing the clipboard into a Linux peer on Wayland, whose
// keyboard input the peer may refuse or garble: asked once per session, or
// remembered for the peer ("allow-wayland-keyboard"). No Qt: the core, the
// toast and the soft-keyboard flag come in as functions, so the rules are
// tested alone; the dialog's widgets only call ok() and cancel().
// Threading: GUI thread only; the continuation and the store answer later.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace veltrano::ui {

inline constexpr const char* kWaylandKeyboardOption = "allow-wayland-keyboard";

// Sessions (by id text) not to ask again; one set per UI instance.
class WaylandPromptSuppression {
 public:
  bool isSuppressed(const std::string& sessionId) const { return ids_.count(sessionId) != 0; }
  void suppress(const std::string& sessionId) { ids_.insert(sessionId); }
  void clear(const std::string& sessionId) { ids_.erase(sessionId); }

 private:
  std::set<std::string> ids_;
};

bool shouldShowWaylandKeyboardPrompt(bool allowed, const std::string& sessionId, bool linuxWayland,
                                     const WaylandPromptSuppression& suppression);

struct WaylandConsentEnv {
  // The remembered consent of the peer.
  std::function<bool()> remembered;
  // Stores the peer's consent; `done` gets whether it was stored.
  std::function<void(bool value, std::function<void(bool ok)> done)> store;
  std::function<void(bool on)> setSoftKeyboardInput;
  std::function<void(const std::string& text)> toast;
  std::function<void(const std::string& line)> log;
};

// The typing to run on consent; `done` gets an error text when it failed.
using ConsentContinuation = std::function<void(std::function<void(std::optional<std::string> error)> done)>;

// The state of one open consent dialog.
class WaylandConsentDialog : public std::enable_shared_from_this<WaylandConsentDialog> {
 public:
  WaylandConsentDialog(WaylandConsentEnv env, WaylandPromptSuppression& suppression, std::string sessionId,
                       ConsentContinuation continuation);
  bool remember() const { return remember_; }
  bool busy() const { return busy_; }
  bool closed() const { return closed_; }
  void setRemember(bool on);
  void ok();
  void cancel();
  // The dialog went by any route (also its disposal).
  void markClosed() { closed_ = true; }

  // Redraw the dialog; close it.
  std::function<void()> rebuild, close;

 private:
  void refresh();
  void closeStep();
  WaylandConsentEnv env_;
  WaylandPromptSuppression& suppression_;
  std::string sessionId_;
  ConsentContinuation continuation_;
  bool remember_ = false, busy_ = false, closed_ = false;
};

// "Send clipboard keystrokes": runs the typing at once, or returns the dialog
// state to show (the soft-keyboard input is off while it is open).
std::shared_ptr<WaylandConsentDialog> sendClipboardKeystrokesGuarded(const WaylandConsentEnv& env,
                                                                     WaylandPromptSuppression& suppression,
                                                                     const std::string& sessionId,
                                                                     bool linuxWayland,
                                                                     const ConsentContinuation& continuation);

// The reset entry: stores false, asks again in this session, and toasts.
void resetWaylandKeyboardConsent(const WaylandConsentEnv& env, WaylandPromptSuppression& suppression,
                                 const std::string& sessionId);

}  // namespace veltrano::ui
