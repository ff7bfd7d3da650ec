// KcpControl: one ARQ engine with its settings, clock and output callback.
//
// Created by KcpConnection::start for each established connection; shared by
// the connection's loops and the endpoint's input loop behind one mutex
// (the owner locks; this class does not). The engine's clock is the number
// of milliseconds since creation on the injected clock, as a wrapping u32.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "kcp-sys/async.hpp"
#include "kcp-sys/engine.hpp"
#include "kcp-sys/packet_def.hpp"
#include "kmr_common/base/bytes.hpp"

namespace kcp_sys {

// Settings of one connection; an absent one keeps the engine's default.
struct KcpConfig {
  std::optional<uint32_t> mtu;
  std::optional<uint32_t> snd_wnd;
  std::optional<uint32_t> rcv_wnd;
  std::optional<uint32_t> nodelay;
  std::optional<uint32_t> interval;
  std::optional<uint32_t> resend;
  std::optional<uint32_t> nc;
  uint32_t conv = 0;
  friend bool operator==(const KcpConfig&, const KcpConfig&) = default;
};

// mtu 1200, windows 1024, no-delay, 10 ms interval, fast resend after 2, no congestion window.
KcpConfig default_kcp_config(uint32_t conv);
// The same with the congestion window on ("allow-kcp-congestion-control").
KcpConfig kcp_congestion_config(uint32_t conv);

using KcpConfigFactory = std::function<KcpConfig(uint32_t conv)>;

class KcpControl {
 public:
  // The buffer starts with kPacketHeaderLen zero bytes for the packet
  // header, then the engine's datagram; the callback may take it (move from it).
  using OutputCallback = std::function<kmr_common::Status(uint32_t conv, std::vector<uint8_t>& buffer)>;

  static kmr_common::Result<std::unique_ptr<KcpControl>> create(const KcpConfig& config,
                                                                std::shared_ptr<TimerClock> clock);

  void set_output(OutputCallback cb) { output_ = std::move(cb); }
  // Milliseconds since creation, wrapping.
  uint32_t clock_ms() const;
  KcpEngine& engine() { return *engine_; }
  const KcpConfig& config() const { return config_; }

 private:
  KcpControl(const KcpConfig& config, std::shared_ptr<TimerClock> clock);
  void on_output(std::vector<uint8_t>& datagram);

  std::shared_ptr<TimerClock> clock_;
  SteadyTime created_;
  KcpConfig config_;
  std::unique_ptr<KcpEngine> engine_;
  OutputCallback output_;
};

}  // namespace kcp_sys
