#include "ui/desktop/widgets/remote_toolbar/toolbar_display_items.hpp"

#include <QDebug>
#include <QJsonArray>
#include <QJsonValue>
#include <QHBoxLayout>
#include <QPointer>
#include <QSet>
#include <QSignalBlocker>
#include <QToolButton>
#include <algorithm>
#include <cmath>

#include "ui/common/host_window.hpp"
#include "ui/common/msgbox.hpp"
#include "ui/common/options.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/desktop/widgets/remote_toolbar/toolbar_buttons.hpp"
#include "ui/desktop/widgets/remote_toolbar/remote_toolbar.hpp"
#include "ui/models/ffi.hpp"
#include "ui/models/ffi_model.hpp"
#include "ui/models/peer_states.hpp"
#include "ui/models/session_calls.hpp"
#include "ui/models/settings_model.hpp"
#include "ui/models/toolbar_state.hpp"

namespace veltrano::ui {
namespace {

bool permitted(const FfiModel& m, const char* key) { return m.permissions().value(key, true).toBool(); }

struct PrivacyImpl {
  QString key, label;
};

// The peer's pairs, bounded; none when the peer sent no list (an older peer).
std::optional<std::vector<PrivacyImpl>> privacyImpls(const PeerInfo& pi) {
  if (!pi.platformAdditions.contains("supported_privacy_mode_impl")) return std::nullopt;
  std::vector<PrivacyImpl> out;
  const QJsonArray list = QJsonValue::fromVariant(pi.platformAdditions.value("supported_privacy_mode_impl")).toArray();
  for (const QJsonValue& v : list) {
    if (static_cast<int>(out.size()) >= kMaxPrivacyImpls) break;
    const QJsonArray pair = v.toArray();
    if (pair.size() < 2 || !pair.at(0).isString() || !pair.at(1).isString()) continue;
    PrivacyImpl p{pair.at(0).toString(), pair.at(1).toString()};
    if (p.key.isEmpty() || p.key.toUtf8().size() > kMaxPrivacyKeyBytes || p.label.size() > kMaxPrivacyLabelChars)
      continue;
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

std::vector<TToggleMenu> toolbarPrivacyMode(const ToolbarSession& sIn, const QString& state) {
  const ToolbarSession s = sIn;
  FfiModel& m = s.model;
  const bool allowed = permitted(m, "privacy_mode");
  if (!allowed && state.isEmpty()) return {};
  UiEngine* e = &s.engine;
  const SessionCalls calls = m.calls();
  const auto impls = privacyImpls(m.pi);
  auto stamp = [e] { togglePrivacyModeTime(*e) = e->clock->nowMs(); };
  auto defaultItem = [&](const QString& key, std::function<void()> action) {
    TToggleMenu t{translate(*e, "Privacy mode"), !state.isEmpty(), {}, {}};
    if (!m.viewOnly && (allowed || !state.isEmpty()))
      t.onChanged = [s, key, action](std::optional<bool> v) {
        if (v && checkDisplayAllowedForPrivacyMode(s, key, *v)) action();
      };
    return t;
  };
  if (!impls) {
    return {defaultItem("privacy_mode_impl_mag", [calls, stamp] {
      calls.toggleOption("privacy-mode");
      stamp();
    })};
  }
  if (impls->empty()) return {};
  if (impls->size() == 1) {
    const QString key = impls->front().key;
    const bool on = state.isEmpty();
    return {defaultItem(key, [calls, key, on, stamp] {
      calls.togglePrivacyMode(key, on);
      stamp();
    })};
  }
  std::vector<TToggleMenu> out;
  for (const PrivacyImpl& p : *impls) {
    if (!allowed && p.key != state) continue;
    TToggleMenu t{translate(*e, p.label), state == p.key, {}, {}};
    if (!m.viewOnly && (allowed || state == p.key)) {
      const QString key = p.key;
      t.onChanged = [s, calls, key, allowed, stamp](std::optional<bool> v) {
        if (!v || (*v && !allowed)) return;
        if (!checkDisplayAllowedForPrivacyMode(s, key, *v)) return;
        stamp();
        calls.togglePrivacyMode(key, *v);
      };
    }
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<TToggleMenu> toolbarDisplayToggle(const ToolbarSession& s, const QString& codecInUse) {
  FfiModel& m = s.model;
  const PeerInfo& pi = m.pi;
  UiEngine& e = s.engine;
  const SessionCalls calls = m.calls();
  const bool rd = s.ffi.connType() == ConnType::defaultConn;
  const bool kb = m.keyboard();
  auto value = [calls](const char* o) {
    return calls.toggleOptionSync(QString::fromLatin1(o));
  };
  auto flip = [calls](const char* o, std::function<void()> then = {}) -> std::function<void(std::optional<bool>)> {
    const QString option = QString::fromLatin1(o);
    return [calls, option, then](std::optional<bool> v) {
      if (!v) return;
      calls.toggleOption(option, [then] {
        if (then) then();
      });
    };
  };
  std::vector<TToggleMenu> v;
  v.push_back({translate(e, "Show quality monitor"), value("show-quality-monitor"),
               flip("show-quality-monitor", s.checkQualityMonitor), "toggle_quality_monitor"});
  if (rd && permitted(m, "audio"))
    v.push_back({translate(e, "Mute"), value("disable-audio"), flip("disable-audio"), "toggle_mute"});
  if (rd && kb && permitted(m, "file") && versionCmp(e, pi.version, "1.2.4") >= 0 &&
      hasFileClipboard(e) && pi.platformAdditions.contains("has_file_clipboard"))
    v.push_back({translate(e, "Enable file copy and paste"), value("enable-file-copy-paste"),
                 m.viewOnly ? nullptr : flip("enable-file-copy-paste"), "toggle_enable_file_copy_paste"});
  if (rd && kb && permitted(m, "clipboard"))
    v.push_back({translate(e, "Disable clipboard"), m.viewOnly || value("disable-clipboard"),
                 m.viewOnly ? nullptr : flip("disable-clipboard"), "toggle_disable_clipboard"});
  if (rd && kb && pi.platform != "Android")
    v.push_back({translate(e, "Lock after session end"), value("lock-after-session-end"),
                 m.viewOnly ? nullptr : flip("lock-after-session-end"), "toggle_lock_after_session_end"});
  auto privacy = PrivacyModeState::find(e, s.peerId);
  const QString impl = privacy.ok() ? privacy.value()->value() : QString();
  if (pi.isSupportMultiUiSession && (impl.isEmpty() || allowDisplaySwitchInPrivacyMode(e, pi, impl)) &&
      pi.displaysCount() > 1 && SettingsModel(e).userDefault("show_monitors_toolbar") == "Y") {
    const bool on = calls.displaysAsIndividualWindows();
    v.push_back({translate(e, "Show displays as individual windows"), on,
                 [calls](std::optional<bool> nv) {
                   if (nv) calls.setDisplaysAsIndividualWindows(*nv);
                 },
                 {}});
  }
  if (pi.isSupportMultiUiSession && e.host().screens().size() > 1) {
    const bool on = calls.useAllMyDisplaysForTheRemoteSession().value_or(QString()) == "Y";
    v.push_back({translate(e, "Use all my displays for the remote session"), on,
                 [calls](std::optional<bool> nv) {
                   if (nv) calls.setUseAllMyDisplaysForTheRemoteSession(*nv ? "Y" : "N");
                 },
                 {}});
  }
  if (versionCmp(e, pi.version, "1.2.4") >= 0 && (codecInUse == "AV1" || codecInUse == "VP9"))
    v.push_back({translate(e, "True color (4:4:4)"), value("i444"),
                 flip("i444", [calls] { calls.changePreferCodec(); }), "toggle_true_color"});
  return registerToggleMenuShortcuts(s, std::move(v),
                                     {"toggle_quality_monitor", "toggle_mute", "toggle_enable_file_copy_paste",
                                      "toggle_disable_clipboard", "toggle_lock_after_session_end", "toggle_true_color"});
}

std::vector<TToggleMenu> toolbarCursor(const ToolbarSession& s, bool cursorEmbedded, const QString& viewStyle) {
  FfiModel& m = s.model;
  const PeerInfo& pi = m.pi;
  UiEngine* e = &s.engine;
  const SessionCalls calls = m.calls();
  const QString peer = s.peerId;
  auto read = [calls](const QString& o) { return calls.toggleOptionSync(o); };
  // Toggles the option, then stores its new value in the peer's state.
  auto toggleInto = [calls, read, e, peer](const QString& o, auto state) {
    // The state type only names what to look up.
    calls.toggleOption(o, [read, e, peer, o] {
      auto st = decltype(state)::find(*e, peer);
      if (st.ok()) st.value()->set(read(o));
    });
  };
  std::vector<TToggleMenu> v;
  const bool multiUi = calls.isMultiUiSession();
  const bool drawnHere = pi.platform != "Android" && !cursorEmbedded && !pi.isWayland();
  if (drawnHere) {
    auto lock = ShowRemoteCursorLockState::find(*e, peer);
    if (lock.ok() && (pi.currentDisplay == -1 || multiUi)) lock.value()->set(false);
    auto shown = ShowRemoteCursorState::find(*e, peer);
    const bool locked = lock.ok() && lock.value()->value();
    TToggleMenu t{translate(*e, "Show remote cursor"), shown.ok() && shown.value()->value(), {}, "toggle_show_remote_cursor"};
    if (!m.viewOnly && !locked)
      t.onChanged = [toggleInto](std::optional<bool> nv) {
        if (nv) toggleInto("show-remote-cursor", ShowRemoteCursorState{});
      };
    v.push_back(std::move(t));
  }
  if (drawnHere && versionCmp(*e, pi.version, "1.2.4") >= 0 && pi.displaysCount() > 1 && pi.currentDisplay != -1 &&
      !multiUi) {
    const bool follow = read("follow-remote-cursor"), show = read("show-remote-cursor");
    if (auto lock = ShowRemoteCursorLockState::find(*e, peer); lock.ok()) lock.value()->set(follow);
    if (follow && !show) toggleInto("show-remote-cursor", ShowRemoteCursorState{});
    v.push_back({translate(*e, "Follow remote cursor"), follow,
                 [calls, read, e, peer, show, toggleInto](std::optional<bool> nv) {
                   if (!nv) return;
                   calls.toggleOption("follow-remote-cursor", [read, e, peer, show, toggleInto] {
                                if (auto lock = ShowRemoteCursorLockState::find(*e, peer); lock.ok())
                                  lock.value()->set(read("follow-remote-cursor"));
                                if (!show) toggleInto("show-remote-cursor", ShowRemoteCursorState{});
                              });
                 },
                 "toggle_follow_remote_cursor"});
    v.push_back({translate(*e, "Follow remote window focus"), read("follow-remote-window"),
                 [calls](std::optional<bool> nv) {
                   if (nv) calls.toggleOption("follow-remote-window");
                 },
                 "toggle_follow_remote_window"});
  }
  if (pi.platform != "Android" && viewStyle != "original") {
    auto zoom = PeerBoolOption::find(*e, peer);
    v.push_back({translate(*e, "Zoom cursor"), zoom.ok() && zoom.value()->value(),
                 [toggleInto](std::optional<bool> nv) {
                   if (nv) toggleInto("zoom-cursor", PeerBoolOption{});
                 },
                 "toggle_zoom_cursor"});
  }
  return registerToggleMenuShortcuts(s, std::move(v),
                                     {"toggle_show_remote_cursor", "toggle_follow_remote_cursor",
                                      "toggle_follow_remote_window", "toggle_zoom_cursor"});
}

std::vector<MenuEntry> virtualDisplayMenuChildren(const ToolbarSession& s, const std::function<void()>& dismiss,
                                                  std::function<void()> after) {
  if (!showVirtualDisplayMenu(s)) return {};
  const PeerInfo& pi = s.model.pi;
  UiEngine* e = &s.engine;
  const SessionCalls calls = s.model.calls();
  auto privacy = PrivacyModeState::find(*e, s.peerId);
  const bool privacyOn = privacy.ok() && !privacy.value()->value().isEmpty();
  auto toggle = [calls, after](int index, bool on) {
    calls.toggleVirtualDisplay(index, on);
    if (after) after();
  };
  std::vector<MenuEntry> out;
  MenuEntry line;
  line.kind = MenuEntry::Kind::divider;
  if (pi.platformAdditions.value("idd_impl").toString() == "veltrano_idd") {
    QSet<int> plugged;
    const QJsonArray list = QJsonValue::fromVariant(pi.platformAdditions.value("veltrano_virtual_displays")).toArray();
    for (const QJsonValue& v : list)
      if (v.isDouble() && v.toInt() >= 1 && v.toInt() <= kMaxVirtualDisplays) plugged.insert(v.toInt());
    for (int n = 1; n <= kMaxVirtualDisplays; ++n) {
      std::function<void(bool)> change;
      if (!privacyOn) change = [toggle, n](bool on) { toggle(n, on); };
      out.push_back(ckbMenuButton(translate(*e, "Virtual display") + " " + QString::number(n), plugged.contains(n),
                                  change, dismiss));
    }
    out.push_back(line);
    out.push_back(menuButton(translate(*e, "Plug out all"), privacyOn ? std::function<void()>() : [toggle] { toggle(-1, false); },
                             dismiss));
    return out;
  }
  const int count = std::clamp(pi.platformAdditions.value("amyuni_virtual_displays").toInt(), 0, kMaxVirtualDisplays);
  MenuEntry row;
  row.kind = MenuEntry::Kind::widget;
  row.widget = [toggle, count, privacyOn](QWidget* parent) -> QWidget* {
    auto* w = new QWidget(parent);
    w->setObjectName("amyuniDisplays");
    auto* l = new QHBoxLayout(w);
    auto button = [w, l](const char* name, bool enabled, std::function<void()> act) {
      auto* b = new QToolButton(w);
      b->setObjectName(QString::fromLatin1(name));
      b->setText(QString::fromLatin1(name));
      b->setEnabled(enabled);
      QObject::connect(b, &QToolButton::clicked, b, act);
      l->addWidget(b);
    };
    button("-", !privacyOn && count != 0, [toggle] { toggle(0, false); });
    auto* n = new QLabel(QString::number(count), w);
    n->setObjectName("amyuniCount");
    l->addWidget(n);
    button("+", !privacyOn && count != kMaxVirtualDisplays, [toggle] { toggle(0, true); });
    return w;
  };
  out.push_back(std::move(row));
  out.push_back(line);
  out.push_back(menuButton(translate(*e, "Plug out all"),
                           privacyOn || count == 0 ? std::function<void()>() : [toggle] { toggle(-1, false); }, dismiss));
  return out;
}

double mapPercentToPos(int percent) {
  const int p = clampCustomScalePercent(percent);
  if (p <= 100) return (p - 5) / 95.0 / 3.0;
  return 1.0 / 3.0 + (p - 100) / 900.0 * 2.0 / 3.0;
}

int mapPosToPercent(double x) {
  if (x <= 0) return kMinCustomScale;
  if (x >= 1) return kMaxCustomScale;
  const double p = x <= 1.0 / 3.0 ? x * 3.0 * 95.0 + 5.0 : (x - 1.0 / 3.0) / (2.0 / 3.0) * 900.0 + 100.0;
  return clampCustomScalePercent(static_cast<int>(std::lround(p)));
}

double snapNormalizedPos(double pos) {
  if (std::abs(pos - 1.0 / 3.0) <= 0.006) return 1.0 / 3.0;
  return std::clamp(pos, 0.0, 1.0);
}

CustomScaleControls::CustomScaleControls(UiClock& clock, std::function<void(int)> apply)
    : clock_(clock), apply_(std::move(apply)) {}

CustomScaleControls::~CustomScaleControls() {
  if (timer_ != 0) clock_.cancel(timer_);
}

void CustomScaleControls::setInitial(int percent) {
  scale_ = clampCustomScalePercent(percent);
  pos_ = mapPercentToPos(scale_);
}

void CustomScaleControls::onSliderChanged(double v) {
  const double pos = snapNormalizedPos(v);
  const int percent = mapPosToPercent(pos);
  if (percent == scale_ && pos == pos_) return;
  pos_ = pos;
  scale_ = percent;
  debounce(percent);
}

void CustomScaleControls::nudgeScale(int delta) {
  scale_ = clampCustomScalePercent(scale_ + delta);
  pos_ = mapPercentToPos(scale_);
  debounce(scale_);
}

void CustomScaleControls::debounce(int percent) {
  // The value it already holds keeps a running wait (and starts none).
  if (percent == pending_) return;
  pending_ = percent;
  if (timer_ != 0) clock_.cancel(timer_);
  timer_ = clock_.after(kCustomScaleDebounceMs, [this] {
    timer_ = 0;
    if (apply_) apply_(pending_);
  });
}

CustomScaleMenuControls::CustomScaleMenuControls(const ToolbarSession& s, QWidget* parent)
    : QWidget(parent), controls_(*s.engine.clock, [s](int percent) { applyCustomScale(s, percent); }) {
  setObjectName("customScale");
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(12, 0, 12, 0);
  auto button = [this, row](const char* name, const char* text, int delta) {
    auto* b = new QToolButton(this);
    b->setObjectName(QString::fromLatin1(name));
    b->setToolTip(QString::fromLatin1(name));
    b->setText(QString::fromLatin1(text));
    b->setMinimumSize(28, 28);
    connect(b, &QToolButton::clicked, this, [this, delta] {
      controls_.nudgeScale(delta);
      refresh();
    });
    row->addWidget(b);
  };
  button("Decrease", "-", -1);
  slider_ = new QSlider(Qt::Horizontal, this);
  slider_->setObjectName("customScaleSlider");
  slider_->setRange(0, kCustomScaleSteps);
  slider_->setAccessibleName(translate(s.engine, "Custom scale slider"));
  connect(slider_, &QSlider::valueChanged, this, [this](int v) {
    controls_.onSliderChanged(double(v) / kCustomScaleSteps);
    refresh();
  });
  row->addWidget(slider_, 1);
  value_ = new QLabel(this);
  value_->setTextFormat(Qt::PlainText);
  row->addWidget(value_);
  button("Increase", "+", +1);
  refresh();
  QPointer<CustomScaleMenuControls> self(this);
  s.model.calls().getUxOption("custom_scale_percent", [self](const std::optional<QString>& v) {
    if (!self) return;
    self->controls_.setInitial(parseCustomScalePercent(!v ? std::nullopt : std::optional<QString>(v.value_or(QString()))));
    self->refresh();
  });
}

QString CustomScaleMenuControls::valueText() const { return QString::number(controls_.scale()) + "%"; }

void CustomScaleMenuControls::refresh() {
  const QSignalBlocker block(slider_);
  slider_->setValue(static_cast<int>(std::lround(controls_.pos() * kCustomScaleSteps)));
  value_->setText(valueText());
}

void applyCustomScale(const ToolbarSession& s, int percent) {
  const int p = clampCustomScalePercent(percent);
  const SessionCalls calls = s.model.calls();
  QPointer<FfiModel> mp(&s.model);
  // The bridge logs a failed call itself and answers it like a done one; what
  // fails here is a session that closed while the steps ran.
  auto alive = [mp] {
    if (mp && !mp->parent().closed()) return true;
    qWarning().noquote() << "[CustomScale] Apply failed: the session closed";
    return false;
  };
  auto redraw = [mp, alive] {
    if (alive() && mp->hooks.canvas) mp->hooks.canvas("update_view_style", {{"reload", true}});
  };
  calls.setUxOption("custom_scale_percent", QString::number(p), [calls, redraw, alive] {
    if (!alive()) return;
    calls.getViewStyle([calls, redraw, alive](const std::optional<QString>& style) {
      if (!alive()) return;
      if (style.value_or(QString()) == "custom") {
        redraw();
        return;
      }
      calls.setViewStyle("custom", [redraw] { redraw(); });
    });
  });
}

}  // namespace veltrano::ui
