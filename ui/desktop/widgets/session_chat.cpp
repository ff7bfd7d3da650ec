#include "ui/desktop/widgets/session_chat.hpp"

#include <QDebug>
#include <QWidget>

#include "ui/common/ui_engine.hpp"
#include "ui/common/window_utils.hpp"
#include "ui/desktop/widgets/chat_page.hpp"
#include "ui/models/desktop_tab_controller.hpp"
#include "ui/models/ffi.hpp"
#include "ui/models/ffi_model.hpp"
#include "ui/models/peer_states.hpp"
#include "ui/common/state_global.hpp"

namespace veltrano::ui {

SessionChat::SessionChat(UiEngine& engine, FFI& ffi, FfiModel& model, BlockableOverlay& overlay)
    : QObject(&overlay),
      engine_(engine),
      ffi_(ffi),
      ffiModel_(model),
      overlay_(overlay),
      chat_([calls = model.calls()](const MessageKey&, const QString& text) { calls.sendChat(text); }, *engine.clock),
      position_(engine, "draggablePositionChat") {
  position_.load();
  ffi_.chat = &chat_;
}

// It goes with the overlay, which may be half gone: only the window is deleted.
SessionChat::~SessionChat() { delete window_.data(); }

void SessionChat::toggle(std::optional<QPointF> at) {
  if (shown()) {
    hide();
  } else {
    show(at);
  }
}

void SessionChat::show(std::optional<QPointF> at) {
  if (shown()) return;
  // The conversation with this session's peer is the one shown.
  chat_.changeCurrentKey({ffi_.id(), kClientModeConnId}, ffiModel_.pi.username);
  auto* page = new ChatPage(engine_, chat_);
  if (at) position_.update(*at);
  window_ = new DraggableChatWindow(engine_, overlay_, position_, kChatInitPos, page, [this] { hide(); });
  // Opened from the toolbar's menu: its title goes below the toolbar, which
  // stays above every floating window and would hide it.
  const QRect bar = overlay_.topViewArea();
  if (bar.isValid() && window_->geometry().intersects(bar)) {
    position_.update(QPointF(window_->x(), bar.bottom() + 1 + kChatBelowToolbarGap));
    window_->refit();
  }
  page->input()->setFocus();
}

void SessionChat::hide() {
  if (!shown()) return;
  overlay_.setMiddleBlocked(false);
  overlay_.onMiddleBlocked = {};
  delete window_.data();
}

void SessionChat::onEvent(const QString& name, const QJsonObject& event) {
  if (name == QLatin1String("chat_client_mode")) receive(event.value("text").toString());
}

void SessionChat::receive(const QString& text) {
  if (text.isEmpty()) return;
  const QString peer = ffi_.id();
  show();
  chat_.receive({peer, kClientModeConnId}, ffiModel_.pi.username, text);
  DesktopTabController* tabs = anyTabController(engine_);
  if (tabs == nullptr) return;
  const int i = tabs->indexOf(peer);
  const bool elsewhere = i >= 0 && i != tabs->selected();
  if (engine_.stateGlobal().isMinimized) {
    windowOnTop(engine_, engine_.currentWindowId);  // this session window, not the home window
    if (elsewhere) tabs->jumpTo(i);
  } else if (elsewhere) {
    if (auto unread = UnreadChatCountState::find(engine_, peer); unread.ok())
      unread.value()->set(unread.value()->value() + 1);
  }
}

}  // namespace veltrano::ui
