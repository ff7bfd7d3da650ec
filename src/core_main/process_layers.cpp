#include "core_main/process_layers.hpp"

#include <mutex>

#include "dadodur/hw_config.hpp"
#include "dadodur/hw_ram.hpp"
#include "ipc/client.hpp"
#include "rendezvous_link/ipv6_punch.hpp"
#include "variz/common/codec_context.hpp"
#include "variz/common/codec_options.hpp"

namespace marivolte::core_main {

void install_process_layers() {
  static std::once_flag once;
  std::call_once(once, [] {
    dadodur::install_dadodur_codec_layer();
    ipc::ClientHooks h;
    h.test_ipv6_if_allowed = rendezvous_link::test_ipv6_if_allowed;
    h.dadodur_enabled = [] { return variz::dadodur_enabled(variz::process_codec_context()->options()); };
    h.dadodur_is_config_set = dadodur::config_received;
    h.dadodur_set_config = [](const std::string& text) { (void)dadodur::process_config_state().set_config(text); };
    ipc::set_client_hooks(std::move(h));
  });
}

}  // namespace marivolte::core_main
