#include "ui/utils/download_paths.hpp"

#include <sys/stat.h>

#include <QDir>
#include <QStringList>
#include <optional>

namespace veltrano::ui {
namespace {


QStringList components(const QString& path, bool windows) {
  QString p = path;
  if (windows) p.replace(QLatin1Char('\\'), QLatin1Char('/'));
  QStringList out;
  for (const QString& c : p.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
    if (c != QLatin1String(".")) out << c;
  }
  return out;
}

bool samePart(const QString& a, const QString& b, bool windows) {
  return windows ? a.compare(b, Qt::CaseInsensitive) == 0 : a == b;
}

Error invalid(const QString& dir) {
  return make_error(("Invalid download directory: " + dir).toStdString());
}

// The components of dir below base (none: dir is base), or nothing when dir
// is not inside base.
std::optional<QStringList> below(const QString& base, const QString& dir) {
  const QStringList b = components(QDir::cleanPath(base), false), d = components(QDir::cleanPath(dir), false);
  if (d.size() < b.size()) return std::nullopt;
  for (qsizetype i = 0; i < b.size(); ++i) {
    if (b[i] != d[i]) return std::nullopt;
  }
  return d.mid(b.size());
}

}  // namespace

bool DownloadPaths::validName(const QString& name, bool windows) {
  if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")) return false;
  if (name.contains(QChar(0)) || name.contains(QLatin1Char('/'))) return false;
  if (windows) {
    for (QChar c : QStringLiteral("<>:\"\\|?*")) {
      if (name.contains(c)) return false;
    }
    if (name.endsWith(QLatin1Char('.')) || name.endsWith(QLatin1Char(' '))) return false;
  }
  return true;
}

Result<QString> DownloadPaths::mapDirectory(const QString& remoteBase, const QString& remoteDir,
                                                        const QString& localTarget, bool localIsWindows,
                                                        bool remoteIsWindows) {
  const QStringList dir = components(remoteDir, remoteIsWindows);
  if (remoteDir.contains(QChar(0)) || dir.contains(QStringLiteral(".."))) return invalid(remoteDir);
  const QStringList base = components(remoteBase, remoteIsWindows);
  if (dir.size() < base.size()) return invalid(remoteDir);
  for (qsizetype i = 0; i < base.size(); ++i) {
    if (!samePart(base[i], dir[i], remoteIsWindows)) return invalid(remoteDir);
  }
  const QStringList rel = dir.mid(base.size());
  if (rel.isEmpty()) return localTarget;
  for (const QString& c : rel) {
    if (!validName(c, localIsWindows)) return invalid(remoteDir);
  }
  const QChar sep = localIsWindows ? QLatin1Char('\\') : QLatin1Char('/');
  QString out = localTarget;
  for (const QString& c : rel) {
    if (!out.endsWith(sep)) out += sep;
    out += c;
  }
  return out;
}

Status DownloadPaths::ensureNoLinks(const QString& localBase, const QString& localDir) {
  const auto rel = below(localBase, localDir);
  if (!rel || rel->isEmpty()) return invalid(localDir);
  QString path = QDir::cleanPath(localBase);
  for (const QString& c : *rel) {
    path += QLatin1Char('/') + c;
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) continue;  // not there yet: passes
    if (S_ISLNK(st.st_mode)) return make_error(("Download directory contains a link: " + path).toStdString());
  }
  return ok_status();
}

}  // namespace veltrano::ui
