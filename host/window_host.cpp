#include "host/window_host.hpp"
#include "ui/common/native_relative_mouse.hpp"

#include "host/pixelbuffer_textures.hpp"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QMetaObject>
#include <QScreen>
#include <QWindow>
#include <QWindowStateChangeEvent>

namespace veltrano::host {

// Turns a window's Qt events into the window events of the facility.
class WindowEvents final : public QObject {
 public:
  WindowEvents(WindowHost& host, int id, QObject* parent) : QObject(parent), host_(host), id_(id) {}

  bool eventFilter(QObject* o, QEvent* e) override {
    auto it = host_.windows_.find(id_);
    if (it == host_.windows_.end()) return false;
    auto report = [&](ui::WindowEvent w) {
      const auto copy = it->second.listeners;  // a listener may remove itself
      for (const auto& [token, l] : copy) {
        if (l) l(w);
      }
    };
    switch (e->type()) {
      case QEvent::Close:
        if (it->second.preventClose) {
          e->ignore();
          report(ui::WindowEvent::Close);
          return true;
        }
        return false;
      case QEvent::WindowActivate: report(ui::WindowEvent::Focus); break;
      case QEvent::WindowDeactivate: report(ui::WindowEvent::Blur); break;
      case QEvent::Resize: report(ui::WindowEvent::Resized); break;
      case QEvent::Move: report(ui::WindowEvent::Moved); break;
      case QEvent::WindowStateChange: {
        auto* w = static_cast<QWidget*>(o);
        const auto old = static_cast<QWindowStateChangeEvent*>(e)->oldState();
        const auto now = w->windowState();
        if ((now & Qt::WindowMinimized) && !(old & Qt::WindowMinimized)) report(ui::WindowEvent::Minimize);
        if (!(now & Qt::WindowMinimized) && (old & Qt::WindowMinimized)) report(ui::WindowEvent::Restore);
        if ((now & Qt::WindowMaximized) != (old & Qt::WindowMaximized)) {
          report(now & Qt::WindowMaximized ? ui::WindowEvent::Maximize : ui::WindowEvent::Unmaximize);
        }
        break;
      }
      default: break;
    }
    return false;
  }

 private:
  WindowHost& host_;
  int id_;
};

WindowHost::WindowHost() { make(0); }

WindowHost::~WindowHost() {
  // The engines behind the listeners are gone already; deleting a window may still send it events.
  for (auto& [id, e] : windows_) {
    e.listeners.clear();
    e.handler = nullptr;
  }
  for (auto& [id, e] : windows_) delete e.widget.data();
}

QWidget* WindowHost::make(int id) {
  auto* w = new QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint);
  w->setObjectName(QStringLiteral("window-%1").arg(id));
  w->installEventFilter(new WindowEvents(*this, id, w));
  windows_[id].widget = w;
  return w;
}

int WindowHost::createWindow(const QString& argText) {
  const int id = nextId_++;
  make(id);
  if (starter_) starter_(id, {QStringLiteral("multi_window"), QString::number(id), argText});
  return id;
}

QWidget* WindowHost::window(int id) {
  auto it = windows_.find(id);
  return it == windows_.end() ? nullptr : it->second.widget.data();
}

QList<int> WindowHost::subWindowIds() const {
  QList<int> ids;
  for (const auto& [id, e] : windows_) {
    if (id != 0 && e.widget) ids.push_back(id);
  }
  return ids;
}

void WindowHost::setPreventClose(int id, bool prevent) {
  if (auto it = windows_.find(id); it != windows_.end()) it->second.preventClose = prevent;
}
int WindowHost::addEventListener(int id, EventListener l) {
  auto it = windows_.find(id);
  if (it == windows_.end()) return 0;
  const int token = nextToken_++;
  it->second.listeners.emplace_back(token, std::move(l));
  return token;
}
void WindowHost::removeEventListener(int id, int token) {
  if (auto it = windows_.find(id); it != windows_.end()) {
    std::erase_if(it->second.listeners, [token](const auto& p) { return p.first == token; });
  }
}
void WindowHost::setMethodHandler(int id, MethodHandler h) {
  if (auto it = windows_.find(id); it != windows_.end()) it->second.handler = std::move(h);
}

void WindowHost::invokeMethod(int targetId, const QString& method, const QVariant& arg, int fromWindowId,
                              Answer answer) {
  QMetaObject::invokeMethod(
      context_.get(),
      [this, targetId, method, arg, fromWindowId, answer] {
        QVariant result;
        auto it = windows_.find(targetId);
        if (it != windows_.end() && it->second.handler) {
          auto h = it->second.handler;  // the handler may replace itself
          result = h(method, arg, fromWindowId);
        }
        if (answer) answer(result);
      },
      Qt::QueuedConnection);
}

QList<ui::ScreenInfo> WindowHost::screens() const {
  QList<ui::ScreenInfo> out;
  for (QScreen* s : QGuiApplication::screens()) out.push_back({s->geometry(), s->availableGeometry(), s->devicePixelRatio()});
  return out;
}

QVariant WindowHost::platformCall(const QString& method, const QVariantMap& arg) {
  if (method == QLatin1String("setWindowTheme")) return {};  // the frameless windows draw their own frame
  if (method == QLatin1String("bumpMouse")) {
    QCursor::setPos(QCursor::pos() + QPoint(arg.value(QStringLiteral("dx")).toInt(), arg.value(QStringLiteral("dy")).toInt()));
    return true;
  }
  if (method == QLatin1String("getMacOSWorkAreaSize")) {
    // The usable area of the screen that holds the focused window (else the primary one).
    QWindow* w = QGuiApplication::focusWindow();
    QScreen* screen = w != nullptr && w->screen() != nullptr ? w->screen() : QGuiApplication::primaryScreen();
    if (screen == nullptr) return {};
    const QRect area = screen->availableGeometry();
    return QVariantList{area.width(), area.height()};
  }
  if (core_) {
    if (auto answer = ui::nativeRelativeMouseCall(*core_, method)) return *answer;
  }
  if (method == QLatin1String("close")) {
    // As the window manager's close: the window runs its own close sequence.
    if (QWidget* w = window(arg.value(QStringLiteral("windowId")).toInt())) w->close();
    return {};
  }
  if (method == QLatin1String("terminate")) {
    QCoreApplication::exit(0);
    return {};
  }
  return {};
}

ui::PixelbufferRegistry* WindowHost::pixelbufferTextures() { return &PixelbufferTextures::process(); }

}  // namespace veltrano::host
