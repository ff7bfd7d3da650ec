// The record module (libmarivolte_record.so): Containers over Muxer and
// WebmFile. Every call catches what the muxers might throw, so nothing crosses
// back into the core.
#include "dadodur/muxer.hpp"
#include "kmr_common/module/shared_module.hpp"
#include "variz/record/containers.hpp"

namespace dadodur {
namespace {

class GuardedMp4 final : public Mp4Writer {
 public:
  explicit GuardedMp4(Muxer m) : m_(std::move(m)) {}
  kmr_common::Status write_video(std::span<const uint8_t> data, bool key) override {
    try {
      return m_.write_video(data, key);
    } catch (...) {
      return kmr_common::make_error("writing the MP4 file failed");
    }
  }
  kmr_common::Status write_tail() override {
    try {
      return m_.write_tail();
    } catch (...) {
      return kmr_common::make_error("writing the MP4 trailer failed");
    }
  }

 private:
  Muxer m_;
};

class GuardedWebm final : public WebmWriter {
 public:
  explicit GuardedWebm(std::unique_ptr<WebmFile> f) : f_(std::move(f)) {}
  bool write(std::span<const uint8_t> data, int64_t pts_ms, bool key) override {
    try {
      return f_->write(data, pts_ms, key);
    } catch (...) {
      return false;
    }
  }
  void finish() override {
    try {
      f_->finish();
    } catch (...) {
    }
  }

 private:
  std::unique_ptr<WebmFile> f_;
};

class Files final : public variz::record::Containers {
 public:
  std::unique_ptr<Mp4Writer> new_mp4(MuxerConfig cfg, SteadyClock clock) const override {
    try {
      auto m = Muxer::create(std::move(cfg), std::move(clock));
      return m ? std::make_unique<GuardedMp4>(std::move(*m)) : nullptr;
    } catch (...) {
      return nullptr;
    }
  }
  kmr_common::Result<std::unique_ptr<WebmWriter>> new_webm(const std::string& path, uint32_t width, uint32_t height,
                                                           WebmCodec codec) const override {
    try {
      KMR_TRY_ASSIGN(auto f, WebmFile::create(path, width, height, codec));
      return std::unique_ptr<WebmWriter>(std::make_unique<GuardedWebm>(std::move(f)));
    } catch (...) {
      return kmr_common::make_error("Failed to create webm mux");
    }
  }
};

}  // namespace
}  // namespace dadodur

extern "C" __attribute__((visibility("default"))) const void* veltrano_record_containers(
    const kmr_common::module::ModuleHost* host) {
  if (!kmr_common::module::adopt_host(host)) return nullptr;
  static const dadodur::Files files;
  return &files;
}
