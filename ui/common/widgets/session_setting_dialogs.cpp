#include "ui/common/widgets/session_setting_dialogs.hpp"

#include <QDebug>
#include <QLabel>
#include <QPointer>
#include <QRegularExpression>
#include <QVBoxLayout>
#include <QVersionNumber>

#include <memory>
#include <optional>

#include "ui/common/dialog_manager.hpp"
#include "ui/common/msgbox.hpp"
#include "ui/common/options.hpp"
#include "ui/common/toast.hpp"
#include "ui/common/widgets/setting_widgets.hpp"

namespace veltrano::ui {
namespace {

void redToast(UiEngine& e, const QString& text) {
  if (QLabel* t = showToast(e, e.window(), text)) {
    t->setProperty("error", true);
    t->setStyleSheet(t->styleSheet().replace(QRegularExpression("background: [^;]*;"), "background: #F44336;"));
  }
}

bool versionBelow(const QString& version, const char* floor) {
  return QVersionNumber::fromString(version) < QVersionNumber::fromString(floor);
}

}  // namespace

void trackpadSpeedDialog(const SessionDialogContext& s, int initialSpeed, std::function<void(int)> updateSpeed) {
  UiEngine* e = &s.engine;
  const QByteArray sid = s.sessionId;
  (void)s.dialogs.show([e, sid, initialSpeed, updateSpeed](Dialog& dialog) -> QWidget* {
    Dialog* d = &dialog;
    struct State {
      std::shared_ptr<int> value;
      QString lastText;
      bool submitting = false;
    };
    auto st = std::make_shared<State>(State{std::make_shared<int>(initialSpeed), QString::number(initialSpeed), false});
    auto* content = new QWidget();
    auto* col = new QVBoxLayout(content);
    QPointer<QWidget> alive = content;
    std::vector<QPointer<QPushButton>> buttons;
    auto setSubmitting = std::make_shared<std::function<void(bool)>>();
    auto submit = std::make_shared<std::function<void(std::optional<QString>)>>();
    *submit = [e, d, sid, st, alive, initialSpeed, updateSpeed, setSubmitting](std::optional<QString> text) {
      if (st->submitting) return;
      st->lastText = text.value_or(st->lastText);
      bool ok = false;
      const int speed = st->lastText.trimmed().toInt(&ok);
      if (!ok || speed < kMinTrackpadSpeed || speed > kMaxTrackpadSpeed) {
        redToast(*e, translate(*e, "Invalid format") + ": " + QString::number(kMinTrackpadSpeed) + "-" +
                         QString::number(kMaxTrackpadSpeed));
        return;
      }
      (*setSubmitting)(true);
      if (speed == initialSpeed) {
        d->close(QVariant(true));
        return;
      }
      e->core().session_set_trackpad_speed_checked(sid, speed, [e, d, alive, speed, updateSpeed, setSubmitting](const Checked<void>& r) {
                              if (!r.ok()) {
                                // The dialog stays open for another try.
                                qWarning().noquote() << "Failed to save trackpad speed: " + r.error;
                                redToast(*e, translate(*e, "Failed"));
                                if (alive) (*setSubmitting)(false);
                                return;
                              }
                              if (updateSpeed) updateSpeed(speed);
                              if (alive) d->close(QVariant(true));
                            });
    };
    auto* control = new TrackpadSpeedWidget(
        *e, st->value,
        {.debounced = {},
         .onText = [st](const QString& t) { st->lastText = t; },
         .onSubmit = [submit](const QString& t) { (*submit)(t); }});
    col->addWidget(control);
    auto* cancel = dialogButton(*e, "Cancel", [d] { d->close(); }, {.icon = QIcon::fromTheme("window-close"), .isOutline = true});
    auto* ok = dialogButton(*e, "OK", [submit] { (*submit)(std::nullopt); }, {.icon = QIcon::fromTheme("dialog-ok"), .isOutline = false});
    QPointer<QPushButton> pc = cancel, po = ok;
    *setSubmitting = [st, pc, po](bool on) {
      st->submitting = on;
      if (pc) pc->setEnabled(!on);
      if (po) po->setEnabled(!on);
    };
    auto* title = new QLabel(translate(*e, "Trackpad speed"));
    title->setStyleSheet("font-size:21px;");
    CustomAlertDialogSpec spec;
    spec.title = title;
    spec.content = content;
    spec.actions = {cancel, ok};
    spec.onSubmit = [submit] { (*submit)(std::nullopt); };
    spec.onCancel = [d, st] {
      if (!st->submitting) d->close();
    };
    return new CustomAlertDialog(std::move(spec));
  });
}

void customImageQualityDialog(const SessionDialogContext& s, const ImageQualityPeer& peer) {
  UiEngine* e = &s.engine;
  OverlayDialogManager* dialogs = &s.dialogs;
  const QByteArray sid = s.sessionId;
  e->core().main_is_using_public_server([e, dialogs, sid, peer](bool usingPublic) {
    const bool publicRelay = usingPublic && !peer.direct;
    const bool hideFps = publicRelay || versionBelow(peer.version, "1.2.0");
    const bool hideMore = publicRelay || versionBelow(peer.version, "1.2.2");
    e->core().session_get_custom_image_quality(sid, [e, dialogs, sid, hideFps, hideMore](const std::optional<QList<int>>& answer) {
      const QList<int> list = answer.value_or(QList<int>());
      double quality = list.isEmpty() ? 50 : static_cast<double>(list.first());
      if (quality < 10 || quality > (hideMore ? 100 : 2000)) quality = 50;
      e->core().session_get_option(sid, "custom-fps", [e, dialogs, sid, hideFps, hideMore, quality](const std::optional<QString>& f) {
        bool ok = false;
        double fps = f.value_or(QString()).trimmed().toDouble(&ok);
        if (!ok || fps < 5 || fps > 120) fps = 30;
        struct Sent {
          bool quality = false, fps = false;
        };
        auto sent = std::make_shared<Sent>();
        // The first change sends both values; Close sends what was not sent yet.
        auto setCustomValues = [e, sid, sent, hideFps, quality, fps](std::optional<double> q, std::optional<double> r) {
          qInfo().noquote() << QString("setCustomValues quality:%1, fps:%2")
                                   .arg(q ? QString::number(*q) : "null", r ? QString::number(*r) : "null");
          if (q) {
            sent->quality = true;
            e->core().session_set_custom_image_quality(sid, static_cast<int>(*q));
          }
          if (r) {
            sent->fps = true;
            e->core().session_set_custom_fps(sid, static_cast<int>(*r));
          }
          if (!sent->quality) {
            sent->quality = true;
            e->core().session_set_custom_image_quality(sid, static_cast<int>(quality));
          }
          if (!hideFps && !sent->fps) {
            sent->fps = true;
            e->core().session_set_custom_fps(sid, static_cast<int>(fps));
          }
        };
        auto* control = new CustomImageQualityWidget(
            *e, {.onFps = [setCustomValues](double v) { setCustomValues(std::nullopt, v); },
                 .onQuality = [setCustomValues](double v) { setCustomValues(v, std::nullopt); },
                 .showFps = !hideFps,
                 .allowMore = !hideMore,
                 .initialFps = fps,
                 .initialQuality = quality});
        auto* close = dialogButton(*e, "Close", [dialogs, setCustomValues] {
          setCustomValues(std::nullopt, std::nullopt);
          dialogs->dismissAll();
        });
        msgBoxCommon(*e, *dialogs, "Custom Image Quality", control, {close});
      });
    });
  });
}

}  // namespace veltrano::ui
