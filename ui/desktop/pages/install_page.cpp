#include "ui/desktop/pages/install_page.hpp"

#include <QCheckBox>
#include <QDebug>
#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <filesystem>
#include <optional>
#include <system_error>

#include "ui/common/core_bridge.hpp"
#include "ui/common/dialog_manager.hpp"
#include "ui/common/instance_store.hpp"
#include "ui/common/msgbox.hpp"
#include "ui/common/options.hpp"
#include "ui/common/ui_engine.hpp"

namespace veltrano::ui {

namespace {

// The licence's web address, a build setting.
#ifndef VELTRANO_LICENSE_URL
#define VELTRANO_LICENSE_URL "https://veltrano.example/privacy"
#endif

QString normalised(const QString& p) { return QDir::cleanPath(QDir::fromNativeSeparators(p)); }

QLabel* plain(const QString& text, const QString& name = {}) {
  auto* l = plainTextLabel(text, name);
  l->setWordWrap(true);
  return l;
}

void showDialog(UiEngine& engine, const QString& tag, const QString& title, const QString& text,
                std::vector<std::pair<QString, bool>> buttons, std::function<void(bool)> done) {
  OverlayDialogManager* dialogs = globalDialogs(engine);
  if (dialogs == nullptr) {
    done(false);
    return;
  }
  UiEngine* e = &engine;
  ShowOptions o = withTag(tag);
  o.onDone = [done](DialogResult r) { done(r && r->toBool()); };
  (void)dialogs->show([=](Dialog& dialog) -> QWidget* {
    Dialog* d = &dialog;
    auto* content = plain(text, "dialogText");
    content->setTextInteractionFlags(Qt::TextSelectableByMouse);
    std::vector<QWidget*> actions;
    for (const auto& [label, answer] : buttons) {
      const bool a = answer;
      actions.push_back(dialogButton(*e, label, [d, a] { d->close(QVariant(a)); },
                                     {.icon = {}, .isOutline = !a && buttons.size() > 1}));
    }
    return new CustomAlertDialog({.title = plain(translate(*e, title)),
                                  .content = content,
                                  .actions = actions,
                                  .maxWidth = kDialogMaxWidth,
                                  .onSubmit = {},
                                  .onCancel = [d] { d->close(QVariant(false)); }});
  }, o);
}

}  // namespace

Result<bool> needsDirectoryWarning(UiEngine& engine, const QString& path) {
  CoreBridge& core = engine.core();
  if (core.main_is_installed() &&
      normalised(path) == normalised(engine.core().install_install_path()))
    return false;
  std::error_code ec;
  const std::filesystem::path p(path.toStdString());
  const auto st = std::filesystem::symlink_status(p, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return false;
    return make_error(ec.message());
  }
  if (!std::filesystem::is_directory(st)) return false;
  std::filesystem::directory_iterator it(p, ec);
  if (ec) return make_error(ec.message());
  return it != std::filesystem::directory_iterator();
}

void confirmInstallDirectory(UiEngine& engine, QWidget* page, const QString& path, std::function<void(bool)> done) {
  QPointer<QWidget> alive(page);
  auto warn = needsDirectoryWarning(engine, path);
  if (!alive) return done(false);
  if (!warn.ok()) {
    qWarning().noquote() << "Failed to inspect installation directory: " + QString::fromStdString(warn.error());
    showDialog(engine, "install-directory-error", "Error", QString::fromStdString(warn.error()), {{"OK", false}},
               [done](bool) { done(false); });
    return;
  }
  if (!warn.value()) return done(true);
  showDialog(engine, "install-directory-warning", "Warning",
             translate(engine, "install-directory-not-empty-tip") + "\n" + path, {{"Cancel", false}, {"Continue", true}},
             [alive, done](bool yes) { done(alive && yes); });
}

QString installOptionsText(bool startMenu, bool desktopIcon, bool printer) {
  QString s;
  if (startMenu) s += " startmenu";
  if (desktopIcon) s += " desktopicon";
  if (printer) s += " printer";
  return s;
}

InstallDirectoryWarning::InstallDirectoryWarning(UiEngine& engine, const QString& path, QWidget* parent)
    : QLabel(parent) {
  setObjectName("installDirectoryWarning");
  setTextFormat(Qt::PlainText);
  setWordWrap(true);
  setContentsMargins(0, 8, 0, 8);
  auto warn = needsDirectoryWarning(engine, path);
  if (!warn.ok()) {
    setText(translate(engine, "Error") + ": " + QString::fromStdString(warn.error()));
    setStyleSheet("color: #ff3b30;");
    setProperty("kind", "error");
  } else if (warn.value()) {
    setText(translate(engine, "install-directory-not-empty-tip"));
    setStyleSheet("color: orange;");
    setProperty("kind", "warning");
  } else {
    hide();
  }
}

InstallPage::InstallPage(UiEngine& engine, QWidget* parent) : QWidget(parent), engine_(engine) {
  setObjectName("installPage");
  chooseDirectory = [this](const QString& start) {
    return QFileDialog::getExistingDirectory(this, QString(), start);
  };
  const QJsonObject opts = QJsonDocument::fromJson(engine.core().install_install_options().toUtf8()).object();

  auto* col = new QVBoxLayout(this);
  auto* title = plain(translate(engine, "Installation"), "title");
  col->addWidget(title);
  auto* row = new QHBoxLayout;
  row->addWidget(plain(translate(engine, "Installation Path") + ":"));
  path_ = new QLineEdit(this);
  path_->setObjectName("installPath");
  path_->setReadOnly(true);
  path_->setText(engine.core().install_install_path());
  row->addWidget(path_, 1);
  change_ = new QPushButton(translate(engine, "Change Path"), this);
  change_->setObjectName("Change Path");
  row->addWidget(change_);
  col->addLayout(row);
  warningSlot_ = new QWidget(this);
  new QVBoxLayout(warningSlot_);
  warningSlot_->layout()->setContentsMargins(0, 0, 0, 0);
  col->addWidget(warningSlot_);
  auto box = [&](const QString& label, const QString& name, bool on) {
    auto* b = new QCheckBox(translate(engine, label), this);
    b->setObjectName(name);
    b->setChecked(on);
    col->addWidget(b);
    return b;
  };
  startMenu_ = box("Create start menu shortcuts", "startMenu", opts.value("STARTMENUSHORTCUTS").toString() != "0");
  desktopIcon_ = box("Create desktop icon", "desktopIcon", opts.value("DESKTOPSHORTCUTS").toString() != "0");
  printer_ = box("Install {" + engine.appName() + "} Printer", "printer", opts.value("PRINTER").toString() == "1");
  auto* agreement = new QWidget(this);
  auto* acol = new QVBoxLayout(agreement);
  acol->addWidget(plain(translate(engine, "agreement_tip")));
  auto* link = new QPushButton(translate(engine, "End-user license agreement"), agreement);
  link->setObjectName("licenseLink");
  link->setFlat(true);
  link->setToolTip(QStringLiteral(VELTRANO_LICENSE_URL));
  connect(link, &QPushButton::clicked, this, [this] { launchUrl(engine_, QStringLiteral(VELTRANO_LICENSE_URL)); });
  acol->addWidget(link);
  col->addWidget(agreement);
  col->addStretch(1);
  auto* bottom = new QHBoxLayout;
  progress_ = new QProgressBar(this);
  progress_->setObjectName("installProgress");
  progress_->setRange(0, 0);
  progress_->hide();
  bottom->addWidget(progress_, 1);
  cancel_ = new QPushButton(translate(engine, "Cancel"), this);
  cancel_->setObjectName("Cancel");
  accept_ = new QPushButton(translate(engine, "Accept and Install"), this);
  accept_->setObjectName("Accept and Install");
  runWithout_ = new QPushButton(translate(engine, "Run without install"), this);
  runWithout_->setObjectName("Run without install");
  runWithout_->setVisible(!engine.core().install_show_run_without_install());
  bottom->addWidget(cancel_);
  bottom->addWidget(accept_);
  bottom->addWidget(runWithout_);
  col->addLayout(bottom);

  connect(change_, &QPushButton::clicked, this, [this] {
    const QString chosen = chooseDirectory(path_->text());
    if (chosen.isEmpty()) return;
    setPath(QDir(chosen).filePath(engine_.core().main_get_app_name_sync()));
  });
  connect(cancel_, &QPushButton::clicked, this, [this] {
    if (QWidget* w = window()) w->close();
  });
  connect(accept_, &QPushButton::clicked, this, [this] { install(); });
  connect(runWithout_, &QPushButton::clicked, this,
          [this] { engine_.core().install_run_without_install(); });
  refreshWarning();
  if (printer_->isChecked()) checkPrinter();
}

InstallPage::~InstallPage() = default;

void InstallPage::setPath(const QString& path) {
  path_->setText(path);
  refreshWarning();
}

void InstallPage::refreshWarning() {
  if (warning_ != nullptr) warning_->deleteLater();
  warning_ = new InstallDirectoryWarning(engine_, path_->text(), warningSlot_);
  warningSlot_->layout()->addWidget(warning_);
}

void InstallPage::setBusy(bool buttons, bool cancel, bool progress) {
  buttonsEnabled_ = buttons;
  progressShown_ = progress;
  for (QWidget* w : {static_cast<QWidget*>(change_), static_cast<QWidget*>(accept_), static_cast<QWidget*>(runWithout_),
                     static_cast<QWidget*>(startMenu_), static_cast<QWidget*>(desktopIcon_),
                     static_cast<QWidget*>(printer_)})
    w->setEnabled(buttons);
  cancel_->setEnabled(cancel);
  progress_->setVisible(progress);
}

void InstallPage::checkPrinter() {
  setBusy(false, true, true);
  auto answered = std::make_shared<bool>(false);
  QPointer<InstallPage> self(this);
  auto finish = [self](std::optional<QString> answer) {
    if (!self) return;
    if (!answer) {
      self->printer_->setChecked(false);
      qWarning() << "Failed to check printer installation status: time-out";
    } else {
      self->printer_->setChecked(*answer == "true");
      if (*answer != "true" && *answer != "false")
        qWarning().noquote() << "Failed to check printer installation status: " + answer->left(256);
    }
    self->setBusy(true, true, false);
  };
  engine_.core().main_get_common("is-printer-installed", [answered, finish](const QString& a) {
    if (std::exchange(*answered, true)) return;
    finish(a);
  });
  engine_.clock->after(kPrinterCheckTimeoutMs, [answered, finish] {
    if (std::exchange(*answered, true)) return;
    finish(std::nullopt);
  });
}

void InstallPage::install() {
  if (!buttonsEnabled_) return;
  const QString path = path_->text();
  setBusy(false, true, false);
  QPointer<InstallPage> self(this);
  confirmInstallDirectory(engine_, this, path, [self, path](bool yes) {
    if (!self) return;
    if (!yes) {
      if (!self->progressShown_) self->setBusy(true, true, false);
      return;
    }
    self->setBusy(false, false, true);
    // A refused install is told, never left under a running progress bar.
    self->engine_.core().install_install_me_checked(
        installOptionsText(self->startMenu_->isChecked(), self->desktopIcon_->isChecked(), self->printer_->isChecked()),
        path, [self](const Checked<void>& r) {
          if (r.ok() || !self) return;
          qWarning().noquote() << "Failed to install: " + r.error;
          self->setBusy(true, true, false);
          showDialog(self->engine_, "install-error", "Error", r.error, {{"OK", false}}, [](bool) {});
        });
  });
}

}  // namespace veltrano::ui
