#include "ui/desktop/pages/toolbar_session_menus.hpp"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QToolButton>
#include <cmath>
#include <memory>

#include "ui/desktop/widgets/account_login_dialogs.hpp"
#include "ui/common/audit_dialogs.hpp"
#include "ui/common/host_window.hpp"
#include "ui/common/options.hpp"
#include "ui/common/widgets/session_setting_dialogs.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/common/window_utils.hpp"
#include "ui/desktop/pages/remote_page.hpp"
#include "ui/models/canvas_model.hpp"
#include "ui/desktop/widgets/remote/remote_image_view.hpp"
#include "ui/desktop/widgets/remote_toolbar/remote_toolbar.hpp"
#include "ui/desktop/widgets/remote_toolbar/toolbar_buttons.hpp"
#include "ui/desktop/widgets/remote_toolbar/toolbar_display_items.hpp"
#include "ui/desktop/pages/toolbar_monitor_menu.hpp"
#include "ui/desktop/widgets/remote_toolbar/screen_adjustor.hpp"
#include "ui/desktop/widgets/remote_toolbar/toolbar_resolutions.hpp"
#include "ui/models/ffi.hpp"
#include "ui/models/ffi_model.hpp"
#include "ui/models/input/input_model.hpp"
#include "ui/models/input/shortcut_actions.hpp"
#include "ui/models/input/shortcut_model.hpp"
#include "ui/models/peer_states.hpp"
#include "ui/models/quality_monitor_model.hpp"
#include "ui/models/session_calls.hpp"
#include "ui/models/settings_model.hpp"
#include "ui/common/state_global.hpp"

namespace veltrano::ui {
namespace {

// At most this many input-source pairs are drawn from the core's list.
constexpr int kMaxInputSources = 8;
constexpr int kSubEntryIndent = 26;  // "Show my cursor" and "Trackpad speed" sit under the entry above them

MenuEntry divider() {
  MenuEntry e;
  e.kind = MenuEntry::Kind::divider;
  return e;
}
MenuEntry subMenu(const QString& text) {
  MenuEntry e;
  e.kind = MenuEntry::Kind::subMenu;
  e.text = text;
  return e;
}

std::vector<MenuEntry> controlEntries(const ToolbarSession& s, const std::function<void()>& dismiss) {
  std::vector<MenuEntry> out;
  for (const TTextMenu& t : toolbarControls(s)) {
    if (t.divider) {
      out.push_back(divider());
      continue;
    }
    MenuEntry b = menuButton(t.text, t.onPressed, dismiss);
    if (t.trailing) {
      b.trailing = QStringLiteral("\u270E");  // stands in for the edit icon
      b.trailingScale = 0.8;
      b.trailingAction = t.trailing;
    } else if (!t.actionId.isEmpty()) {
      if (auto text = toolbarShortcutText(s, t.actionId)) b.trailing = *text;
    }
    out.push_back(std::move(b));
  }
  return out;
}

void addToggles(std::vector<MenuEntry>& out, const std::vector<TToggleMenu>& toggles, const std::function<void()>& dismiss) {
  for (const TToggleMenu& t : toggles) {
    std::function<void(bool)> change;
    if (t.onChanged) change = [f = t.onChanged](bool v) { f(v); };
    out.push_back(ckbMenuButton(t.text, t.value, change, dismiss));
  }
}

void addRadios(std::vector<MenuEntry>& out, const std::vector<TRadioMenu>& items, const std::function<void()>& dismiss,
               const std::function<bool(const TRadioMenu&)>& closes = {}) {
  for (const TRadioMenu& r : items) {
    std::function<void()> chosen;
    if (r.onChanged) chosen = [f = r.onChanged, v = r.value] { f(v); };
    out.push_back(rdoMenuButton(r.text, r.value == r.groupValue, chosen, !closes || closes(r), dismiss));
  }
}

// What the keyboard menu reads from the core before it opens.
struct KeyboardMenuData {
  QString mode = QStringLiteral("legacy");
};

std::vector<MenuEntry> keyboardEntries(const ToolbarSession& s, const KeyboardMenuData& d,
                                       const std::function<void()>& dismiss) {
  UiEngine& e = s.engine;
  FfiModel& m = s.model;
  const SessionCalls calls = m.calls();
  const QByteArray sid = s.ffi.sessionIdBytes();
  const bool viewOnly = m.viewOnly;
  QPointer<FfiModel> mp(&m);
  QPointer<InputModel> in(s.input);
  std::vector<MenuEntry> out;
  auto supported = [calls](const QString& mode) {
    return calls.isKeyboardModeSupported(mode);
  };
  // Keyboard modes.
  std::optional<QString> preferred;
  if (e.stateGlobal().getInputSource() == QLatin1String("Input source 2")) {
    if (supported("map")) preferred = "map";
    else if (supported("legacy")) preferred = "legacy";
  }
  const std::pair<const char*, const char*> modes[] = {
      {"legacy", "Legacy mode"}, {"map", "Map mode"}, {"translate", "Translate mode"}};
  for (const auto& [key, label] : modes) {
    const QString k = QString::fromLatin1(key);
    if (preferred && *preferred != k) continue;
    if (!supported(k)) continue;
    if (m.pi.isWayland() && k != "map") continue;
    QString text = translate(e, QString::fromLatin1(label));
    if (k == "translate") text += " beta";
    std::function<void()> choose;
    if (!viewOnly)
      choose = [calls, k, in] {
        calls.setKeyboardMode(k, [in] {
          if (in) in->updateKeyboardMode();
        });
      };
    out.push_back(rdoMenuButton(text, d.mode == k, choose, true, dismiss));
  }
  // Input sources: [[value, label key], ...].
  const QString sourcesText = SettingsModel(e).inputSources();
  if (!sourcesText.isEmpty()) {
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(sourcesText.toUtf8(), &err);
    if (err.error != QJsonParseError::NoError || !doc.isArray()) {
      qWarning().noquote() << "Failed to decode " + sourcesText + ", " + err.errorString();
    } else if (doc.array().size() > 1) {
      out.push_back(divider());
      const QString current = e.stateGlobal().getInputSource();
      UiEngine* ep = &e;
      const QByteArray sessionId = sid;
      int n = 0;
      for (const QJsonValue& pair : doc.array()) {
        if (++n > kMaxInputSources) break;
        const QString value = pair.toArray().at(0).toString(), label = pair.toArray().at(1).toString();
        if (value.isEmpty()) continue;
        std::function<void()> choose;
        if (!viewOnly)
          choose = [ep, mp, in, sessionId, value] {
            // Each step reads what the one before it changed.
            ep->stateGlobal().setInputSource(sessionId, value, [mp, in] {
              if (mp && mp->hooks.enterOrLeave) mp->hooks.enterOrLeave(false);
              if (mp) mp->checkDesktopKeyboardMode();
              if (in) in->updateKeyboardMode();
            });
          };
        out.push_back(rdoMenuButton(translate(e, label), current == value, choose, true, dismiss));
      }
    }
  }
  out.push_back(divider());
  // View mode.
  const QString peer = s.peerId;
  std::function<void(bool)> viewMode;
  if (versionCmp(e, m.pi.version, "1.2.0") >= 0 && m.keyboard())
    viewMode = [calls, mp, peer](bool on) {
      calls.toggleOption("view-only", [calls, mp, peer, on] {
        calls.getToggleOption("view-only", [calls, mp, peer, on](std::optional<bool> v) {
          if (!mp) return;
          mp->setViewOnly(peer, !v ? on : v.value_or(false));
          calls.getToggleOption("show-my-cursor", [mp, on](std::optional<bool> c) {
            if (mp) mp->setShowMyCursor(!c ? on : c.value_or(false));
          });
        });
      });
    };
  out.push_back(ckbMenuButton(translate(e, "View Mode"), m.viewOnly, viewMode, dismiss));
  // Show my cursor.
  const QString platform = m.pi.platform;
  if (platform == "Windows" || platform == "Mac OS" || platform == "Linux") {
    auto showMyCursor = [calls, mp, peer](bool on) {
      calls.toggleOption("show-my-cursor", [calls, mp, peer, on] {
        calls.getToggleOption("show-my-cursor", [calls, mp, peer, on](std::optional<bool> v) {
          if (!mp) return;
          const bool value = !v ? on : v.value_or(false);
          mp->setShowMyCursor(value);
          if (!value || mp->viewOnly) return;
          calls.toggleOption("view-only", [calls, mp, peer, value] {
            calls.getToggleOption("view-only", [mp, peer, value](std::optional<bool> w) {
              if (mp) mp->setViewOnly(peer, !w ? value : w.value_or(false));
            });
          });
        });
      });
    };
    out.push_back(ckbMenuButton(translate(e, "Show my cursor"), m.showMyCursor, showMyCursor, dismiss));
    out.back().indent = kSubEntryIndent;
  }
  out.push_back(divider());
  const auto toggles = toolbarKeyboardToggles(s);
  addToggles(out, toggles, dismiss);
  if (!toggles.empty()) out.push_back(divider());
  if (m.keyboard()) {
    std::function<void()> speed;
    if (!viewOnly)
      speed = [&e, mp, in, sid] {
        if (!mp) return;
        trackpadSpeedDialog({e, mp->dialogs(), sid}, in ? in->trackpadSpeed() : 100, [in](int) {
          if (in) in->updateTrackpadSpeed();
        });
      };
    out.push_back(menuButton(translate(e, "Trackpad speed"), speed, dismiss));
    out.back().indent = kSubEntryIndent;
  }
  if (platform == "Android" && versionCmp(e, m.pi.version, "1.2.7") >= 0 && s.input != nullptr) {
    out.push_back(divider());
    const std::pair<const char*, void (InputModel::*)()> keys[] = {
        {"Back", &InputModel::onMobileBack},           {"Home", &InputModel::onMobileHome},
        {"Apps", &InputModel::onMobileApps},           {"Volume up", &InputModel::onMobileVolumeUp},
        {"Volume down", &InputModel::onMobileVolumeDown}, {"Power", &InputModel::onMobilePower}};
    for (const auto& [label, fn] : keys)
      out.push_back(menuButton(translate(e, QString::fromLatin1(label)), [in, f = fn] {
        if (in) ((*in).*f)();
      }, dismiss));
  }
  return out;
}

// What the display menu reads from the core before it opens.
struct DisplayMenuData {
  std::vector<TRadioMenu> viewStyle, imageQuality, codec;
  std::function<void()> reopen;  // builds the menu again from fresh answers
  std::unique_ptr<ScreenAdjustor> adjustor;
  std::function<void()> refit;  // after a resolution change
  std::function<bool()> cursorEmbedded;  // the peer draws the cursor into the video
  QString scrollStyle;
  int edgeThickness = 100;
  std::function<bool()> imageOverflow;  // the remote image is larger than the view
  std::function<void(const QString&)> setScrollStyle;
  std::function<void(int)> setEdgeThickness;
};

// Shown for the original and custom view styles; its choices only while the image overflows the view.
void addScrollStyle(UiEngine& e, std::vector<MenuEntry>& out, const DisplayMenuData& d, const QString& viewStyle,
                    const std::function<void()>& dismiss) {
  if (viewStyle != "original" && viewStyle != "custom") return;
  const bool enabled = d.imageOverflow && d.imageOverflow();
  const bool closes = d.scrollStyle != "scrolledge";
  const std::pair<const char*, const char*> styles[] = {
      {"ScrollAuto", "scrollauto"}, {"Scrollbar", "scrollbar"}, {"ScrollEdge", "scrolledge"}};
  for (const auto& [label, value] : styles) {
    const QString v = QString::fromLatin1(value);
    std::function<void()> choose;
    if (enabled && d.setScrollStyle) choose = [set = d.setScrollStyle, v] { set(v); };
    out.push_back(rdoMenuButton(translate(e, QString::fromLatin1(label)), d.scrollStyle == v, choose,
                                v != "scrolledge" && closes, dismiss));
  }
  if (d.scrollStyle == "scrolledge") {
    MenuEntry slider;
    slider.kind = MenuEntry::Kind::widget;
    const int thickness = d.edgeThickness;
    auto set = d.setEdgeThickness;
    slider.widget = [thickness, set](QWidget* parent) -> QWidget* {
      return new EdgeThicknessControl(thickness, [set](double v) {
        if (set) set(static_cast<int>(std::lround(v)));
      }, parent);
    };
    out.push_back(std::move(slider));
  }
  out.push_back(divider());
}

ScreenAdjustorHooks adjustorHooks(RemotePage& page, std::shared_ptr<DisplayMenuData> data) {
  UiEngine* e = &page.ffiModel().engine();
  QPointer<RemotePage> pp(&page);
  std::weak_ptr<DisplayMenuData> weak = data;
  auto window = [e]() -> QWidget* { return e->host().window(e->ownWindowId()); };
  ScreenAdjustorHooks h;
  h.windowFrame = [window]() -> std::optional<QRectF> {
    QWidget* w = window();
    if (w == nullptr || !w->isVisible()) return std::nullopt;
    return QRectF(w->frameGeometry());
  };
  h.setWindowFrame = [window](const QRectF& f) {
    QWidget* w = window();
    if (w == nullptr) return false;
    // The frame as read, decoration included: the geometry set is inside it.
    const QRect outer = w->frameGeometry(), inner = w->geometry();
    const QMargins decoration(inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(),
                              outer.bottom() - inner.bottom());
    w->setGeometry(f.toRect().marginsRemoved(decoration));
    return true;
  };
  h.viewSize = [pp] { return pp ? QSizeF(pp->view().size()) : QSizeF(); };
  h.visibleScreenFrame = [window]() -> std::optional<QRectF> {
    QWidget* w = window();
    if (w == nullptr || w->screen() == nullptr) return std::nullopt;
    return QRectF(w->screen()->availableGeometry());
  };
  h.fullscreen = [e] { return e->stateGlobal().isFullscreen(); };
  h.maximized = [e] { return e->stateGlobal().isMaximized(); };
  h.leaveFullscreen = [e] { e->stateGlobal().setFullscreen(false); };
  h.markNotMaximized = [e] { e->stateGlobal().setMaximized(false); };
  h.workArea = [e]() -> std::optional<QSizeF> {
    const QVariantList l = e->host().platformCall("getMacOSWorkAreaSize", {}).toList();
    if (l.size() != 2) return std::nullopt;
    return QSizeF(l[0].toDouble(), l[1].toDouble());
  };
  h.viewStyle = [weak] {
    auto d = weak.lock();
    return d && !d->viewStyle.empty() ? d->viewStyle.front().groupValue : QString();
  };
  h.remoteCount = [e] {
    auto* c = RemoteCountState::find(*e);
    return c != nullptr ? c->value() : 1;
  };
  h.displaySize = [pp] {
    return pp ? QSizeF(pp->canvasModel().getDisplayWidth(), pp->canvasModel().getDisplayHeight()) : QSizeF(1080, 720);
  };
  h.canvasScale = [pp] { return pp ? pp->canvasModel().scale() : 1.0; };
  return h;
}

std::vector<MenuEntry> displayEntries(const ToolbarSession& s, const DisplayMenuData& d,
                                      const std::function<void()>& dismiss) {
  std::vector<MenuEntry> out;
  UiEngine& e = s.engine;
  const QString current = d.viewStyle.empty() ? QString() : d.viewStyle.front().groupValue;
  ScreenAdjustor* adjustor = d.adjustor.get();
  if (adjustor != nullptr && adjustor->isWindowCanBeAdjusted()) {
    out.push_back(menuButton(translate(e, "Adjust Window"), [adjustor] { adjustor->doAdjustWindow(); }, dismiss));
    out.push_back(divider());
  }
  // "Scale custom" chosen from another style keeps the menu open and shows the scale controls.
  std::vector<TRadioMenu> styles = d.viewStyle;
  for (TRadioMenu& r : styles)
    if (r.value == "custom" && current != "custom" && r.onChanged)
      r.onChanged = [f = r.onChanged, reopen = d.reopen](std::optional<QString> v) {
        f(v);
        if (reopen) reopen();
      };
  addRadios(out, styles, dismiss, [current](const TRadioMenu& r) { return r.value != "custom" || current == "custom"; });
  if (current != "custom") out.push_back(divider());
  // The scale controls belong to the view styles: right under them, before
  // the scroll styles, whose section ends with the divider.
  if (current == "custom") {
    MenuEntry scale;
    scale.kind = MenuEntry::Kind::widget;
    scale.widget = [s](QWidget* parent) -> QWidget* { return new CustomScaleMenuControls(s, parent); };
    out.push_back(std::move(scale));
  }
  addScrollStyle(e, out, d, current, dismiss);
  MenuEntry quality = subMenu(translate(e, "Image Quality"));
  addRadios(quality.entries, d.imageQuality, dismiss);
  out.push_back(std::move(quality));
  if (!d.codec.empty()) {
    MenuEntry codec = subMenu(translate(e, "Codec"));
    addRadios(codec.entries, d.codec, dismiss);
    out.push_back(std::move(codec));
  }
  if (s.ffi.connType() == ConnType::defaultConn)
    if (auto resolutions = resolutionsMenu(s, dismiss, d.refit)) out.push_back(std::move(*resolutions));
  if (s.ffi.connType() == ConnType::defaultConn && showVirtualDisplayMenu(s)) {
    MenuEntry virt = subMenu(translate(e, "Virtual display"));
    virt.entries = virtualDisplayMenuChildren(s, dismiss);
    out.push_back(std::move(virt));
  }
  if (s.ffi.connType() == ConnType::defaultConn) {
    const auto cursor = toolbarCursor(s, d.cursorEmbedded && d.cursorEmbedded(), current);
    if (!cursor.empty()) {
      out.push_back(divider());
      addToggles(out, cursor, dismiss);
    }
  }
  out.push_back(divider());
  addToggles(out, toolbarDisplayToggle(s, s.codecInUse ? s.codecInUse() : QString()), dismiss);
  FfiModel& m = s.model;
  auto privacy = PrivacyModeState::find(e, s.peerId);
  const QString state = privacy.ok() ? privacy.value()->value() : QString();
  if (s.ffi.connType() == ConnType::defaultConn && (m.pi.features.privacyMode || !state.isEmpty()) &&
      (m.keyboard() || !state.isEmpty())) {
    const auto items = toolbarPrivacyMode(s, state);
    if (items.size() == 1) {
      addToggles(out, items, dismiss);
    } else if (items.size() > 1) {
      out.push_back(divider());
      MenuEntry sub = subMenu(translate(e, "Privacy mode"));
      addToggles(sub.entries, items, dismiss);
      out.push_back(std::move(sub));
    }
  }
  return out;
}

std::function<void()> dismissOf(RemotePage& page) {
  FFI* ffi = &page.ffi();
  return [ffi] {
    if (ffi->input != nullptr) ffi->input->refreshMousePos();
  };
}

std::function<void(QPoint)> trackerOf(RemotePage& page) {
  FFI* ffi = &page.ffi();
  QPointer<QWidget> surface(page.view().imageSurface());
  return [ffi, surface](QPoint global) {
    if (ffi->input != nullptr && surface) ffi->input->setLastPointerPos(QPointF(surface->mapFromGlobal(global)));
  };
}

}  // namespace

ToolbarSession toolbarSessionOf(RemotePage& page) {
  ToolbarSession s{page.ffiModel().engine(), page.ffi(), page.ffiModel(), page.peerId(), nullptr, nullptr, nullptr, {}, {}, {}, {}, {}};
  s.input = page.ffi().input;
  s.shortcuts = s.input != nullptr ? &s.input->shortcuts() : nullptr;
  s.toastHost = page.widget();
  UiEngine* e = &s.engine;
  QPointer<FfiModel> mp(&s.model);
  s.login = [e, mp](std::function<void(bool)> done) {
    if (mp) loginDialog(*e, mp->dialogs(), windowUserModel(*e), std::move(done));
  };
  const QByteArray sid = page.ffi().sessionIdBytes();
  const QString peer = page.peerId();
  s.openNote = [e, mp, sid, peer] {
    if (mp) showAuditDialog(AuditSession{*e, mp->dialogs(), sid, peer, mp->ownHttp});
  };
  QPointer<QualityMonitorModel> quality(&page.qualityMonitorModel());
  s.codecInUse = [quality] { return quality ? quality->data().codecFormat.value_or(QString()) : QString(); };
  QPointer<RemotePage> self(&page);
  s.requestElevationOffered = [self] { return self && self->elevation().showRequestMenu(); };
  s.checkQualityMonitor = [self] {
    if (self) self->checkShowQualityMonitor();
  };
  return s;
}

std::optional<int> MonitorCycle::next() const {
  if (total <= 1) return std::nullopt;
  const int from = inRange() ? current : -1;
  return (from + 1) % total;
}

int monitorMenuQuarterTurns(ToolbarEdge edge) {
  switch (edge) {
    case ToolbarEdge::right:
      return 3;
    case ToolbarEdge::left:
      return 1;
    default:
      return 0;
  }
}

void openMonitorInTheSameTab(const ToolbarSession& s, int display, bool updateCursorPos) {
  FfiModel& m = s.model;
  m.userSelectedDisplay = display;
  m.cancelPendingMonitorRestore();
  QList<int> list;
  if (display == -1) {
    for (int i = 0; i < m.pi.displaysCount(); ++i) list << i;
  } else {
    list << display;
  }
  // The combined picture of all displays is not shown for the one chosen.
  if (m.pi.currentDisplay == -1 && display != -1 && m.hooks.image) m.hooks.image("reset_image", {});
  m.calls().switchDisplay(list);
  m.switchToNewDisplay(display, s.peerId, updateCursorPos);
}

void cycleToNextDisplay(const ToolbarSession& s) {
  const MonitorCycle c{s.model.pi.displaysCount(), s.model.pi.currentDisplay};
  const auto target = c.next();
  if (!target) return;
  if (s.model.pi.isSupportMultiUiSession && s.model.calls().displaysAsIndividualWindows()) {
    openMonitorInNewTabOrWindow(s.engine, *target, s.peerId, c.total);
    return;
  }
  openMonitorInTheSameTab(s, *target, false);
}

void registerToolbarShortcuts(RemotePage& page) {
  InputModel* input = page.ffi().input;
  if (input == nullptr) return;
  ShortcutModel* shortcuts = &input->shortcuts();
  QPointer<RemotePage> pp(&page);
  auto refresher = [pp, shortcuts](std::function<void(const ToolbarSession&)> build) {
    return [pp, shortcuts, build] {
      if (!pp || pp->ffi().closed()) {
        shortcuts->clear();
        return;
      }
      build(toolbarSessionOf(*pp));
    };
  };
  auto codecOf = [](const ToolbarSession& s) { return s.codecInUse ? s.codecInUse() : QString(); };
  auto none = [](std::vector<TRadioMenu>) {};
  const std::function<void(const ToolbarSession&)> controls = [](const ToolbarSession& s) { toolbarControls(s); };
  const std::function<void(const ToolbarSession&)> keyboard = [](const ToolbarSession& s) { toolbarKeyboardToggles(s); };
  const std::function<void(const ToolbarSession&)> display = [codecOf](const ToolbarSession& s) {
    toolbarDisplayToggle(s, codecOf(s));
  };
  const std::function<void(const ToolbarSession&)> view = [none](const ToolbarSession& s) { toolbarViewStyle(s, none); };
  const std::function<void(const ToolbarSession&)> quality = [none](const ToolbarSession& s) {
    toolbarImageQuality(s, {}, none);
  };
  const std::function<void(const ToolbarSession&)> codec = [none, codecOf](const ToolbarSession& s) {
    toolbarCodec(s, codecOf(s), none);
  };
  shortcuts->registerRefresher(toolbarControlActionIds(), refresher(controls));
  shortcuts->registerRefresher({"toggle_swap_ctrl_cmd", "toggle_swap_left_right_mouse"}, refresher(keyboard));
  shortcuts->registerRefresher({"toggle_quality_monitor", "toggle_mute", "toggle_enable_file_copy_paste",
                                "toggle_disable_clipboard", "toggle_lock_after_session_end", "toggle_true_color"},
                               refresher(display));
  shortcuts->registerRefresher({"view_mode_original", "view_mode_adaptive", "view_mode_custom"}, refresher(view));
  shortcuts->registerRefresher({"image_quality_best", "image_quality_balanced", "image_quality_low"},
                               refresher(quality));
  shortcuts->registerRefresher({"codec_auto", "codec_vp8", "codec_vp9", "codec_av1", "codec_h264", "codec_h265"},
                               refresher(codec));
  const ToolbarSession s = toolbarSessionOf(page);
  for (const auto& build : {controls, keyboard, display, view, quality, codec}) build(s);
}

ToolbarMenus sessionToolbarMenus(RemotePage& page) {
  ToolbarMenus menus;
  QPointer<QWidget> overlay(page.toolbarLayer() != nullptr ? page.toolbarLayer()->parentWidget() : nullptr);
  RemotePage* pp = &page;
  UiEngine* e = &page.ffiModel().engine();
  menus.controlMenu = [pp, e, overlay](QWidget* parent) -> QWidget* {
    auto dismiss = dismissOf(*pp);
    auto* b = new IconSubmenuButton(*e, "assets/actions.svg", QStringLiteral("\u26A1"), "Control Actions",
                                    [pp, dismiss] { return controlEntries(toolbarSessionOf(*pp), dismiss); }, overlay,
                                    parent);
    b->setPointerTracker(trackerOf(*pp));
    return b;
  };
  menus.keyboardMenu = [pp, e, overlay](QWidget* parent) -> QWidget* {
    if (!pp->ffiModel().keyboard()) return nullptr;
    auto dismiss = dismissOf(*pp);
    auto data = std::make_shared<KeyboardMenuData>();
    auto* b = new IconSubmenuButton(*e, "assets/keyboard_mouse.svg", QStringLiteral("\u2328"), "Keyboard Settings",
                                    [pp, dismiss, data] { return keyboardEntries(toolbarSessionOf(*pp), *data, dismiss); },
                                    overlay, parent);
    b->setPrefetch([calls = pp->ffiModel().calls(), data](std::function<void()> ready) {
      calls.getKeyboardMode([data, ready](const std::optional<QString>& v) {
        data->mode = !v || v.value_or(QString()).isEmpty() ? QStringLiteral("legacy") : v.value_or(QString());
        ready();
      });
    });
    b->setPointerTracker(trackerOf(*pp));
    return b;
  };
  menus.displayMenu = [pp, e, overlay](QWidget* parent) -> QWidget* {
    auto dismiss = dismissOf(*pp);
    auto data = std::make_shared<DisplayMenuData>();
    auto* b = new IconSubmenuButton(*e, "assets/display.svg", QStringLiteral("\u25A3"), "Display Settings",
                                    [pp, dismiss, data] { return displayEntries(toolbarSessionOf(*pp), *data, dismiss); },
                                    overlay, parent);
    QPointer<IconSubmenuButton> bp(b);
    data->reopen = [bp] {
      if (bp) bp->click();
    };
    data->adjustor = std::make_unique<ScreenAdjustor>(*e->clock, adjustorHooks(*pp, data));
    QPointer<RemotePage> livePage(pp);
    data->cursorEmbedded = [livePage] { return livePage && livePage->canvasModel().cursorEmbedded(); };
    data->imageOverflow = [livePage] { return livePage && livePage->canvasModel().imageOverflow(); };
    const SessionCalls calls = pp->ffiModel().calls();
    data->setScrollStyle = [calls, livePage, bp](const QString& v) {
      calls.setScrollStyle(v, [calls, livePage, bp] {
        if (!livePage) return;
        calls.getScrollStyle([livePage, bp](const std::optional<QString>& stored) {
          if (livePage) livePage->canvasModel().applyScrollStyle(stored ? QVariant(*stored) : QVariant());
          if (bp && bp->menu() && bp->menu()->isVisible()) bp->click();  // rebuilt with the new style
        });
      });
    };
    data->setEdgeThickness = [calls, livePage](int v) {
      calls.setEdgeScrollEdgeThickness(v);
      if (livePage) livePage->canvasModel().updateEdgeScrollEdgeThickness(v);
    };
    std::weak_ptr<DisplayMenuData> weak = data;
    data->refit = [weak, e] {
      auto d = weak.lock();
      if (!d || !d->adjustor->isWindowCanBeAdjusted() || e->stateGlobal().isFullscreen() || e->stateGlobal().isMaximized())
        return;
      d->adjustor->doAdjustWindow();
    };
    b->setPrefetch([pp, data, bp](std::function<void()> ready) {
      const ToolbarSession s = toolbarSessionOf(*pp);
      // Each group comes in its own answer; the menu opens once all are there.
      toolbarViewStyle(s, [pp, data, ready, bp](std::vector<TRadioMenu> styles) {
        if (!bp) return;
        data->viewStyle = std::move(styles);
        const ToolbarSession s2 = toolbarSessionOf(*pp);
        QPointer<FfiModel> mq(&s2.model);
        UiEngine* eq = &s2.engine;
        const QByteArray qid = s2.ffi.sessionIdBytes();
        auto openCustom = [mq, eq, qid] {
          if (mq) customImageQualityDialog({*eq, mq->dialogs(), qid}, {mq->pi.version, mq->direct.value_or(false)});
        };
        toolbarImageQuality(s2, openCustom, [pp, data, ready, bp](std::vector<TRadioMenu> quality) {
          if (!bp) return;
          data->imageQuality = std::move(quality);
          const ToolbarSession s3 = toolbarSessionOf(*pp);
          toolbarCodec(s3, s3.codecInUse ? s3.codecInUse() : QString(), [pp, data, ready, bp](std::vector<TRadioMenu> codec) {
            if (!bp) return;
            data->codec = std::move(codec);
            const SessionCalls session = pp->ffiModel().calls();
            session.getScrollStyle([session, data, ready, bp](const std::optional<QString>& style) {
              if (!bp) return;
              data->scrollStyle = style.value_or(QString());
              session.getEdgeScrollEdgeThickness([data, ready, bp](std::optional<int> t) {
                if (!bp) return;
                if (t.has_value() && !!t) data->edgeThickness = t.value_or(0);
                ready();
              });
            });
          });
        });
      });
    });
    b->setPointerTracker(trackerOf(*pp));
    return b;
  };
  menus.monitorMenu = [pp, e, overlay](QWidget* parent, ToolbarEdge edge) -> QWidget* {
    return buildMonitorMenu(*e, *pp, parent, edge, overlay, dismissOf(*pp), trackerOf(*pp));
  };
  menus.mainMonitorSwitch = [pp, e](QWidget* parent) -> QWidget* {
    FfiModel& m = pp->ffiModel();
    const MonitorCycle cycle{m.pi.displaysCount(), m.pi.currentDisplay};
    if (cycle.total < 2) return nullptr;
    IconButtonSpec spec;
    spec.asset = "assets/display_switcher.svg";
    spec.glyph = cycle.label();
    spec.tooltip = translate(*e, "Switch display") + QStringLiteral(" (%1/%2)").arg(cycle.label()).arg(cycle.total);
    spec.onPressed = [pp] { cycleToNextDisplay(toolbarSessionOf(*pp)); };
    return new IconMenuButton(*e, spec, parent);
  };
  menus.minimizedMonitorSwitch = [pp, e](QWidget* parent) -> QWidget* {
    FfiModel& m = pp->ffiModel();
    const MonitorCycle cycle{m.pi.displaysCount(), m.pi.currentDisplay};
    if (!mainGetLocalBoolOptionSync(*e, "allow-monitor-switch-main-toolbar") ||
        !mainGetLocalBoolOptionSync(*e, "allow-monitor-switch-min-toolbar") || cycle.total <= 1)
      return nullptr;
    if (auto privacy = PrivacyModeState::find(*e, pp->peerId()); privacy.ok()) {
      const QString impl = privacy.value()->value();
      if (!impl.isEmpty() && !allowDisplaySwitchInPrivacyMode(*e, m.pi, impl)) return nullptr;
    }
    auto* b = new QToolButton(parent);
    b->setObjectName("minimized_monitor_switch");
    // The switcher icon in the active colour, the label on it in white.
    b->setText(cycle.label());
    b->setToolTip(translate(*e, "Switch display") + QStringLiteral(" (%1/%2)").arg(cycle.label()).arg(cycle.total));
    b->setProperty("asset", "assets/display_switcher.svg");
    b->setFixedSize(20, 20);
    b->setStyleSheet(QStringLiteral("QToolButton { border: none; padding: 0; background: %1; color: white;"
                                    " font-size: 9px; font-weight: bold; }"
                                    " QToolButton:hover { background: rgba(44,140,255,38); }")
                         .arg(ToolbarTheme::active().name()));
    QObject::connect(b, &QToolButton::clicked, b, [pp] {
      if (pp) cycleToNextDisplay(toolbarSessionOf(*pp));
    });
    return b;
  };
  return menus;
}

}  // namespace veltrano::ui
