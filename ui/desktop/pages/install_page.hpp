// The `--install` window: the installation folder and options, the licence
// note, and the buttons that install, run without installing or close. The
// core proposes the defaults and installs; a non-empty target folder asks
// for confirmation first.
// Lifecycle: the window's root, made by the `--install` start-up. Timers run
// on the engine's UiClock. Threading: GUI thread only.
#pragma once

#include <QLabel>
#include <QWidget>
#include <functional>
#include <memory>

#include "ui/common/result.hpp"

class QCheckBox;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace veltrano::ui {

class UiEngine;
class OverlayDialogManager;

inline constexpr int kPrinterCheckTimeoutMs = 5000;

// Whether the folder is an existing, non-empty one other than the current installation.
Result<bool> needsDirectoryWarning(UiEngine& engine, const QString& path);
// Asks before installing into a non-empty folder; done(true) lets the installation go on.
void confirmInstallDirectory(UiEngine& engine, QWidget* page, const QString& path, std::function<void(bool)> done);
// " startmenu", " desktopicon" and " printer" for the options set, in this order.
QString installOptionsText(bool startMenu, bool desktopIcon, bool printer);

// The orange note under the path of a non-empty folder.
class InstallDirectoryWarning : public QLabel {
  Q_OBJECT
 public:
  InstallDirectoryWarning(UiEngine& engine, const QString& path, QWidget* parent = nullptr);
};

class InstallPage : public QWidget {
  Q_OBJECT
 public:
  explicit InstallPage(UiEngine& engine, QWidget* parent = nullptr);
  ~InstallPage() override;

  // The folder picker, from a start folder; empty when cancelled (tests set it).
  std::function<QString(const QString& start)> chooseDirectory;
  void setPath(const QString& path);
  bool buttonsEnabled() const { return buttonsEnabled_; }

 private:
  void setBusy(bool buttons, bool cancel, bool progress);
  void checkPrinter();
  void install();
  void refreshWarning();

  UiEngine& engine_;
  QLineEdit* path_;
  QWidget* warningSlot_;
  InstallDirectoryWarning* warning_ = nullptr;
  QCheckBox *startMenu_, *desktopIcon_, *printer_;
  QProgressBar* progress_;
  QPushButton *change_, *cancel_, *accept_, *runWithout_;
  bool buttonsEnabled_ = true;
  bool progressShown_ = false;
};

}  // namespace veltrano::ui
