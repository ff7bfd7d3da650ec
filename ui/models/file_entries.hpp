// The listings of a file-transfer window: one entry, one directory listing
// read from the core's JSON (checked: every name and size comes from the
// peer), the sort keys, a side's selection, the POSIX and Windows path rules
// of either side, and the plain text a peer's name is shown as.
// Threading: any thread; no shared state.
#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <vector>

#include "ui/common/result.hpp"

namespace veltrano::ui {

// The most entries a listing keeps; the rest is dropped with one log line.
inline constexpr int kMaxListingEntries = 1'000'000;
// The most characters of a peer's name shown in a row, tooltip or dialog.
inline constexpr int kMaxShownNameChars = 1024;

struct Entry {
  int entryType = 4;  // 0 dir, 2 dir link, 3 drive, 4 file, 5 file link
  qint64 modifiedTime = 0;
  QString name;
  QString path;  // set by FileDirectory::format
  qint64 size = 0;
  bool isDirectory() const { return entryType <= 3; }
  bool isDrive() const { return entryType == 3; }
  QDateTime lastModified() const { return QDateTime::fromMSecsSinceEpoch(modifiedTime * 1000); }
};
using EntryPtr = std::shared_ptr<Entry>;

enum class SortBy { name, type, modified, size };
QString sortByText(SortBy s);

struct FileDirectory {
  std::vector<EntryPtr> entries;
  int id = 0;
  QString path;
  // Parses the listing JSON ("id", "path", "entries"). A plain listing's
  // entry named "", ".", ".." or holding "/" or NUL, and a job listing's
  // entry with a "." or ".." piece or an absolute name (its "" is the listed
  // file itself), is dropped (one log
  // line per listing); so are sizes and times outside 0..2^53.
  static Result<FileDirectory> fromJson(const QJsonObject& o);
  static Result<FileDirectory> fromJsonText(const QString& text);
  void format(bool windows, std::optional<SortBy> sort = std::nullopt);
  void changeSortStyle(SortBy sort, bool ascending = true);
  void clear() { *this = FileDirectory{}; }
};

std::vector<EntryPtr> sortList(const std::vector<EntryPtr>& entries, SortBy sort, bool ascending);

// A peer's name as one line of plain text: line breaks become U+23CE, other
// control characters U+FFFD, and it is cut at kMaxShownNameChars.
QString shownName(const QString& name);

class SelectedItems {
 public:
  explicit SelectedItems(bool local) : isLocal(local) {}
  bool isLocal;
  std::vector<EntryPtr> items;
  void add(const EntryPtr& e);
  void remove(const EntryPtr& e);
  void clear() { items.clear(); }
  void selectAll(const std::vector<EntryPtr>& entries) { items = entries; }
  void reconcile(const std::vector<EntryPtr>& entries);
  bool contains(const EntryPtr& e) const;
  bool valid() const;
};

namespace PathUtil {
QString join(const QString& a, const QString& b, bool isWindows);
QStringList split(const QString& path, bool isWindows);
QString dirname(const QString& path, bool isWindows);
QString getOtherSidePath(const QString& mainRoot, const QString& itemPath, bool isMainWindows,
                         const QString& otherRoot, bool isOtherWindows);
bool validName(const QString& name, bool isWindows);
// The root of a path ("/", "C:\", "\\server\share\", "\"), empty when relative.
QString root(const QString& path, bool isWindows);
}  // namespace PathUtil

}  // namespace veltrano::ui
