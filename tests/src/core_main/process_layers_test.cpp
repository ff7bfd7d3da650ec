// What a UI process gets from its start through the entry: the codec
// context over the configuration store and the hardware codec layer, and the
// IPC client's hooks (the hardware codec configuration fetched from the
// server and adopted, the IPv6 test after a change of direct UDP).
#include <gtest/gtest.h>

#include <algorithm>

#include "core_main/core_main.hpp"
#include "dadodur/codec_info.hpp"
#include "dadodur/hw_config.hpp"
#include "fake_ipc_server.hpp"
#include "ipc/client.hpp"
#include "kmr_common/config/config.hpp"
#include "kmr_common/log/log.hpp"
#include "test_env.hpp"
#include "ui_interface/app.hpp"
#include "variz/common/codec_context.hpp"
#include "variz/common/video_decoder.hpp"

namespace marivolte::core_main {
namespace {

namespace data = marivolte::ipc::data;
using kmr_common::config::Config;
using marivolte::testing::FakeIpcServer;

class UiStartTest : public test::CoreMainFixture {
 protected:
  // A connection window's start: the UI is to start in this process.
  void start_ui() {
    auto e = env({"--connect", "5"});
    auto r = core_main(e);
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_TRUE(std::holds_alternative<LaunchList>(*r));
  }
};

// The viewer offers H.264 and H.265 (FFmpeg's decoders when no hardware one
// is configured), and the codec layer reads the stored options: the AV1
// verdict decides the negotiation, "enable-dadodur" whether the hardware
// configuration is wanted.
TEST_F(UiStartTest, TheViewerDecodesH264AndH265AndTheCodecLayerReadsTheStoredOptions) {
  Config::set_option("av1-test", "N");
  Config::set_option("enable-dadodur", "N");
  ASSERT_NO_FATAL_FAILURE(start_ui());
  const auto d = variz::VideoDecoder::supported_decodings(std::nullopt, false, std::nullopt, {});
  EXPECT_EQ(d.ability_h264, 1);
  EXPECT_EQ(d.ability_h265, 1);

  auto ctx = variz::process_codec_context();
  kmr::SupportedDecoding peer;
  peer.ability_vp9 = 1;
  peer.ability_av1 = 1;
  ctx->negotiation().update(variz::EncodingUpdate::update(1, peer));
  EXPECT_EQ(ctx->negotiation().negotiated_codec(), variz::CodecFormat::VP9);
  Config::set_option("av1-test", "Y");
  ctx->negotiation().update(variz::EncodingUpdate::check());
  EXPECT_EQ(ctx->negotiation().negotiated_codec(), variz::CodecFormat::AV1);

  EXPECT_FALSE(ipc::dadodur_config_needed());
  Config::set_option("enable-dadodur", "");
  EXPECT_TRUE(ipc::dadodur_config_needed());
}

// An installed UI's hardware codec check asks the server for the check and
// adopts the configuration the server answers with.
TEST_F(UiStartTest, TheHardwareCodecCheckAsksTheServerAndAdoptsItsConfiguration) {
  dadodur::DaDodurConfig held;
  held.signature = 7;
  held.ram_decode.push_back({.name = "h264_vaapi", .mc_name = std::nullopt, .format = dadodur::DataFormat::H264, .priority = 0, .hwdevice = dadodur::kHwDeviceNone});
  const std::string text = dadodur::dadodur_config_to_json(held, false);
  FakeIpcServer server(main_socket(), [&](const ipc::Data& d) -> std::optional<ipc::Data> {
    if (const auto* c = std::get_if<data::DaDodurConfig>(&d); c && !c->value) return ipc::Data{data::DaDodurConfig{text}};
    return std::nullopt;
  });
  ASSERT_TRUE(server.listening());
  install_here();
  ASSERT_NO_FATAL_FAILURE(start_ui());

  ui_interface::main_check_dadodur();
  ASSERT_TRUE(server.wait_for(1));
  const auto got = server.received();
  EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](const ipc::Data& d) {
    return std::holds_alternative<data::CheckDadodur>(d);
  }));
  // The fetch that follows the request (it waits a few seconds first) adopts what this read adopts.
  ASSERT_TRUE(ipc::dadodur_config_needed());
  auto fetched = ipc::get_dadodur_config();
  ASSERT_TRUE(fetched.ok()) << fetched.error();
  EXPECT_TRUE(dadodur::config_received());
  EXPECT_EQ(dadodur::process_config_state().get_config(), held);
  EXPECT_FALSE(ipc::dadodur_config_needed());
}

// An option change of the UI that turns WebSocket-only mode on or off
// changes whether direct UDP is allowed: the IPv6 test runs again.
TEST_F(UiStartTest, AnOptionChangeThatFlipsDirectUdpTestsIpv6Again) {
  FakeIpcServer server(main_socket(), [](const ipc::Data& d) -> std::optional<ipc::Data> {
    if (std::holds_alternative<data::Options>(d)) return ipc::Data{data::Options{}};
    return std::nullopt;
  });
  ASSERT_TRUE(server.listening());
  ASSERT_NO_FATAL_FAILURE(start_ui());
  kmr_common::log::ScopedCapture logs;
  struct Step {
    const char* websocket;
    size_t not_allowed, allowed;
  };
  for (const Step s : {Step{"Y", 1, 0}, Step{"Y", 1, 0}, Step{"N", 1, 1}}) {
    auto st = ipc::set_options({{"allow-websocket", s.websocket}});
    ASSERT_TRUE(st.ok()) << st.error();
    EXPECT_EQ(logs.count("direct UDP not allowed now: IPv6 test again"), s.not_allowed) << s.websocket;
    EXPECT_EQ(logs.count("direct UDP allowed now: IPv6 test again"), s.allowed) << s.websocket;
  }
}

}  // namespace
}  // namespace marivolte::core_main
