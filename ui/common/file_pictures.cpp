#include "ui/common/file_pictures.hpp"

#include <QPainter>
#include <QPainterPath>
#include <functional>

namespace veltrano::ui {
namespace {

// Every picture is drawn on a 24 x 24 grid and scaled to the side asked for.
void windowsLogo(QPainter& p) {
  // Four panes leaning back a little, as the logo does.
  p.drawPolygon(QPolygonF({{3, 5.5}, {10.5, 4.5}, {10.5, 11.25}, {3, 11.25}}));
  p.drawPolygon(QPolygonF({{12, 4.25}, {21, 3}, {21, 11.25}, {12, 11.25}}));
  p.drawPolygon(QPolygonF({{3, 12.75}, {10.5, 12.75}, {10.5, 19.5}, {3, 18.5}}));
  p.drawPolygon(QPolygonF({{12, 12.75}, {21, 12.75}, {21, 21}, {12, 19.75}}));
}

void appleLogo(QPainter& p) {
  QPainterPath body;
  body.moveTo(12, 8);
  body.cubicTo(9, 6, 4, 7, 4, 13);
  body.cubicTo(4, 18, 7.5, 22, 9.5, 21.5);
  body.cubicTo(11, 21, 13, 21, 14.5, 21.5);
  body.cubicTo(16.5, 22, 19.5, 18.5, 20, 16.5);
  body.cubicTo(17.5, 15.5, 17, 11, 19.5, 9.5);
  body.cubicTo(17.5, 6.5, 14, 6.5, 12, 8);
  p.drawPath(body);
  QPainterPath leaf;
  leaf.moveTo(12.5, 6.5);
  leaf.cubicTo(12.5, 4, 14, 2.5, 16, 2.5);
  leaf.cubicTo(16, 5, 14.5, 6.5, 12.5, 6.5);
  p.drawPath(leaf);
}

void penguin(QPainter& p, const QColor& color) {
  p.drawEllipse(QRectF(6, 2, 12, 20));  // the body
  p.save();
  p.setBrush(Qt::NoBrush);
  p.setCompositionMode(QPainter::CompositionMode_Clear);
  p.drawEllipse(QRectF(8.5, 9, 7, 11));  // the white belly, cut out of the body
  p.restore();
  p.setBrush(color);
  p.drawEllipse(QRectF(3.5, 18.5, 7, 3.5));  // the feet
  p.drawEllipse(QRectF(13.5, 18.5, 7, 3.5));
}

void androidRobot(QPainter& p) {
  QPainterPath head;
  head.moveTo(4, 11);
  head.arcTo(QRectF(4, 4, 16, 14), 180, -180);
  head.closeSubpath();
  p.drawPath(head);
  p.drawRoundedRect(QRectF(4, 12, 16, 9), 2, 2);
  p.save();
  QPen antenna = p.pen();
  antenna.setWidthF(1.5);
  p.setPen(antenna);
  p.drawLine(QPointF(7.5, 5.5), QPointF(5.5, 2.5));
  p.drawLine(QPointF(16.5, 5.5), QPointF(18.5, 2.5));
  p.setCompositionMode(QPainter::CompositionMode_Clear);
  p.setPen(Qt::NoPen);
  p.drawEllipse(QPointF(9, 8.5), 1.2, 1.2);  // the eyes
  p.drawEllipse(QPointF(15, 8.5), 1.2, 1.2);
  p.restore();
}

void folder(QPainter& p) {
  p.setBrush(QColor(0xF5, 0xB9, 0x3C));
  p.setPen(QPen(QColor(0xC7, 0x8E, 0x1A), 1));
  QPainterPath back;
  back.moveTo(2.5, 6);
  back.lineTo(9, 6);
  back.lineTo(11, 8);
  back.lineTo(21.5, 8);
  back.lineTo(21.5, 19.5);
  back.lineTo(2.5, 19.5);
  back.closeSubpath();
  p.drawPath(back);
  p.setBrush(QColor(0xFF, 0xCD, 0x5E));
  p.drawRect(QRectF(2.5, 10, 19, 9.5));
}

void file(QPainter& p) {
  p.setBrush(QColor(0xF2, 0xF4, 0xF7));
  p.setPen(QPen(QColor(0x7A, 0x86, 0x99), 1));
  QPainterPath page;
  page.moveTo(5.5, 2.5);
  page.lineTo(14.5, 2.5);
  page.lineTo(19.5, 7.5);
  page.lineTo(19.5, 21.5);
  page.lineTo(5.5, 21.5);
  page.closeSubpath();
  p.drawPath(page);
  p.drawPolyline(QPolygonF({{14.5, 2.5}, {14.5, 7.5}, {19.5, 7.5}}));
  for (int i = 0; i < 3; ++i) p.drawLine(QPointF(8, 11.5 + 3 * i), QPointF(17, 11.5 + 3 * i));
}

void drive(QPainter& p) {
  p.setPen(QPen(QColor(0x4A, 0x55, 0x66), 1));
  p.setBrush(QColor(0xC9, 0xD1, 0xDC));
  p.drawRoundedRect(QRectF(2.5, 7.5, 19, 9), 2, 2);
  p.setBrush(QColor(0x3C, 0xC8, 0x5A));
  p.setPen(Qt::NoPen);
  p.drawEllipse(QPointF(18, 12), 1.3, 1.3);  // the activity light
  p.setPen(QPen(QColor(0x4A, 0x55, 0x66), 1));
  p.drawLine(QPointF(5.5, 12), QPointF(13, 12));
}

void computer(QPainter& p) {
  p.setPen(QPen(QColor(0x4A, 0x55, 0x66), 1));
  p.setBrush(QColor(0x2C, 0x8C, 0xFF));
  p.drawRoundedRect(QRectF(2.5, 3.5, 19, 13), 1.5, 1.5);
  p.setBrush(QColor(0x4A, 0x55, 0x66));
  p.drawRect(QRectF(10.5, 16.5, 3, 3));
  p.drawRoundedRect(QRectF(6.5, 19.5, 11, 1.5), 0.75, 0.75);
}

QPixmap canvas(int side, const std::function<void(QPainter&)>& draw) {
  QPixmap pixmap(side, side);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(side / 24.0, side / 24.0);
  draw(p);
  return pixmap;
}

void bin(QPainter& p) {
  p.drawRoundedRect(QRectF(9, 2.5, 6, 2.5), 1, 1);  // the handle
  p.drawRoundedRect(QRectF(3.5, 4.5, 17, 2.5), 1, 1);  // the lid
  QPainterPath body;
  body.moveTo(5.5, 8.5);
  body.lineTo(18.5, 8.5);
  body.lineTo(17.3, 21.5);
  body.lineTo(6.7, 21.5);
  body.closeSubpath();
  p.drawPath(body);
  p.save();
  p.setCompositionMode(QPainter::CompositionMode_Clear);
  for (double x : {9.0, 11.25, 13.5}) p.drawRect(QRectF(x, 11, 1.5, 8));  // the ribs, cut out
  p.restore();
}

// The signs are line drawings: the pen carries the colour, 2 units wide.
void sign(QPainter& p, SignPicture kind, const QColor& color) {
  p.setPen(QPen(color, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  switch (kind) {
    case SignPicture::info:
      p.drawEllipse(QPointF(12, 12), 9.5, 9.5);
      p.drawLine(QPointF(12, 11), QPointF(12, 17));
      p.setBrush(color);
      p.drawEllipse(QPointF(12, 7.5), 0.6, 0.6);
      break;
    case SignPicture::eye: {
      QPainterPath lid;
      lid.moveTo(2, 12);
      lid.cubicTo(6, 5, 18, 5, 22, 12);
      lid.cubicTo(18, 19, 6, 19, 2, 12);
      p.drawPath(lid);
      p.setBrush(color);
      p.drawEllipse(QPointF(12, 12), 3, 3);
      break;
    }
    case SignPicture::pencil:
      p.drawPolygon(QPolygonF({{4, 20}, {5, 15.5}, {16, 4.5}, {19.5, 8}, {8.5, 19}}));
      p.drawLine(QPointF(13.5, 7), QPointF(17, 10.5));
      break;
    case SignPicture::shield: {
      QPainterPath s;
      s.moveTo(12, 2.5);
      s.lineTo(20, 5.5);
      s.lineTo(20, 11);
      s.cubicTo(20, 16, 16.5, 19.5, 12, 21.5);
      s.cubicTo(7.5, 19.5, 4, 16, 4, 11);
      s.lineTo(4, 5.5);
      s.closeSubpath();
      p.setBrush(color);
      p.drawPath(s);
      break;
    }
    case SignPicture::person: {
      p.drawEllipse(QPointF(12, 8), 4, 4);
      QPainterPath body;
      body.moveTo(4, 21);
      body.cubicTo(4, 15, 20, 15, 20, 21);
      p.drawPath(body);
      break;
    }
    case SignPicture::key:
      p.drawEllipse(QPointF(7.5, 12), 4.5, 4.5);
      p.drawLine(QPointF(12, 12), QPointF(21.5, 12));
      p.drawLine(QPointF(18, 12), QPointF(18, 15.5));
      p.drawLine(QPointF(21.5, 12), QPointF(21.5, 15));
      break;
    case SignPicture::openLink:
      p.drawPolyline(QPolygonF({{10, 5}, {4, 5}, {4, 20}, {19, 20}, {19, 14}}));
      p.drawLine(QPointF(11, 13), QPointF(20.5, 3.5));
      p.drawPolyline(QPolygonF({{14, 3.5}, {20.5, 3.5}, {20.5, 10}}));
      break;
  }
}

}  // namespace

PlatformPicture platformPictureOf(const QString& platform) {
  if (platform == QLatin1String("Mac OS")) return PlatformPicture::macOs;
  if (platform == QLatin1String("Linux")) return PlatformPicture::linuxOs;
  if (platform == QLatin1String("Android")) return PlatformPicture::android;
  return PlatformPicture::windows;
}

QPixmap platformPicture(PlatformPicture kind, int side, QColor color) {
  return canvas(side, [kind, color](QPainter& p) {
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    switch (kind) {
      case PlatformPicture::windows: windowsLogo(p); break;
      case PlatformPicture::macOs: appleLogo(p); break;
      case PlatformPicture::linuxOs: penguin(p, color); break;
      case PlatformPicture::android: androidRobot(p); break;
    }
  });
}

QIcon filePicture(FilePicture kind, int side) {
  return QIcon(canvas(side, [kind](QPainter& p) {
    switch (kind) {
      case FilePicture::folder: folder(p); break;
      case FilePicture::file: file(p); break;
      case FilePicture::drive: drive(p); break;
      case FilePicture::computer: computer(p); break;
    }
  }));
}

QPixmap binPicture(int side, QColor color) {
  return canvas(side, [color](QPainter& p) {
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    bin(p);
  });
}

QPixmap signPicture(SignPicture kind, int side, QColor color) {
  return canvas(side, [kind, color](QPainter& p) { sign(p, kind, color); });
}

}  // namespace veltrano::ui
