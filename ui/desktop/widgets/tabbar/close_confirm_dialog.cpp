#include "ui/desktop/widgets/tabbar/close_confirm_dialog.hpp"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>

#include "ui/common/dialog_manager.hpp"
#include "ui/common/options.hpp"
#include "ui/common/core_bridge.hpp"
#include "ui/models/desktop_tab_controller.hpp"

namespace veltrano::ui {
namespace {

// Amber with a red accent, 28 pixels.
QPixmap warningIcon() {
  QPixmap pm(28, 28);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor("#FFC107"));
  p.drawPolygon(QPolygonF({QPointF(14, 2), QPointF(27, 26), QPointF(1, 26)}));
  p.setBrush(QColor("#D32F2F"));
  p.drawRect(13, 9, 2, 10);
  p.drawRect(13, 21, 2, 2);
  return pm;
}

}  // namespace

void closeConfirmDialog(UiEngine& engine, std::function<void(bool)> done) {
  OverlayDialogManager* dialogs = globalDialogs(engine);
  if (!dialogs) {
    done(false);
    return;
  }
  UiEngine* e = &engine;
  auto shown = dialogs->show(
      [e](Dialog& dialog) -> QWidget* {
        Dialog* d = &dialog;
        auto* title = new QWidget();
        auto* tr = new QHBoxLayout(title);
        tr->setContentsMargins(0, 0, 0, 0);
        auto* warn = new QLabel();
        warn->setPixmap(warningIcon());
        tr->addWidget(warn);
        tr->addSpacing(10);
        auto* titleText = new QLabel(translate(*e, "Warning"));
        titleText->setTextFormat(Qt::PlainText);
        tr->addWidget(titleText, 1);
        auto* content = new QWidget();
        auto* col = new QVBoxLayout(content);
        col->setContentsMargins(0, 0, 0, 0);
        auto* text = new QLabel(translate(*e, "Disconnect all devices?"));
        text->setTextFormat(Qt::PlainText);
        col->addWidget(text);
        auto* check = new QCheckBox(translate(*e, "Confirm before closing multiple tabs"));
        check->setObjectName("confirmCheck");
        check->setChecked(true);
        col->addWidget(check);
        auto ok = [e, d, check] {
          const QString key = "enable-confirm-closing-tabs";
          mainSetLocalBoolOption(*e, key, check->isChecked());
          d->close(QVariant(true));
        };
        auto cancel = [d] { d->close(); };
        return new CustomAlertDialog({.title = title,
                                      .content = content,
                                      .actions = {dialogButton(*e, "Cancel", cancel, {.icon = {}, .isOutline = true}),
                                                  dialogButton(*e, "OK", ok)},
                                      .maxWidth = kDialogMaxWidth,
                                      .onSubmit = ok,
                                      .onCancel = cancel});
      },
      // One question a window: a second close while it shows asks in its
      // place, so none is left behind once the window has gone.
      {.tag = QStringLiteral("close-confirm"), .clickMaskDismiss = false, .onDone = [done](DialogResult r) {
         done(r && r->toBool());
       }});
  if (!shown) done(false);
}

void closeTabbedWindow(UiEngine& engine, DesktopTabController& tabs,
                       const std::function<void(const QString& key, std::function<void(bool cancelled)>)>&
                           auditCloseCancelled,
                       std::function<void()> closeAll, std::function<void(bool)> done) {
  const int n = tabs.length();
  if (n == 1) {
    // The answer may come after the window is gone.
    QPointer<DesktopTabController> alive(&tabs);
    auditCloseCancelled(tabs.tabs().front().key, [alive, closeAll, done](bool cancelled) {
      if (cancelled) return done(false);
      if (alive) closeAll();
      done(true);
    });
    return;
  }
  if (n < 1) {
    closeAll();
    return done(true);
  }
  const auto answer = [closeAll, done](bool yes) {
    if (yes) closeAll();
    done(yes);
  };
  if (mainGetLocalBoolOptionSync(engine, "enable-confirm-closing-tabs")) {
    closeConfirmDialog(engine, answer);
  } else {
    answer(true);
  }
}

}  // namespace veltrano::ui
