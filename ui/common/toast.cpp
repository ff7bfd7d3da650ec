#include "ui/common/toast.hpp"

#include <QPointer>
#include <QRegularExpression>
#include <QVBoxLayout>

#include "ui/common/core_bridge.hpp"
#include "ui/common/options.hpp"
#include "ui/common/theme.hpp"
#include "ui/common/ui_engine.hpp"

namespace veltrano::ui {

QLabel* showToast(UiEngine& engine, QWidget* host, const QString& text) {
  if (host == nullptr) return nullptr;
  const AppTheme& theme = MyTheme::current();
  auto* label = new QLabel(host);
  label->setObjectName("toast");
  label->setTextFormat(Qt::PlainText);
  label->setText(text.left(1024));
  label->setAttribute(Qt::WA_TransparentForMouseEvents);
  auto rgba = [](QColor c) { return QString("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha()); };
  label->setStyleSheet(QString("QLabel#toast { background: %1; color: %2; border-radius: 20px; padding: 5px 20px;"
                               " font-size: 18px; font-weight: 300; }")
                           .arg(rgba(theme.color.toastBackground), rgba(theme.color.toastForeground)));
  label->adjustSize();
  const QSize area = host->size();
  // Alignment (0, 0.8): centred across, 0.8 of the half height below the centre.
  const int cy = static_cast<int>(area.height() / 2.0 + 0.8 * (area.height() - label->height()) / 2.0);
  label->move((area.width() - label->width()) / 2, cy - label->height() / 2);
  label->show();
  label->raise();
  QPointer<QLabel> guard(label);
  engine.clock->after(kToastMs, [guard] {
    if (guard) guard->deleteLater();
  });
  return label;
}

void closeToasts(QWidget* window) {
  if (window == nullptr) return;
  for (QLabel* t : window->findChildren<QLabel*>("toast")) {
    t->hide();
    t->deleteLater();
  }
}

QLabel* showErrorToast(UiEngine& engine, QWidget* host, const QString& text) {
  QLabel* t = showToast(engine, host, text);
  if (t != nullptr) {
    t->setProperty("error", true);
    t->setStyleSheet(t->styleSheet().replace(QRegularExpression("background: [^;]*;"), "background: #F44336;"));
  }
  return t;
}

QWidget* buildPresetPasswordWarning(UiEngine& engine, QWidget* parent) {
  auto* box = new QWidget(parent);
  box->setObjectName("presetPasswordWarning");
  auto* col = new QVBoxLayout(box);
  col->setContentsMargins(8, 8, 8, 8);
  auto* title = new QLabel(translate(engine, "Security Alert"), box);
  title->setStyleSheet("color: red; font-size: 18px; font-weight: 700;");
  auto* text = new QLabel(translate(engine, "preset_password_warning"), box);
  text->setStyleSheet("color: red;");
  text->setWordWrap(true);
  col->addWidget(title);
  col->addWidget(text);
  box->setStyleSheet("#presetPasswordWarning { background: yellow; }");
  box->setAttribute(Qt::WA_StyledBackground);
  box->hide();
  QPointer<QWidget> guard(box);
  UiEngine* e = &engine;
  engine.core().is_preset_password([guard, e](bool preset) {
    if (!guard) return;
    const bool removed =
        e->core().main_get_buildin_option(QStringLiteral("remove-preset-password-warning")) == "Y";
    guard->setVisible(preset && !removed);
  });
  return box;
}

}  // namespace veltrano::ui
