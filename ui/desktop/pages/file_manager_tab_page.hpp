// The root of a file-transfer window: one tab per file-transfer session, each
// a FileManagerPage. It builds the first tab from the window's start
// arguments, answers "new_file_transfer", "onDestroy" and "rebuild" from the
// other windows, asks before closing several tabs, and closes the window when
// the last tab is gone.
// Lifecycle: one per file-transfer window. Threading: GUI thread only.
#pragma once

#include <QPointer>
#include <QVariant>
#include <QVariantMap>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>

namespace veltrano::ui {

class UiEngine;
class DesktopTabController;
class FileManagerPage;

class FileManagerTabPage {
 public:
  FileManagerTabPage(UiEngine& engine, QVariantMap params);
  ~FileManagerTabPage();
  DesktopTabController& tabs() { return *tabs_; }
  int windowId() const { return params_.value("windowId").toInt(); }
  FileManagerPage* page(const QString& key) const;
  QVariant handleMethod(const QString& method, const QVariant& arg, int fromWindowId);
  // The window's close button; done(true) lets the window close.
  void handleWindowCloseButton(std::function<void(bool)> done);
  // The window's view: the tab bar over the pages, the add button at its end.
  QWidget* buildView(QWidget* parent = nullptr);
  // The close button of a tab.
  void closeTab(const QString& key);

 private:
  void addTab(const QVariantMap& params);
  void onRemoveId(const QString& key);
  void removeAll();
  // Done(true) when the user cancelled the close in the end-of-session note.
  void auditCloseCancelled(const QString& key, std::function<void(bool)> done);
  UiEngine& engine_;
  QVariantMap params_;
  std::unique_ptr<DesktopTabController> tabs_;
  // A page may also go with the tab view that holds it.
  std::map<QString, QPointer<FileManagerPage>> pages_;
  void dropPage(const QString& key);
};

}  // namespace veltrano::ui
