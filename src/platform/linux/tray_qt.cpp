#include <xcb/xcb.h>

#include <QAction>
#include <QApplication>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>

#include <cstdlib>
#include <memory>

#include "kmr_common/log/log.hpp"
#include "platform/gui_process.hpp"
#include "platform/tray_icon.hpp"

namespace platform {

namespace {

static const kmr_common::log::Logger logger{"vuzadozedid::tray"};

class QtTrayLoop final : public TrayLoop {
 public:
  QtTrayLoop(const TraySpec& spec, QApplication& app) : spec_(spec), app_(app) {
    for (const auto& item : spec.items) {
      QAction* a = menu_.addAction(QString::fromStdString(item.text));
      const std::string id = item.id;
      QObject::connect(a, &QAction::triggered, &menu_, [this, id] { choose(id); });
      actions_.emplace_back(id, a);
    }
  }

  void start() {
    if (spec_.show_icon) {
      if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        KMR_LOG_ERROR(logger, "Failed to create tray icon: no system tray on this display");
      } else {
        QImage image;
        if (spec_.icon_path.empty() || !image.load(QString::fromStdString(spec_.icon_path)))
          image.loadFromData(spec_.icon_png.data(), static_cast<int>(spec_.icon_png.size()), "PNG");
        icon_ = std::make_unique<QSystemTrayIcon>(QIcon(QPixmap::fromImage(image)));
        icon_->setToolTip(QString::fromStdString(spec_.tooltip));
        icon_->setContextMenu(&menu_);
        icon_->show();
      }
    }
    if (spec_.on_started) spec_.on_started(*this);
  }

  bool icon_shown() const override { return icon_ && icon_->isVisible(); }
  std::vector<std::string> menu_texts() const override {
    std::vector<std::string> out;
    for (const QAction* a : menu_.actions()) out.push_back(a->text().toStdString());
    return out;
  }
  void choose(const std::string& id) override {
    if (spec_.on_item && !spec_.on_item(id)) app_.exit(0);
  }

 private:
  const TraySpec& spec_;
  QApplication& app_;
  QMenu menu_;
  std::vector<std::pair<std::string, QAction*>> actions_;
  std::unique_ptr<QSystemTrayIcon> icon_;
};

// Qt ends the process when it cannot open its display: ask the X server first.
kmr_common::Status display_reachable(const std::string& name) {
  if (name.empty()) return kmr_common::make_error("no display for the tray");
  xcb_connection_t* c = xcb_connect(name.c_str(), nullptr);
  const bool ok = xcb_connection_has_error(c) == 0;
  xcb_disconnect(c);
  if (!ok) return kmr_common::make_error("cannot connect to the display " + name + " for the tray");
  return kmr_common::ok_status();
}

}  // namespace

kmr_common::Result<int> run_tray_loop(const TraySpec& spec, const std::string& display_name) {
  const char* env = std::getenv("DISPLAY");
  const std::string display = !display_name.empty() ? display_name : (env ? env : "");
  KMR_TRY(display_reachable(display));
  static std::string platform_arg = "xcb";
  static std::string display_flag = "-display";
  std::string program = "veltrano";
  std::string display_arg = display;
  char* argv[] = {program.data(), display_flag.data(), display_arg.data(), nullptr};
  int argc = 3;
  qputenv("QT_QPA_PLATFORM", QByteArray::fromStdString(platform_arg));
  QApplication app(argc, argv);
  // A loop without windows must not end when none is open.
  app.setQuitOnLastWindowClosed(false);
  QtTrayLoop loop(spec, app);
  set_quit_gui_hook([&app] { QMetaObject::invokeMethod(&app, [&app] { app.exit(0); }, Qt::QueuedConnection); });
  QTimer::singleShot(0, &app, [&loop] { loop.start(); });
  const int code = app.exec();
  set_quit_gui_hook({});
  return code;
}

}  // namespace platform
