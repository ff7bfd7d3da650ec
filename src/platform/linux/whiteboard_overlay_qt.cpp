#include "platform/linux/whiteboard_overlay_qt.hpp"

#include <QApplication>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QRegion>
#include <QScreen>

#include <mutex>

#include "kmr_common/log/log.hpp"
#include "platform/linux/qt_backend_loops.hpp"

namespace platform {
namespace {

namespace wb = marivolte::whiteboard;
const kmr_common::log::Logger logger{"vuzadozedid::whiteboard::server"};

// A peer's name is the label: a longer one is cut, so a stranger's name
// cannot cover the screen.
constexpr qsizetype kMaxLabelChars = 64;
constexpr int kFadeFrameMs = 16;
// Antialiased edges and the rings' growth between shape and paint.
constexpr int kShapeMargin = 2;

QString label_text(const std::string& text) {
  QString s = QString::fromStdString(text).left(kMaxLabelChars);
  for (auto& ch : s) {
    if (ch.category() == QChar::Other_Control || ch == QChar::LineSeparator || ch == QChar::ParagraphSeparator) {
      ch = QChar(' ');
    }
  }
  return s;
}

QFont label_font() {
  QFont f;
  f.setPixelSize(14);
  f.setWeight(QFont::Normal);
  return f;
}

QColor colour(const wb::Rgba& c) { return QColor(c.r, c.g, c.b, c.a); }

QPolygonF polygon(const wb::Arrow& a) {
  QPolygonF p;
  for (const auto& pt : a.polygon) p << QPointF(pt.x, pt.y);
  return p;
}

QRectF box(const wb::Label& l) {
  return QRectF(QPointF(l.box_min.x, l.box_min.y), QPointF(l.box_max.x, l.box_max.y)).normalized();
}

QRegion region_of(const wb::Shapes& s) {
  QRegion r;
  for (const auto& a : s.arrows) r += QRegion(polygon(a).boundingRect().toAlignedRect().adjusted(-kShapeMargin, -kShapeMargin, kShapeMargin, kShapeMargin));
  for (const auto& l : s.labels) r += QRegion(box(l).toAlignedRect().adjusted(-1, -1, 1, 1));
  for (const auto& g : s.rings) {
    const int outer = static_cast<int>(g.radius) + 1 + 2 * kShapeMargin;
    const int inner = std::max(0, static_cast<int>(g.radius) - 1 - kShapeMargin);
    const QPoint c(static_cast<int>(g.centre.x), static_cast<int>(g.centre.y));
    QRegion ring(QRect(c - QPoint(outer, outer), QSize(2 * outer, 2 * outer)), QRegion::Ellipse);
    if (inner > 0) ring -= QRegion(QRect(c - QPoint(inner, inner), QSize(2 * inner, 2 * inner)), QRegion::Ellipse);
    r += ring;
  }
  return r;
}

}  // namespace

WhiteboardWindow::WhiteboardWindow(WhiteboardOverlay& owner, size_t index, const QRect& geometry)
    : QWidget(nullptr,
              Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowTransparentForInput |
                  Qt::WindowDoesNotAcceptFocus | Qt::Tool | Qt::X11BypassWindowManagerHint),
      owner_(owner),
      index_(index) {
  setAttribute(Qt::WA_TranslucentBackground);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_ShowWithoutActivating);
  setWindowTitle(WhiteboardOverlay::kTitle);
  setGeometry(geometry);
}

void WhiteboardWindow::paintEvent(QPaintEvent*) {
  const wb::Shapes shapes = owner_.shapes(index_);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setCompositionMode(QPainter::CompositionMode_Source);
  p.fillRect(rect(), Qt::transparent);
  p.setCompositionMode(QPainter::CompositionMode_SourceOver);
  for (const auto& g : shapes.rings) {
    p.setPen(QPen(colour(g.colour), 2));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QPointF(g.centre.x, g.centre.y), g.radius, g.radius);
  }
  p.setFont(label_font());
  for (const auto& a : shapes.arrows) {
    p.setPen(Qt::NoPen);
    p.setBrush(colour(a.colour));
    p.drawPolygon(polygon(a));
  }
  for (const auto& l : shapes.labels) {
    const QRectF b = box(l);
    QPainterPath path;
    const double radius = std::min(5.0, std::min(b.width(), b.height()) / 2);
    path.addRoundedRect(b, radius, radius);
    p.fillPath(path, Qt::white);
    p.setPen(Qt::black);
    p.drawText(QRectF(QPointF(l.text_top_left.x, l.text_top_left.y), QSizeF(1e6, 1e6)),
               Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, label_text(l.text));
  }
}

kmr_common::Result<std::unique_ptr<WhiteboardOverlay>> WhiteboardOverlay::create(Now now) {
  const auto screens = QGuiApplication::screens();
  if (screens.isEmpty()) return kmr_common::make_error("no screen to show the whiteboard on");
  std::vector<wb::OverlayScene::Screen> areas;
  for (QScreen* s : screens) {
    const QRect g = s->geometry();
    areas.push_back({wb::Point{static_cast<double>(g.x()), static_cast<double>(g.y())},
                     static_cast<double>(g.width()), static_cast<double>(g.height())});
  }
  auto overlay = std::unique_ptr<WhiteboardOverlay>(new WhiteboardOverlay(std::move(now), std::move(areas)));
  for (size_t i = 0; i < static_cast<size_t>(screens.size()); ++i) {
    overlay->windows_.push_back(
        std::make_unique<WhiteboardWindow>(*overlay, i, screens[static_cast<qsizetype>(i)]->geometry()));
  }
  return overlay;
}

WhiteboardOverlay::WhiteboardOverlay(Now now, std::vector<wb::OverlayScene::Screen> screens)
    : now_(std::move(now)),
      scene_(std::move(screens), [](const std::string& text) -> std::optional<std::array<double, 4>> {
        const QFontMetricsF fm(label_font());
        return std::array<double, 4>{0, 0, fm.horizontalAdvance(label_text(text)), fm.height()};
      }) {
  fade_.setInterval(kFadeFrameMs);
  QObject::connect(&fade_, &QTimer::timeout, [this] {
    bool fading = false;
    for (size_t i = 0; i < windows_.size(); ++i) fading |= !shapes(i).rings.empty();
    if (!fading) fade_.stop();
  });
}

wb::Shapes WhiteboardOverlay::shapes(size_t i) { return scene_.draw(i, now_()); }

bool WhiteboardOverlay::apply(const wb::Outgoing& event) {
  if (std::holds_alternative<marivolte::ipc::Unit<"Exit">>(event.event)) return false;
  if (!scene_.apply(event.key, event.event, now_())) return true;
  // An arrow may have left another screen: every window is shaped again.
  bool fading = false;
  for (size_t i = 0; i < windows_.size(); ++i) {
    const wb::Shapes s = shapes(i);
    fading |= !s.rings.empty();
    WhiteboardWindow& w = *windows_[i];
    const QRegion r = region_of(s);
    if (r.isEmpty()) {
      w.hide();
      continue;
    }
    w.setMask(r);
    if (!w.isVisible()) w.show();
    w.update();
  }
  if (fading && !fade_.isActive()) fade_.start();
  return true;
}

// The windows inside the Qt backends module; the core runs the channel
// (platform/linux/whiteboard_overlay_run.cpp).
kmr_common::Status qt_backends::run_qt_whiteboard(const qt_backends::WhiteboardChannel& channel) {
  static std::string program = "veltrano";
  char* argv[] = {program.data(), nullptr};
  int argc = 1;
  QApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);
  auto overlay = WhiteboardOverlay::create([] { return std::chrono::steady_clock::now(); });
  if (!overlay.ok()) {
    KMR_LOG_ERROR(logger, "Failed to create event loop: {}", overlay.error());
    return kmr_common::make_error(overlay.error());
  }
  WhiteboardOverlay& ov = **overlay;
  // Posts reach the loop only while it runs; after it the channel's thread is told no.
  struct Gate {
    std::mutex mu;
    bool open = true;
  };
  auto gate = std::make_shared<Gate>();
  std::function<bool(wb::Outgoing)> post = [gate, &app, &ov](wb::Outgoing o) {
    std::lock_guard lk(gate->mu);
    if (!gate->open) return false;
    return QMetaObject::invokeMethod(
        &app, [&app, &ov, o = std::move(o)] {
          if (!ov.apply(o)) app.exit(0);
        },
        Qt::QueuedConnection);
  };
  // Closed and joined before the windows and the application go, also when the loop throws.
  struct Closer {
    std::shared_ptr<Gate> gate;
    const qt_backends::WhiteboardChannel& channel;
    ~Closer() {
      {
        std::lock_guard lk(gate->mu);
        gate->open = false;
      }
      channel.stop();
    }
  } closer{gate, channel};
  channel.start(post);
  const int code = app.exec();
  if (code != 0) return kmr_common::make_error("the whiteboard's window loop ended with " + std::to_string(code));
  return {};
}

}  // namespace platform
