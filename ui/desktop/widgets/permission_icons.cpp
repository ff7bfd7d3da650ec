#include "ui/desktop/widgets/permission_icons.hpp"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace veltrano::ui {
namespace {

// Each picture is drawn on a 24 x 24 grid and scaled to the side asked for.
void keyboard(QPainter& p) {
  p.drawRoundedRect(QRectF(2, 6, 20, 12), 2, 2);
  for (int row = 0; row < 2; ++row)
    for (int k = 0; k < 5; ++k) p.drawPoint(QPointF(5.5 + k * 3.25, 9.5 + row * 3));
  p.drawLine(QPointF(8, 15.5), QPointF(16, 15.5));
}

void clipboard(QPainter& p) {
  p.drawRoundedRect(QRectF(5, 4, 14, 17), 2, 2);
  p.drawRect(QRectF(9, 2.5, 6, 3));
  for (int i = 0; i < 3; ++i) p.drawLine(QPointF(8.5, 10 + i * 3.5), QPointF(15.5, 10 + i * 3.5));
}

void audio(QPainter& p) {
  QPainterPath speaker;
  speaker.moveTo(3, 9.5);
  speaker.lineTo(7, 9.5);
  speaker.lineTo(12, 5);
  speaker.lineTo(12, 19);
  speaker.lineTo(7, 14.5);
  speaker.lineTo(3, 14.5);
  speaker.closeSubpath();
  p.drawPath(speaker);
  p.drawArc(QRectF(10, 8, 8, 8), -60 * 16, 120 * 16);
  p.drawArc(QRectF(9, 4, 14, 16), -60 * 16, 120 * 16);
}

void file(QPainter& p) {
  QPainterPath page;
  page.moveTo(6, 2.5);
  page.lineTo(14, 2.5);
  page.lineTo(19, 7.5);
  page.lineTo(19, 21.5);
  page.lineTo(6, 21.5);
  page.closeSubpath();
  p.drawPath(page);
  p.drawPolyline(QPolygonF({QPointF(14, 2.5), QPointF(14, 7.5), QPointF(19, 7.5)}));
}

void restart(QPainter& p) {
  p.drawArc(QRectF(4, 4, 16, 16), 100 * 16, 290 * 16);
  QPainterPath head;  // the arrow at the arc's start, pointing along it
  head.moveTo(10.5, 1);
  head.lineTo(14.5, 4.2);
  head.lineTo(10.5, 7.5);
  p.drawPath(head);
}

void recording(QPainter& p) {
  p.drawEllipse(QRectF(3, 3, 18, 18));
  p.save();
  p.setBrush(p.pen().color());
  p.drawEllipse(QRectF(8, 8, 8, 8));
  p.restore();
}

void privacy(QPainter& p) {
  QPainterPath eye;
  eye.moveTo(2, 12);
  eye.quadTo(12, 2, 22, 12);
  eye.quadTo(12, 22, 2, 12);
  p.drawPath(eye);
  p.drawEllipse(QRectF(9, 9, 6, 6));
  p.drawLine(QPointF(4, 20), QPointF(20, 4));
}

}  // namespace

QIcon permissionIcon(const QString& name, int side) {
  void (*draw)(QPainter&) = nullptr;
  if (name == QLatin1String("keyboard")) draw = keyboard;
  else if (name == QLatin1String("clipboard")) draw = clipboard;
  else if (name == QLatin1String("audio")) draw = audio;
  else if (name == QLatin1String("file")) draw = file;
  else if (name == QLatin1String("restart")) draw = restart;
  else if (name == QLatin1String("recording")) draw = recording;
  else if (name == QLatin1String("privacy_mode")) draw = privacy;
  if (draw == nullptr || side <= 0) return {};
  QPixmap pm(side, side);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(side / 24.0, side / 24.0);
  QPen pen(Qt::white, 1.8);
  pen.setCapStyle(Qt::RoundCap);
  pen.setJoinStyle(Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  draw(p);
  p.end();
  return QIcon(pm);
}

}  // namespace veltrano::ui
