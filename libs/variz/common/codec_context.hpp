// The process-wide services of the codec layer: its options, the hardware codec
// layer, the machine's system information and the one codec negotiation of
// the process.
//
// Lifecycle: the first use creates a default context (in-memory options, no
// hardware codecs, this machine); the process's start-up installs the real one
// (configuration store, hardware codec layer) before any connection or video
// service exists. Readers hold a shared_ptr, so a context stays alive while in
// use. Thread-safe.
#pragma once

#include <memory>

#include "variz/common/codec_base.hpp"
#include "variz/common/codec_options.hpp"
#include "variz/common/hw_codec.hpp"
#include "variz/common/negotiation.hpp"

namespace variz {

class CodecContext {
 public:
  CodecContext(std::shared_ptr<CodecOptions> options, std::shared_ptr<HwCodecLayer> hw,
               const SystemInfo& sys = host_system_info());
  CodecContext(const CodecContext&) = delete;
  CodecContext& operator=(const CodecContext&) = delete;

  CodecOptions& options() { return *options_; }
  HwCodecLayer& hw() { return *hw_; }
  const SystemInfo& sys() const { return sys_; }
  CodecNegotiation& negotiation() { return negotiation_; }

 private:
  std::shared_ptr<CodecOptions> options_;
  std::shared_ptr<HwCodecLayer> hw_;
  const SystemInfo& sys_;
  CodecNegotiation negotiation_;
};

std::shared_ptr<CodecContext> process_codec_context();
// Replaces the process's context; contexts already handed out stay alive with their readers.
void install_process_codec_context(std::shared_ptr<CodecContext> ctx);

}  // namespace variz
