#include "ui/models/shared_utils.hpp"

#include <QClipboard>
#include <QDebug>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>

#include <array>
#include <cstdint>

#include "ui/common/options.hpp"
#include "ui/common/toast.hpp"
#include "ui/common/ui_clock.hpp"
#include "ui/common/ui_engine.hpp"

namespace veltrano::ui {
namespace {

struct Named {
  const char* name;
  QRgb rgb;
};
// The tag palette in its cycle order (Material shades 500; pink 200).
constexpr std::array<Named, 12> kPalette = {{{"red", 0xFFF44336},
                                              {"green", 0xFF4CAF50},
                                              {"blue", 0xFF2196F3},
                                              {"orange", 0xFFFF9800},
                                              {"purple", 0xFF9C27B0},
                                              {"grey", 0xFF9E9E9E},
                                              {"cyan", 0xFF00BCD4},
                                              {"lime", 0xFFCDDC39},
                                              {"teal", 0xFF009688},
                                              {"pink", 0xFFF48FB1},
                                              {"indigo", 0xFF3F51B5},
                                              {"brown", 0xFF795548}}};
constexpr QRgb kYellow = 0xFFFFEB3B;

}  // namespace

bool matchPeer(const QString& searchText, const Peer& peer, PeerTabIndex tab) {
  if (searchText.isEmpty()) return true;
  auto has = [&](const QString& field) { return field.toLower().contains(searchText); };
  if (has(peer.id) || has(peer.hostname) || has(peer.username) || has(peer.alias)) return true;
  return (tab == PeerTabIndex::ab || tab == PeerTabIndex::group) && has(peer.note);
}

QColor str2color(const QString& text, int alpha) {
  std::uint64_t hash = 0;  // wraps around as 64-bit arithmetic
  for (QChar c : text) hash = c.unicode() + hash * 31;
  const auto rgb = static_cast<std::uint32_t>(hash & 0xFF7FFF);
  return QColor::fromRgba((static_cast<std::uint32_t>(alpha & 0xFF) << 24) | rgb);
}

QColor str2color2(const QString& name, const QList<QColor>& used) {
  const QString lower = name.toLower();
  for (const auto& p : kPalette) {
    if (lower == QLatin1String(p.name)) return QColor::fromRgba(p.rgb);
  }
  if (lower == QLatin1String("yellow")) return QColor::fromRgba(kYellow);
  std::uint64_t sum = 0;
  for (QChar c : name) sum += c.unicode();
  const QColor picked = QColor::fromRgba(kPalette[sum % kPalette.size()].rgb);
  if (!used.contains(picked)) return picked;
  for (const auto& p : kPalette) {
    if (!used.contains(QColor::fromRgba(p.rgb))) return QColor::fromRgba(p.rgb);
  }
  return picked;
}

int versionCmp(const QString& a, const QString& b) {
  const QStringList x = a.split('.'), y = b.split('.');
  for (qsizetype i = 0; i < std::max(x.size(), y.size()); ++i) {
    const qlonglong p = i < x.size() ? x[i].toLongLong() : 0, q = i < y.size() ? y[i].toLongLong() : 0;
    if (p != q) return p < q ? -1 : 1;
  }
  return 0;
}

QString readableFileSize(double bytes) {
  constexpr double kb = 1024, mb = kb * 1024, gb = mb * 1024;
  if (bytes < kb) return QString::number(bytes, 'f', 2) + " B";
  if (bytes < mb) return QString::number(bytes / kb, 'f', 2) + " KB";
  if (bytes < gb) return QString::number(bytes / mb, 'f', 2) + " MB";
  return QString::number(bytes / gb, 'f', 2) + " GB";
}

QString formatDurationToTime(qint64 seconds) {
  auto two = [](qint64 v) { return QString::number(v).rightJustified(2, QLatin1Char('0')); };
  return two(seconds / 3600) + ":" + two((seconds / 60) % 60) + ":" + two(seconds % 60);
}

QString getConnectionText(UiEngine& engine, bool secure, bool direct, const QString& streamType) {
  const char* base = secure ? (direct ? "Direct and encrypted connection" : "Relayed and encrypted connection")
                            : (direct ? "Direct and unencrypted connection" : "Relayed and unencrypted connection");
  const QString text = translate(engine, QString::fromLatin1(base));
  if (streamType.isEmpty()) return text;
  return text + " (" + (streamType == QLatin1String("Relay") ? QStringLiteral("TCP") : streamType) + ")";
}

void onCopyFingerprint(UiEngine& engine, const QString& fingerprint) {
  if (fingerprint.isEmpty()) {
    showToast(engine, engine.window(), translate(engine, QStringLiteral("no fingerprints")));
    return;
  }
  QGuiApplication::clipboard()->setText(fingerprint);
  showToast(engine, engine.window(), fingerprint + "\n" + translate(engine, QStringLiteral("Copied")));
}

}  // namespace veltrano::ui
