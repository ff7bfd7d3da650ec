// A remote page over the recording core: its session stream, frames parked
// in the core's slot, a recording pixel-buffer registry, the log lines the
// page writes, and the grab's enterOrLeave calls.
#pragma once

#include <QPainter>
#include <QtGlobal>
#include <mutex>

#include "tests/ui/ui_fixture.hpp"
#include "ui/common/pixelbuffer_registry.hpp"
#include "ui/desktop/pages/remote_page.hpp"
#include "ui/models/ffi.hpp"
#include "ui/models/ffi_model.hpp"

namespace veltrano::ui::testing {

class RecordingTextures final : public PixelbufferRegistry {
 public:
  int create(int key) override {
    log << QString("create %1").arg(key);
    if (failCreate) return -1;
    ids[key] = nextId;
    return nextId++;
  }
  std::uintptr_t nativePointer(int key) override { return ids.count(key) ? 0x1000u + static_cast<unsigned>(key) : 0; }
  void close(int key) override {
    log << QString("close %1").arg(key);
    ids.erase(key);
  }
  bool paint(int id, QPainter& p, const QRectF& target, bool) override {
    painted << QString("%1 %2,%3 %4x%5").arg(id).arg(target.x()).arg(target.y()).arg(target.width()).arg(target.height());
    p.fillRect(target, Qt::red);
    return true;
  }
  void setListener(int, std::function<void()>) override {}
  QStringList log, painted;
  std::map<int, int> ids;
  int nextId = 7;
  bool failCreate = false;
};

// Collects the log lines written while it lives.
class LogCapture {
 public:
  LogCapture() { previous_ = qInstallMessageHandler(&LogCapture::handler); current() = this; }
  ~LogCapture() {
    qInstallMessageHandler(previous_);
    current() = nullptr;
  }
  int count(const QString& part) const {
    std::lock_guard g(mu_);
    return static_cast<int>(lines_.filter(part).size());
  }
  QStringList lines() const {
    std::lock_guard g(mu_);
    return lines_;
  }

 private:
  static LogCapture*& current() {
    static LogCapture* c = nullptr;
    return c;
  }
  static void handler(QtMsgType, const QMessageLogContext&, const QString& msg) {
    if (LogCapture* c = current()) {
      std::lock_guard g(c->mu_);
      c->lines_ << msg;
    }
  }
  mutable std::mutex mu_;
  QStringList lines_;
  QtMessageHandler previous_ = nullptr;
};

// A peer display as the peer info gives it.
inline Display display(double x, double y, int w, int h, double scale = 1) {
  Display d;
  d.x = x;
  d.y = y;
  d.width = w;
  d.height = h;
  d.scale = scale;
  return d;
}

class RemoteFixture : public UiFixture {
 protected:
  RemoteFixture() {
    becomeSessionWindow(3, WindowType::RemoteDesktop, DesktopType::remote);
    hostWindow.textures = &textures;
    core.answers["get_next_texture_key"] = 0;
    core.answer = [this](const QString& name, const QVariantList& args) -> QVariant {
      if (name == "get_next_texture_key") return nextKey++;
      auto it = styles.find(name);
      if (it != styles.end()) return it->second;
      (void)args;
      return {};
    };
  }
  ~RemoteFixture() override { page.reset(); }
  RemotePage& open(RemotePage::Args a = {}) {
    if (a.id.isEmpty()) a.id = "peer1";
    page = std::make_unique<RemotePage>(engine, std::move(a));
    page->ffiModel().hooks.enterOrLeave = [this](bool e) { grabs << (e ? "enter" : "leave"); };
    return *page;
  }
  // One peer display set as the peer info gives it.
  void peerDisplays(const QList<Display>& list, const QString& platform = "Mac OS", int current = 0) {
    auto& m = page->ffiModel();
    m.pi.platform = platform;
    m.pi.displays = list;
    m.pi.currentDisplay = current;
    m.pi.isSet = true;
    m.updateCurDisplay();
    emit m.changed();  // as the peer info's arrival tells the page
  }
  static Display displayAt(double x, double y, int w, int h) { return display(x, y, w, h); }
  // The open page in the 1200 x 800 window, its peer on `platform` with one
  // 1920 x 1080 display; the caller settles.
  void showPageWithOneDisplay(const QString& platform) {
    page->widget()->setParent(window.get());
    page->widget()->resize(1200, 800);
    peerDisplays({displayAt(0, 0, 1920, 1080)}, platform);
    window->resize(1200, 800);
    window->show();
  }
  void stream(const QVariantList& item) { core.streams["session_start"](item); }
  // A parked frame of display d of w x h whose bytes live in `pixels` under
  // the frame's hold; the core's byte order is blue, green, red, alpha (the
  // word `argb` as its 4 bytes in memory).
  void park(int d, int w, int h, quint32 argb, int stride = 0, std::size_t len = 0) {
    stride = stride ? stride : w * 4;
    auto buf = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(stride) * static_cast<std::size_t>(h));
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        std::memcpy(buf->data() + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4, &argb, 4);
    pixels[d] = buf;
    core.frames[static_cast<std::size_t>(d)] = {buf->data(),
                                                len ? len : buf->size(),
                                                static_cast<std::uint32_t>(w),
                                                static_cast<std::uint32_t>(h),
                                                static_cast<std::uint32_t>(stride),
                                                CoreBridge::RgbaFrame::Order::Bgra,
                                                buf,
                                                std::nullopt};
    core.answers["session_get_rgba_size"] = static_cast<qlonglong>(buf->size());
  }
  int acks() const { return static_cast<int>(core.argsOf("session_next_rgba").size()); }

  RecordingTextures textures;
  std::map<QString, QVariant> styles;
  std::map<int, std::shared_ptr<std::vector<std::uint8_t>>> pixels;
  int nextKey = 0;
  QStringList grabs;
  std::unique_ptr<RemotePage> page;
};

}  // namespace veltrano::ui::testing
