#include "kcp-sys/ffi_safe.hpp"

#include "kmr_common/log/log.hpp"

namespace kcp_sys {
namespace {

const kmr_common::log::Logger logger{"kcp_sys::ffi_safe"};

int arg(const std::optional<uint32_t>& v) { return v ? static_cast<int>(*v) : -1; }

}  // namespace

KcpConfig default_kcp_config(uint32_t conv) {
  KcpConfig c;
  c.mtu = 1200;
  c.snd_wnd = 1024;
  c.rcv_wnd = 1024;
  c.nodelay = 1;
  c.interval = 10;
  c.resend = 2;
  c.nc = 1;
  c.conv = conv;
  return c;
}

KcpConfig kcp_congestion_config(uint32_t conv) {
  KcpConfig c = default_kcp_config(conv);
  c.nc = 0;
  return c;
}

KcpControl::KcpControl(const KcpConfig& config, std::shared_ptr<TimerClock> clock)
    : clock_(std::move(clock)), created_(clock_->now()), config_(config) {}

kmr_common::Result<std::unique_ptr<KcpControl>> KcpControl::create(const KcpConfig& config,
                                                                   std::shared_ptr<TimerClock> clock) {
  std::unique_ptr<KcpControl> c(new KcpControl(config, std::move(clock)));
  KcpControl* self = c.get();
  c->engine_ = std::make_unique<KcpEngine>(config.conv, [self](std::vector<uint8_t>& d) { self->on_output(d); });
  KcpEngine& e = *c->engine_;
  // Datagrams are built behind the room of the packet header.
  e.set_headroom(kPacketHeaderLen);
  e.set_stream(true);
  if (auto st = e.set_mtu(config.mtu ? static_cast<int>(*config.mtu) : 1200); !st.ok())
    return kcp_error(KcpErrorKind::MessageError, "setmtu failed, return: " + st.error());
  e.set_window(arg(config.snd_wnd), arg(config.rcv_wnd));
  e.set_nodelay(arg(config.nodelay), arg(config.interval), arg(config.resend), arg(config.nc));
  // Intervals under the engine's 10 ms floor are wanted too.
  if (config.interval && *config.interval > 0) e.set_interval_raw(*config.interval);
  return c;
}

uint32_t KcpControl::clock_ms() const {
  const auto d = clock_->now() - created_;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  return static_cast<uint32_t>(static_cast<uint64_t>(secs.count()) * 1000 + static_cast<uint64_t>(nanos.count()) / 1000000);
}

void KcpControl::on_output(std::vector<uint8_t>& datagram) {
  if (!output_) {
    KMR_LOG_DEBUG(logger, "no output callback set");
    return;
  }
  // Errors of the callback are its own to report: the engine retransmits.
  // The callback's packet takes the engine's buffer: the datagram is never copied.
  (void)output_(config_.conv, datagram);
  // The packet took the buffer: the next datagram is built in a spare one.
  if (datagram.capacity() == 0) datagram = KcpPacket::spare_buffer(kPacketHeaderLen + engine_->mtu());
}

}  // namespace kcp_sys
