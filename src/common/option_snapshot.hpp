// The settings whose change restarts something (the rendezvous mediators, the
// TLS choice cache, the audio service, the voice-call input), read at one
// moment: the IPC handler takes one before it applies options or a synced
// configuration and hands it on after its reply; RestartCheck compares one
// with the settings of a later moment. Reads the configuration store; any thread.
#pragma once

#include <string>
#include <vector>

namespace marivolte::common {

struct OptionSnapshot {
  std::string stop_service;
  std::vector<std::string> rendezvous_servers;
  std::string audio_input, voice_call_input, allow_websocket, disable_udp, api_server, allow_insecure_tls_fallback;

  static OptionSnapshot take();
  friend bool operator==(const OptionSnapshot&, const OptionSnapshot&) = default;
};

}  // namespace marivolte::common
