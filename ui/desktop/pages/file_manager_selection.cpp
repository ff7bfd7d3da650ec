// The file list's selection: a click (with Ctrl or Shift), the arrow and
// page keys, and the typed name that jumps to the first entry it begins.
#include <QDebug>
#include <QScrollBar>
#include <QTableView>
#include <algorithm>

#include "ui/common/options.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/desktop/pages/file_manager_view.hpp"

namespace veltrano::ui {
namespace {

int indexOf(const std::vector<EntryPtr>& list, const EntryPtr& e) {
  auto it = std::find(list.begin(), list.end(), e);
  return it == list.end() ? -1 : static_cast<int>(it - list.begin());
}

}  // namespace

std::vector<EntryPtr> navigateSelection(const std::vector<EntryPtr>& shown, const std::vector<EntryPtr>& selected,
                                        int d, bool extend) {
  if (shown.empty()) return {};
  const int n = static_cast<int>(shown.size());
  const int cursor = selected.empty() ? -1 : indexOf(shown, selected.back());
  const int base = cursor >= 0 ? cursor : (d >= 1 ? -1 : n);
  const int target = std::clamp(base + d, 0, n - 1);
  if (!extend || cursor == -1) return {shown[static_cast<size_t>(target)]};
  int anchor = indexOf(shown, selected.front());
  if (anchor < 0) anchor = cursor;
  std::vector<EntryPtr> out;
  const int step = target >= anchor ? 1 : -1;
  for (int i = anchor;; i += step) {
    out.push_back(shown[static_cast<size_t>(i)]);
    if (i == target) break;
  }
  return out;
}

void FileManagerView::onRowClicked(int row, Qt::KeyboardModifiers mods) {
  const auto& shown = model_->shown();
  if (row < 0 || row >= static_cast<int>(shown.size())) return;
  table_->setFocus();
  const EntryPtr e = shown[static_cast<size_t>(row)];
  const qint64 now = engine_.clock->nowMs();
  const int interval = doubleClickTimeMs(engine_);
  const bool dbl = e == lastClicked_ && now - lastClickTime_ < (interval > 0 ? interval : 500);
  lastClickTime_ = now;
  lastClicked_ = e;
  if (dbl) {
    c_.openDirectory(e->path);
    c_.selectedItems.clear();
    selectionChanged();
    return;
  }
  SelectedItems& sel = c_.selectedItems;
  if (mods & Qt::ControlModifier) {
    if (sel.contains(e)) {
      sel.remove(e);
    } else {
      sel.add(e);
    }
  } else if (mods & Qt::ShiftModifier) {
    int lo = row, hi = row;
    for (const auto& s : sel.items) {
      const int i = indexOf(shown, s);
      if (i >= 0) {
        lo = std::min(lo, i);
        hi = std::max(hi, i);
      }
    }
    sel.clear();
    for (int i = lo; i <= hi; ++i) sel.add(shown[static_cast<size_t>(i)]);
  } else {
    sel.clear();
    sel.add(e);
  }
  selectionChanged();
}

void FileManagerView::moveSelectionByKey(int d, bool extend) {
  const auto& shown = model_->shown();
  const auto next = navigateSelection(shown, c_.selectedItems.items, d, extend);
  if (next.empty()) return;
  c_.selectedItems.clear();
  for (const auto& e : next) c_.selectedItems.add(e);
  const int r = indexOf(shown, next.back());
  const int top = kFileRowHeight * r;
  QScrollBar* bar = table_->verticalScrollBar();
  const int h = table_->viewport()->height();
  if (bar->value() > top) {
    bar->setValue(top);
  } else if (top + kFileRowHeight > bar->value() + h) {
    bar->setValue(top + kFileRowHeight - h);
  }
  selectionChanged();
}

int FileManagerView::pageDelta(bool down) const {
  const int offset = table_->verticalScrollBar()->value();
  const int h = table_->viewport()->height();
  const int first = (offset + kFileRowHeight - 1) / kFileRowHeight;
  const int last = (offset + h) / kFileRowHeight - 1;
  const int page = std::max(1, last - first);
  const auto& shown = model_->shown();
  int cursor = c_.selectedItems.items.empty() ? -1 : indexOf(shown, c_.selectedItems.items.back());
  if (c_.selectedItems.items.empty() && !down) cursor = static_cast<int>(shown.size());
  if (down) return cursor < last ? last - cursor : page;
  return cursor > first ? first - cursor : -page;
}

void FileManagerView::jumpToEntry(const EntryPtr& e) {
  const auto& all = c_.directory.entries;
  const int r = indexOf(all, e);
  c_.selectedItems.clear();
  QScrollBar* bar = table_->verticalScrollBar();
  bar->setValue(std::clamp(kFileRowHeight * r, bar->minimum(), bar->maximum()));
  c_.selectedItems.add(e);
  qInfo().noquote() << "focused on " + e->name;
  selectionChanged();
}

void FileManagerView::typeAhead(const QString& buffer, bool next) {
  const auto& all = c_.directory.entries;
  const auto matches = [&](const EntryPtr& e) { return e->name.toLower().startsWith(buffer); };
  if (!next) {
    qInfo().noquote() << "searching for " + buffer;
    c_.selectedItems.clear();
    auto it = std::find_if(all.begin(), all.end(), matches);
    if (it != all.end()) {
      jumpToEntry(*it);
    } else {
      selectionChanged();
    }
    return;
  }
  qInfo().noquote() << "searching next for " + buffer;
  size_t start = 0;
  if (!c_.selectedItems.items.empty()) {
    const int i = indexOf(all, c_.selectedItems.items.front());
    if (i < 0) return;
    start = static_cast<size_t>(i) + 1;
  }
  auto it = std::find_if(all.begin() + static_cast<std::ptrdiff_t>(std::min(start, all.size())), all.end(), matches);
  if (it == all.end()) {
    qInfo().noquote() << "restart search from head";
    it = std::find_if(all.begin(), all.end(), matches);
  }
  if (it == all.end()) {
    c_.selectedItems.clear();
    selectionChanged();
    return;
  }
  jumpToEntry(*it);
}

}  // namespace veltrano::ui
