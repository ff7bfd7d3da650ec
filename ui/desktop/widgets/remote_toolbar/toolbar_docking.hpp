// Where the remote toolbar docks: the edge, the place along it, the drag with
// its preview, and the docking sync that follows the stored peer options and
// "allow-multi-edge-toolbar-dock" while drags and option reads interleave.
// No Qt: the geometry is pure functions and the controller reaches the core
// through the small store it is given.
//
// Lifecycle: one ToolbarDocking per toolbar; initState() when it is built,
// sync() after a redraw, dispose() when it goes (running syncs stop applying).
// Threading: GUI thread only; the store's reads answer later on that thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace veltrano::ui {

enum class ToolbarEdge { top, right, bottom, left };

struct DockPoint {
  double x = 0, y = 0;
  friend bool operator==(const DockPoint&, const DockPoint&) = default;
};
struct DockSize {
  double w = 0, h = 0;
  friend bool operator==(const DockSize&, const DockSize&) = default;
};

const char* toolbarEdgeName(ToolbarEdge e);
// Any other text, the empty one included, is the top edge.
ToolbarEdge parseToolbarEdge(const std::string& s);
inline bool isHorizontalEdge(ToolbarEdge e) { return e == ToolbarEdge::top || e == ToolbarEdge::bottom; }

// The shortest text that reads back to the same number, whole numbers with ".0".
std::string formatFraction(double f);
// Lenient: surrounding blanks allowed; nothing for bad or non-finite text.
std::optional<double> parseFraction(const std::string& s);

// Alignment in -1..1 on each axis.
DockPoint alignmentForEdge(ToolbarEdge e, double fraction);
DockPoint toolbarOffsetForEdge(ToolbarEdge e, DockSize window, DockSize toolbar, double fraction);
// The longer side along the edge; unmeasured: 360 x 40 (or 40 x 360).
DockSize toolbarSizeForEdge(ToolbarEdge e, std::optional<DockSize> measured);
struct FractionBounds {
  double low = 0, high = 1;
  friend bool operator==(const FractionBounds&, const FractionBounds&) = default;
};
FractionBounds fractionBoundsForEdge(ToolbarEdge e, double low, double high);
double fractionForAlignedDrag(double pos, double grab, double low, double extent, double high, double size);
std::string toolbarRawFraction(ToolbarEdge e, const std::string& dragX, bool multiEdge, const std::string& frac);
// Ties go to the earlier edge (top, right, bottom, left); the preview edge
// counts 50 closer so the preview does not flicker.
ToolbarEdge nearestToolbarEdge(DockPoint p, DockSize window, bool multiEdge, ToolbarEdge current,
                               std::optional<ToolbarEdge> preview);

// The drag bounds of horizontal edges from the local options; unreadable
// texts, and a left bound above the right one, give (0, 1) and are rewritten.
FractionBounds readDragBounds(const std::function<std::string(const std::string&)>& get,
                              const std::function<void(const std::string&, const std::string&)>& set);

struct ToolbarDockingOptions {
  ToolbarEdge edge = ToolbarEdge::top;
  double fraction = 0.5;
  bool multiEdge = false;
};
// The docking of each session (by session id), in memory only.
using ToolbarDockingCache = std::map<std::string, ToolbarDockingOptions>;

// The core as the docking sees it.
struct ToolbarDockingStore {
  // session_get_option: the peer option's text, none when unset.
  std::function<void(const std::string& key, std::function<void(std::optional<std::string>)> done)> peerOption;
  std::function<void(const std::string& key, const std::string& value)> setPeerOption;
  std::function<std::string(const std::string& key)> localOption;
  std::function<void(const std::string& key, const std::string& value)> setLocalOption;
  std::function<bool()> peerInfoReady;
  // Runs fn after the next frame.
  std::function<void(std::function<void()> fn)> afterFrame;
};

class ToolbarDocking {
 public:
  ToolbarDocking(ToolbarDockingStore store, ToolbarDockingCache& cache, std::string sessionId);
  ~ToolbarDocking();
  ToolbarDocking(const ToolbarDocking&) = delete;
  ToolbarDocking& operator=(const ToolbarDocking&) = delete;

  // Shows a cached docking at once, then syncs after the first frame.
  void initState();
  void sync(bool force);
  void dispose();

  // The handle strip's drag: press, start, moves, end.
  void readDragBounds();
  void pointerDown(DockPoint global) { pointerDown_ = global; }
  void dragStart(DockSize window);
  void dragUpdate(DockPoint global, DockSize window);
  void dragEnd();

  ToolbarEdge edge() const { return edge_; }
  double fraction() const { return fraction_; }
  bool dragging() const { return dragging_; }
  bool multiEdge() const { return multiEdge_; }
  bool ready() const { return ready_; }
  bool pendingSync() const { return pendingSync_; }
  std::optional<ToolbarEdge> previewEdge() const { return previewEdge_; }
  std::optional<double> previewFraction() const { return previewFraction_; }
  std::optional<DockSize> measured() const { return measured_; }
  void setMeasured(DockSize s) { measured_ = s; }

  // Told after every change of what is shown.
  std::function<void()> onChanged;

 private:
  bool multiEdgeOption() const;
  void ensureGrabOffset(DockPoint p, DockSize window);
  void deferSync();
  void syncAfterDragIfNeeded();
  void finishSync(std::uint64_t n, std::uint64_t epoch, bool m, ToolbarEdge edge, std::string frac,
                  const std::string& dragX, bool fromCache);
  void changed() {
    if (onChanged) onChanged();
  }

  ToolbarDockingStore store_;
  ToolbarDockingCache& cache_;
  std::string sessionId_;
  std::shared_ptr<bool> alive_;
  ToolbarEdge edge_ = ToolbarEdge::top;
  double fraction_ = 0.5;
  bool dragging_ = false, multiEdge_ = false, ready_ = false, pendingSync_ = false;
  std::optional<ToolbarEdge> previewEdge_;
  std::optional<double> previewFraction_;
  std::optional<DockSize> measured_;
  std::uint64_t generation_ = 0, epoch_ = 0;
  FractionBounds bounds_;
  std::optional<DockPoint> pointerDown_, grabOffset_;
  std::optional<double> grabMain_;
  std::optional<DockSize> grabSize_;
};

}  // namespace veltrano::ui
