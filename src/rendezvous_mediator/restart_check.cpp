#include "rendezvous_mediator/restart_check.hpp"

#include <mutex>

#include "kmr_common/config/config.hpp"
#include "kmr_common/log/log.hpp"
#include "kmr_common/transport/tls.hpp"
#include "rendezvous_mediator/mediator.hpp"

namespace marivolte::rendezvous_mediator {
namespace {
using Config = kmr_common::config::Config;
const kmr_common::log::Logger audio_logger{"vuzadozedid::server::audio_service"};

struct InstalledHooks {
  std::mutex mu;
  RestartHooks hooks;
};
InstalledHooks& installed() {
  static InstalledHooks h;
  return h;
}
}  // namespace

void install_restart_hooks(RestartHooks hooks) {
  std::lock_guard g(installed().mu);
  installed().hooks = std::move(hooks);
}

RestartHooks installed_restart_hooks() {
  std::lock_guard g(installed().mu);
  return installed().hooks;
}

RestartSnapshot RestartSnapshot::take() {
  RestartSnapshot s;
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

RestartActions apply_restart_check(const RestartSnapshot& before, const RestartHooks& hooks) {
  RestartActions done;
  auto restart_mediators = [&] {
    if (hooks.restart_mediators) {
      hooks.restart_mediators();
    } else {
      restart();
    }
    done.mediators_restarted = true;
  };
  if (Config::get_option("allow-insecure-tls-fallback") != before.allow_insecure_tls_fallback) {
    // A cached choice may be one that only the old setting allowed.
    if (hooks.reset_tls_cache) {
      hooks.reset_tls_cache();
    } else {
      kmr_common::reset_tls_cache();
    }
    done.tls_cache_reset = true;
    restart_mediators();
  } else if (Config::get_option("stop-service") != before.stop_service ||
             Config::get_rendezvous_servers() != before.rendezvous_servers ||
             Config::get_option("allow-websocket") != before.allow_websocket ||
             Config::get_option("disable-udp") != before.disable_udp ||
             Config::get_option("api-server") != before.api_server) {
    restart_mediators();
  }
  if (Config::get_option("audio-input") != before.audio_input) {
    KMR_LOG_INFO(audio_logger, "restart the audio service, freezing now...");
    if (hooks.restart_audio) hooks.restart_audio();
    done.audio_restarted = true;
  }
  const std::string voice = Config::get_option("voice-call-input");
  if (voice != before.voice_call_input) {
    if (hooks.set_voice_call_input) hooks.set_voice_call_input(voice);
    done.voice_call_input_set = true;
  }
  return done;
}

}  // namespace marivolte::rendezvous_mediator
