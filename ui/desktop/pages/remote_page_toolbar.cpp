#include "ui/desktop/pages/remote_page_toolbar.hpp"

#include <QPointer>

#include "ui/common/audit_dialogs.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/common/window_utils.hpp"
#include "ui/desktop/pages/remote_page.hpp"
#include "ui/desktop/widgets/remote/remote_image_view.hpp"
#include "ui/desktop/widgets/remote_toolbar/remote_toolbar.hpp"
#include "ui/desktop/pages/toolbar_session_menus.hpp"
#include "ui/desktop/widgets/session_chat.hpp"
#include "ui/models/ffi.hpp"
#include "ui/models/ffi_model.hpp"
#include "ui/models/input/input_model.hpp"
#include "ui/models/input/shortcut_model.hpp"
#include "ui/models/quality_monitor_model.hpp"
#include "ui/common/state_global.hpp"

namespace veltrano::ui {

RemoteToolbar* installRemoteToolbar(RemotePage& page, ToolbarMenus menus) {
  UiEngine& engine = page.ffiModel().engine();
  RemoteToolbarArgs a;
  a.peerId = page.peerId();
  a.ffi = &page.ffi();
  a.model = &page.ffiModel();
  a.state = &page.toolbar();
  a.dialogs = &page.dialogs();
  a.recording = &page.recording();
  a.own = page.ffiModel().ownHttp;
  a.menus = std::move(menus);
  RemotePage* p = &page;
  a.setImageHoverListener = [p](const QString& key, std::function<void(bool)> fn) {
    p->setImageHoverListener(key, std::move(fn));
  };
  a.removeImageHoverListener = [p](const QString& key) { p->removeImageHoverListener(key); };
  FFI* ffi = &page.ffi();
  a.refreshMousePos = [ffi] {
    if (ffi->input != nullptr) ffi->input->refreshMousePos();
  };
  QPointer<QWidget> surface(page.view().imageSurface());
  a.trackPointer = [ffi, surface](QPoint global) {
    if (ffi->input != nullptr && surface) ffi->input->setLastPointerPos(QPointF(surface->mapFromGlobal(global)));
  };
  UiEngine* e = &engine;
  a.setFullscreen = [e](bool on) { e->stateGlobal().setFullscreen(on); };
  a.fullscreen = [e] { return e->stateGlobal().isFullscreen(); };
  // The session's chat floats over the same overlay as the toolbar.
  QPointer<BlockableOverlay> overlay(page.widget()->findChild<BlockableOverlay*>("remote_overlay"));
  QPointer<SessionChat> chat(overlay ? new SessionChat(engine, page.ffi(), page.ffiModel(), *overlay) : nullptr);
  a.toggleChat = [chat, overlay](std::optional<QPoint> at) {
    if (!chat || !overlay) return;
    chat->toggle(at ? std::optional<QPointF>(QPointF(overlay->mapFromGlobal(*at))) : std::nullopt);
  };
  auto* toolbar = new RemoteToolbar(engine, std::move(a), page.toolbarLayer()->parentWidget());
  QPointer<RemoteToolbar> tb(toolbar);
  if (overlay) overlay->setTopView(toolbar);
  // The picture under the toolbar is not painted for each frame.
  QPointer<RemoteImageView> view(&page.view());
  page.view().hiddenAbove = [tb, view] {
    if (!tb || !view) return QRegion();
    return tb->opaqueRegion().translated(tb->mapTo(tb->window(), QPoint()) - view->mapTo(view->window(), QPoint()));
  };
  FfiModel& model = page.ffiModel();
  model.hooks.chat = [prev = model.hooks.chat, tb, chat](const QString& name, const QJsonObject& ev) {
    if (prev) prev(name, ev);
    if (chat) chat->onEvent(name, ev);
    if (!tb) return;
    if (name == QLatin1String("on_voice_call_waiting")) tb->setVoiceCallState(VoiceCallState::waitingForResponse);
    if (name == QLatin1String("on_voice_call_started")) tb->setVoiceCallState(VoiceCallState::connected);
    if (name == QLatin1String("on_voice_call_closed")) tb->setVoiceCallState(VoiceCallState::notStarted);
    if (name == QLatin1String("on_voice_call_incoming")) tb->setVoiceCallState(VoiceCallState::incoming);
  };
  registerPageShortcutActions(page, toolbar, chat);
  return toolbar;
}

void registerPageShortcutActions(RemotePage& page, RemoteToolbar* toolbar, SessionChat* chatWidget) {
  InputModel* input = page.ffi().input;
  if (input == nullptr) return;
  UiEngine* e = &page.ffiModel().engine();
  QPointer<RemotePage> pp(&page);
  QPointer<RemoteToolbar> tb(toolbar);
  QPointer<SessionChat> chat(chatWidget);
  SessionShortcutTargets t;
  t.tabController = page.tabController();
  t.toolbarState = &page.toolbar();
  t.input = input;
  t.toggleRecording = [pp] {
    if (!pp) return;
    const QByteArray sid = pp->ffi().sessionIdBytes();
    FfiModel* m = &pp->ffiModel();
    UiEngine* engine = &m->engine();
    pp->recording().toggle(
        m->pi.isSet,
        [engine, m, sid] { sessionRefreshVideo(*engine, sid, m->pi.currentDisplay, m->pi.displaysCount()); },
        [calls = m->calls()](bool start) { calls.recordScreen(start); });
  };
  t.toggleChat = [chat] {
    if (chat) chat->toggle(std::nullopt);
  };
  t.openDisplay = [pp](int display, bool updateCursor) {
    if (!pp) return;
    const ToolbarSession s = toolbarSessionOf(*pp);
    if (s.model.pi.isSupportMultiUiSession && s.model.calls().displaysAsIndividualWindows()) {
      openMonitorInNewTabOrWindow(s.engine, display, s.peerId, s.model.pi.displaysCount());
      return;
    }
    openMonitorInTheSameTab(s, display, updateCursor);
  };
  t.confirmClose = [pp, e](std::function<void(bool)> done) {
    if (!pp) return;
    const QByteArray sid = pp->ffi().sessionIdBytes();
    showConnEndAuditDialogCloseCanceled({*e, pp->dialogs(), sid, pp->peerId(), pp->ffiModel().ownHttp},
                                        [done](bool cancelled) { done(!cancelled); });
  };
  t.voiceCallActive = [tb] {
    return tb && (tb->voiceCall() == VoiceCallState::connected || tb->voiceCall() == VoiceCallState::waitingForResponse);
  };
  registerSessionShortcutActions(input->shortcuts(), page.ffiModel(), t);
}

}  // namespace veltrano::ui
