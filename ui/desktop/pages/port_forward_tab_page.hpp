// The root of a port-forward window: one tab per peer, each a
// PortForwardPage. It builds the first tab from the window's start
// arguments, answers "new_port_forward", "onDestroy" and "rebuild" from the
// other windows, and closes the window when the last tab is gone.
// Lifecycle: one per port-forward window. Threading: GUI thread only.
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
class PortForwardPage;

class PortForwardTabPage {
 public:
  PortForwardTabPage(UiEngine& engine, QVariantMap params);
  ~PortForwardTabPage();
  DesktopTabController& tabs() { return *tabs_; }
  int windowId() const { return params_.value("windowId").toInt(); }
  bool isRDP() const { return isRDP_; }
  PortForwardPage* page(const QString& key) const;
  QVariant handleMethod(const QString& method, const QVariant& arg, int fromWindowId);
  // The window's close button: every tab goes, then the window.
  void handleWindowCloseButton(std::function<void(bool)> done);
  // The window's view: the tab bar over the pages, the add button at its end.
  QWidget* buildView(QWidget* parent = nullptr);

 private:
  void addTab(const QVariantMap& params, bool isRDP);
  void onRemoveId(const QString& key);
  void dropPage(const QString& key);
  void dropAll();
  UiEngine& engine_;
  QVariantMap params_;
  bool isRDP_ = false;
  std::unique_ptr<DesktopTabController> tabs_;
  // A page may also go with the tab view that holds it.
  std::map<QString, QPointer<PortForwardPage>> pages_;
};

}  // namespace veltrano::ui
