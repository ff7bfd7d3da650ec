#include "common/option_snapshot.hpp"

#include "kmr_common/config/config.hpp"

namespace marivolte::common {

OptionSnapshot OptionSnapshot::take() {
  using kmr_common::config::Config;
  OptionSnapshot s;
  s.stop_service = Config::get_option("stop-service");
  s.rendezvous_servers = Config::get_rendezvous_servers();
  s.audio_input = Config::get_option("audio-input");
  s.voice_call_input = Config::get_option("voice-call-input");
  s.allow_websocket = Config::get_option("allow-websocket");
  s.disable_udp = Config::get_option("disable-udp");
  s.api_server = Config::get_option("api-server");
  s.allow_insecure_tls_fallback = Config::get_option("allow-insecure-tls-fallback");
  return s;
}

}  // namespace marivolte::common
