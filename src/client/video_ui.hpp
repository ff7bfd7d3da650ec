// The video share of a session's UI handler: the table of UI views (each with
// its event sink, the displays it shows and its texture renderer), one RGBA
// slot per display that the UI polls, and the hand-over of a decoded picture
// from a decoder thread into them.
//
// The session object owns one SessionVideoUi for its whole life. Decoder
// threads call on_rgba; the UI thread changes views and consumes slots. The
// view table is behind a read-write lock, the slots behind their own mutex;
// neither is held while the other is taken, nor across a sink call's return
// into the core.
//
// A parked image stays put (neither written nor moved) until every view that
// was told of it has acknowledged it, or has gone or got a new stream: the
// UI reads the bytes in place between rgba_frame() and its acknowledgement.
// A frame's hold keeps its bytes as they are for as long as it lives, past
// the acknowledgement and the session: the UI paints from them without a
// copy, and the decoder writes into a buffer nobody holds.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <vector>

#include "variz/common/convert.hpp"

namespace marivolte::client {

// A notice to one UI view: a new RGBA image in the display's slot, or a
// picture drawn into the display's texture.
struct VideoUiEvent {
  enum class Kind { Rgba, Texture };
  Kind kind = Kind::Rgba;
  int display = 0;
  bool gpu = false;
  friend bool operator==(const VideoUiEvent&, const VideoUiEvent&) = default;
};
using VideoUiEventSink = std::function<void(const VideoUiEvent&)>;

// A view's texture renderer (the UI's plugin side). True only for the first
// picture that reaches the display's texture; called on a decoder thread.
class VideoRenderer {
 public:
  virtual ~VideoRenderer() = default;
  virtual bool on_rgba(int display, const variz::ImageRgb& image) = 0;
  // The peer serves several UI sessions: draw each display into its own texture.
  virtual void set_multi_ui_session(bool) {}
};

struct VideoView {
  std::optional<VideoUiEventSink> events;  // absent until the UI session's stream starts
  std::vector<int> displays;
  std::shared_ptr<VideoRenderer> renderer;
};

class SessionVideoUi {
 public:
  // Returns the view's id for remove_view.
  int add_view(VideoView view);
  void remove_view(int id);
  // A new stream (or none): the view's unacknowledged images count as read.
  void set_view_events(int id, std::optional<VideoUiEventSink> events);
  void set_view_displays(int id, std::vector<int> displays);
  // Images parked for views that still read them are freed when the last
  // one acknowledges; the others go at once.
  void set_use_texture_render(bool on);
  bool use_texture_render() const;
  // The part of the display's picture the view shows and its size there; none
  // when it shows the picture unscaled or not at all.
  // True when that changed what the display's decoder converts.
  bool set_view_shown(int id, int display, std::optional<variz::ShownPart> part);
  // Decoder thread: the part to convert of the display's next picture, when
  // every view that reads its slot shows the same part and no texture
  // renderer draws it; else none (the whole picture).
  std::optional<variz::ShownPart> shown_part(int display) const;

  // Decoder thread, before converting the display's next picture: gives
  // `image` the slot's free buffer (one no hold keeps), if it has one, and
  // frees the decoder's own. The picture is then written where on_rgba parks
  // it and the decoder keeps no buffer between pictures: with the one the UI
  // holds, two in all instead of three. Nothing moves while the slot's image
  // still waits for the UI.
  void lend_buffer(int display, variz::ImageRgb& image);

  // Decoder thread: offers a decoded picture. The buffer may be swapped with
  // the slot's previous one, so `image` holds stale bytes afterwards.
  void on_rgba(int display, variz::ImageRgb& image);

  // UI: runs `use` on the display's undelivered image and marks the slot
  // free; false when there is none.
  bool consume_rgba(int display, const std::function<void(const variz::ImageRgb&)>& use);

  // The parked image of a display as the UI reads it in place: its bytes in
  // the order `fmt` names (libyuv ARGB: blue, green, red, alpha; ABGR: red,
  // green, blue, alpha), the part of the picture they are (none: the whole
  // picture) and the hold over them.
  struct Frame {
    const uint8_t* data = nullptr;
    size_t len = 0;
    uint32_t width = 0, height = 0, stride = 0;
    variz::ImageFormat fmt = variz::ImageFormat::ARGB;
    std::optional<variz::ShownPart> part;
    std::shared_ptr<const variz::ImageRgb> hold;
  };
  std::optional<Frame> rgba_frame(int display);
  // The byte length of the display's slot, parked or not; 0 without one.
  size_t rgba_size(int display);
  // The view acknowledges the display's image.
  void next_rgba(int view, int display);
  // The core wants the display's next image delivered: the slot opens once
  // no view still reads it.
  void mark_rgba_consumed(int display);

 private:
  struct Slot {
    std::shared_ptr<variz::ImageRgb> image = std::make_shared<variz::ImageRgb>();
    std::vector<std::shared_ptr<variz::ImageRgb>> held;  // former images a hold still keeps
    bool valid = false;
    bool retired = false;   // dropped by a texture-mode switch, freed after the last reader
    std::set<int> readers;  // views told of the image that have not acknowledged it
  };
  void forget_reader_locked(int view);
  void settle_locked(std::map<int, Slot>::iterator it);
  // Makes the slot's image one that no hold keeps, so it may be written.
  static void unshare_locked(Slot& s);

  mutable std::shared_mutex views_mu_;
  std::map<int, VideoView> views_;
  std::map<int, std::map<int, variz::ShownPart>> shown_;  // per view and display, the part it shows
  int next_view_ = 1;
  std::atomic<bool> use_texture_render_{false};

  std::mutex slots_mu_;
  std::map<int, Slot> slots_;
};

}  // namespace marivolte::client
