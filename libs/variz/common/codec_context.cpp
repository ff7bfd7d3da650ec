/*
 * Keeps the process's current codec context in one atomic slot, filled with a default on first
 * use, which readers load and start-up replaces.
 */
#include "variz/common/codec_context.hpp"

#include <atomic>

namespace variz {
namespace {

std::atomic<std::shared_ptr<CodecContext>>& slot() {
  static std::atomic<std::shared_ptr<CodecContext>> s{
      std::make_shared<CodecContext>(std::make_shared<MemoryCodecOptions>(), std::make_shared<NoHardwareCodecs>())};
  return s;
}

}  // namespace

// The negotiation is built from the members, as the parameters are already moved from; both
// pointers must be non-null.
CodecContext::CodecContext(std::shared_ptr<CodecOptions> options, std::shared_ptr<HwCodecLayer> hw,
                           const SystemInfo& sys)
    : options_(std::move(options)), hw_(std::move(hw)), sys_(sys), negotiation_(*options_, sys_, *hw_) {}

std::shared_ptr<CodecContext> process_codec_context() { return slot().load(); }

void install_process_codec_context(std::shared_ptr<CodecContext> ctx) { slot().store(std::move(ctx)); }

}  // namespace variz
