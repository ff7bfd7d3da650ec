// The tray's loop inside the Qt backends module: the core checks the display
// first (platform/linux/tray_loop.cpp) and lends its quit hook.
#include <QAction>
#include <QApplication>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>

#include <memory>

#include "kmr_common/log/log.hpp"
#include "platform/linux/qt_backend_loops.hpp"

namespace platform::qt_backends {

namespace {

const kmr_common::log::Logger logger{"vuzadozedid::tray"};
constexpr int kTrayHostPollMs = 1000;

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
      if (spec_.icon_path.empty() || !image_.load(QString::fromStdString(spec_.icon_path)))
        image_.loadFromData(spec_.icon_png.data(), static_cast<int>(spec_.icon_png.size()), "PNG");
      hostSeen_ = QSystemTrayIcon::isSystemTrayAvailable();
      if (hostSeen_) {
        makeIcon();
      } else {
        KMR_LOG_INFO(logger, "{}", kNoTrayHostYet);
      }
      // A tray host (an XEmbed manager or a StatusNotifier watcher) that
      // starts later, or again after a restart, gets a new icon: the toolkit
      // picks the kind of host when an icon is made. No icon waits while no
      // host is there: the toolkit docks a waiting icon on its own, and the
      // new one would dock a second time (the icon shows, goes, shows again).
      QObject::connect(&watch_, &QTimer::timeout, &menu_, [this] {
        const bool now = QSystemTrayIcon::isSystemTrayAvailable();
        if (now && !hostSeen_) {
          KMR_LOG_INFO(logger, "a tray host appeared: the icon shows");
          makeIcon();
        } else if (!now && hostSeen_) {
          icon_.reset();
        }
        hostSeen_ = now;
      });
      watch_.start(kTrayHostPollMs);
    }
    if (spec_.on_started) spec_.on_started(*this);
  }

  void makeIcon() {
    icon_ = std::make_unique<QSystemTrayIcon>(QIcon(QPixmap::fromImage(image_)));
    icon_->setToolTip(QString::fromStdString(spec_.tooltip));
    icon_->setContextMenu(&menu_);
    icon_->show();
  }

  bool icon_shown() const override {
    return icon_ && icon_->isVisible() && QSystemTrayIcon::isSystemTrayAvailable();
  }
  std::string notice() const override { return notice_; }
  std::vector<std::string> menu_texts() const override {
    std::vector<std::string> out;
    for (const QAction* a : menu_.actions()) out.push_back(a->text().toStdString());
    return out;
  }
  void choose(const std::string& id) override {
    if (!spec_.on_item) return;
    const TrayItemResult r = spec_.on_item(id);
    if (!r.notice.empty()) {
      // What the item could not do, where the person who chose it looks.
      notice_ = r.notice;
      KMR_LOG_WARN(logger, "{}", r.notice);
      if (icon_) icon_->showMessage(QString::fromStdString(spec_.tooltip), QString::fromStdString(r.notice),
                                    QSystemTrayIcon::Warning);
    }
    if (!r.keep_running) app_.exit(0);
  }

 private:
  const TraySpec& spec_;
  QApplication& app_;
  QMenu menu_;
  std::vector<std::pair<std::string, QAction*>> actions_;
  QImage image_;
  std::unique_ptr<QSystemTrayIcon> icon_;
  QTimer watch_;
  bool hostSeen_ = false;
  std::string notice_;
};

}  // namespace

kmr_common::Result<int> run_qt_tray(const TraySpec& spec, const std::string& display, const Host& host) {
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
  host.set_quit_hook([&app] { QMetaObject::invokeMethod(&app, [&app] { app.exit(0); }, Qt::QueuedConnection); });
  QTimer::singleShot(0, &app, [&loop] { loop.start(); });
  const int code = app.exec();
  host.set_quit_hook({});
  return code;
}

}  // namespace platform::qt_backends
