#include "ui/models/file_entries.hpp"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <algorithm>
#include <unordered_map>

#include "ui/common/foreign_text.hpp"

namespace veltrano::ui {
namespace {


constexpr double kMaxExactNumber = 9007199254740992.0;  // 2^53

// A missing or null key reads as the default; another type fails.
bool readInt(const QJsonObject& o, const char* key, qint64& out) {
  const QJsonValue v = o.value(key);
  if (v.isUndefined() || v.isNull()) return true;
  if (!v.isDouble()) return false;
  const double d = v.toDouble();
  if (!(d >= 0 && d <= kMaxExactNumber) || d != static_cast<double>(static_cast<qint64>(d))) return false;
  out = static_cast<qint64>(d);
  return true;
}

bool isSep(QChar c, bool windows) { return c == '/' || (windows && c == '\\'); }

bool plainNameOk(const QString& n) {
  return !n.isEmpty() && n != "." && n != ".." && !n.contains('/') && !n.contains(QChar(0));
}

// A job listing names files relative to its directory, possibly with pieces;
// the empty name is the listed path itself (a single file).
bool relativeNameOk(const QString& n) {
  if (n.isEmpty()) return true;
  if (n.contains(QChar(0)) || n.startsWith('/') || n.startsWith('\\')) return false;
  if (n.size() >= 2 && n[1] == ':') return false;
  for (const QString& piece : n.split(QRegularExpression("[/\\\\]"))) {
    if (piece == ".." || piece == ".") return false;
  }
  return true;
}

QString lower(const QString& s) { return s.toLower(); }
QString ext(const QString& name) {
  const QString l = name.toLower();
  const int dot = l.lastIndexOf('.');
  return dot < 0 ? l : l.mid(dot + 1);
}

}  // namespace

QString sortByText(SortBy s) {
  switch (s) {
    case SortBy::name: return "Name";
    case SortBy::type: return "Type";
    case SortBy::modified: return "Modified";
    case SortBy::size: return "Size";
  }
  return {};
}

Result<FileDirectory> FileDirectory::fromJson(const QJsonObject& o) {
  if (!o.value("id").isDouble() || !o.value("path").isString() || !o.value("entries").isArray())
    return make_error("listing without id, path or entries");
  FileDirectory d;
  const double id = o.value("id").toDouble();
  if (!(id >= -2147483648.0 && id <= 2147483647.0)) return make_error("listing id out of range");
  d.id = static_cast<int>(id);
  d.path = o.value("path").toString();
  const QJsonArray arr = o.value("entries").toArray();
  const bool job = d.id >= 1;
  int dropped = 0;
  d.entries.reserve(std::min<qsizetype>(arr.size(), kMaxListingEntries));
  for (const QJsonValue& v : arr) {
    if (!v.isObject()) return make_error("listing entry is not an object");
    const QJsonObject e = v.toObject();
    auto entry = std::make_shared<Entry>();
    qint64 type = 4;
    const QJsonValue name = e.value("name");
    if (!(name.isString() || name.isUndefined() || name.isNull())) return make_error("entry name is not a text");
    entry->name = name.toString();
    if (!readInt(e, "entry_type", type) || !readInt(e, "modified_time", entry->modifiedTime) ||
        !readInt(e, "size", entry->size) || type > 5) {
      ++dropped;
      continue;
    }
    entry->entryType = static_cast<int>(type);
    if (!(job ? relativeNameOk(entry->name) : plainNameOk(entry->name))) {
      ++dropped;
      continue;
    }
    if (static_cast<int>(d.entries.size()) >= kMaxListingEntries) {
      qWarning().noquote() << "[FileDirectory] listing above" << kMaxListingEntries << "entries, the rest is dropped";
      break;
    }
    d.entries.push_back(std::move(entry));
  }
  if (dropped > 0) qWarning().noquote() << "[FileDirectory] dropped" << dropped << "unsafe entries of a listing";
  return d;
}

Result<FileDirectory> FileDirectory::fromJsonText(const QString& text) {
  QJsonParseError err{};
  const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &err);
  if (!doc.isObject()) return make_error("bad listing JSON: " + err.errorString().toStdString());
  return fromJson(doc.object());
}

void FileDirectory::format(bool isWindows, std::optional<SortBy> sort) {
  for (auto& e : entries) e->path = PathUtil::join(path, e->name, isWindows);
  if (sort) changeSortStyle(*sort, true);
}

void FileDirectory::changeSortStyle(SortBy sort, bool ascending) { entries = sortList(entries, sort, ascending); }

std::vector<EntryPtr> sortList(const std::vector<EntryPtr>& entries, SortBy sort, bool ascending) {
  std::vector<EntryPtr> dirs, files;
  for (const auto& e : entries) (e->isDirectory() ? dirs : files).push_back(e);
  const auto byName = [](const EntryPtr& a, const EntryPtr& b) { return lower(a->name) < lower(b->name); };
  std::vector<EntryPtr> out;
  if (sort == SortBy::modified) {
    out = entries;
    std::stable_sort(out.begin(), out.end(),
                     [](const EntryPtr& a, const EntryPtr& b) { return a->modifiedTime > b->modifiedTime; });
    if (!ascending) std::reverse(out.begin(), out.end());
    return out;
  }
  std::stable_sort(dirs.begin(), dirs.end(), byName);
  switch (sort) {
    case SortBy::name: std::stable_sort(files.begin(), files.end(), byName); break;
    case SortBy::type:
      std::stable_sort(files.begin(), files.end(),
                       [](const EntryPtr& a, const EntryPtr& b) { return ext(a->name) < ext(b->name); });
      break;
    case SortBy::size:
      std::stable_sort(files.begin(), files.end(), [](const EntryPtr& a, const EntryPtr& b) { return a->size > b->size; });
      break;
    case SortBy::modified: break;
  }
  if (!ascending) {
    std::reverse(dirs.begin(), dirs.end());
    std::reverse(files.begin(), files.end());
  }
  out = std::move(dirs);
  out.insert(out.end(), files.begin(), files.end());
  return out;
}

QString shownName(const QString& name) { return foreignText(name, kMaxShownNameChars, Breaks::marks, true); }

void SelectedItems::add(const EntryPtr& e) {
  if (!e || e->isDrive() || contains(e)) return;
  items.push_back(e);
}
void SelectedItems::remove(const EntryPtr& e) { items.erase(std::remove(items.begin(), items.end(), e), items.end()); }
bool SelectedItems::contains(const EntryPtr& e) const { return std::find(items.begin(), items.end(), e) != items.end(); }
bool SelectedItems::valid() const {
  return std::any_of(items.begin(), items.end(), [](const EntryPtr& e) { return !e->isDrive(); });
}
void SelectedItems::reconcile(const std::vector<EntryPtr>& entries) {
  if (items.empty()) return;
  std::unordered_map<QString, EntryPtr> byPath;
  for (const auto& e : entries) byPath.emplace(e->path, e);
  std::vector<EntryPtr> kept;
  for (const auto& old : items) {
    auto it = byPath.find(old->path);
    if (it != byPath.end() && it->second->entryType == old->entryType) kept.push_back(it->second);
  }
  items = std::move(kept);
}

namespace PathUtil {

QString root(const QString& p, bool win) {
  if (!win) return p.startsWith('/') ? QString("/") : QString();
  if (p.size() >= 2 && isSep(p[0], true) && isSep(p[1], true)) {
    // \\server\share\ : the prefix up to the separator after the share.
    int i = 2, seps = 0;
    for (; i < p.size(); ++i) {
      if (isSep(p[i], true) && ++seps == 2) return p.left(i + 1);
    }
    return p;
  }
  if (p.size() >= 2 && p[1] == ':' && p[0].isLetter()) {
    if (p.size() >= 3 && isSep(p[2], true)) return p.left(3);
    return p.left(2);
  }
  if (!p.isEmpty() && isSep(p[0], true)) return p.left(1);
  return {};
}

QString join(const QString& a, const QString& b, bool win) {
  if (!root(b, win).isEmpty()) return b;
  if (a.isEmpty()) return b;
  if (isSep(a.back(), win)) return a + b;
  return a + (win ? "\\" : "/") + b;
}

QStringList split(const QString& path, bool win) {
  const QString r = root(path, win);
  QStringList out;
  if (!r.isEmpty()) out << r;
  QString cur;
  for (qsizetype i = r.size(); i < path.size(); ++i) {
    if (isSep(path[i], win)) {
      if (!cur.isEmpty()) out << cur;
      cur.clear();
    } else {
      cur += path[i];
    }
  }
  if (!cur.isEmpty()) out << cur;
  return out;
}

QString dirname(const QString& path, bool win) {
  const QString r = root(path, win);
  QString rest = path.mid(r.size());
  while (!rest.isEmpty() && isSep(rest.back(), win)) rest.chop(1);
  if (rest.isEmpty()) return r.isEmpty() ? QString(".") : r;
  qsizetype i = rest.size() - 1;
  while (i >= 0 && !isSep(rest[i], win)) --i;
  if (i < 0) return r.isEmpty() ? QString(".") : r;
  rest = rest.left(i);
  while (!rest.isEmpty() && isSep(rest.back(), win)) rest.chop(1);
  return r + rest;
}

QString getOtherSidePath(const QString& mainRoot, const QString& itemPath, bool mainWin, const QString& otherRoot,
                         bool otherWin) {
  const QStringList base = split(mainRoot, mainWin), item = split(itemPath, mainWin);
  qsizetype k = 0;
  while (k < base.size() && k < item.size() && base[k] == item[k]) ++k;
  QString out = otherRoot;
  for (qsizetype i = k; i < item.size(); ++i) out = join(out, item[i], otherWin);
  return out;
}

bool validName(const QString& name, bool win) {
  if (name.isEmpty()) return false;
  if (win) {
    static const QString bad = "<>:\"/\\|?*";
    return std::none_of(name.begin(), name.end(), [](QChar c) { return bad.contains(c); });
  }
  return !name.contains('/') && !name.contains(QChar(0));
}

}  // namespace PathUtil
}  // namespace veltrano::ui
