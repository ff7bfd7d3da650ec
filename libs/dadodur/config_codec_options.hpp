// CodecOptions over the configuration store: main options through
// Config::get_option / Config::set_option, peer options from the peer's
// settings file. Any thread (the store locks).
#pragma once

#include "variz/common/codec_options.hpp"

namespace dadodur {

class ConfigCodecOptions final : public variz::CodecOptions {
 public:
  std::string get_option(std::string_view key) const override;
  void set_option(std::string_view key, std::string_view value) override;
  std::string get_peer_option(std::string_view peer_id, std::string_view key) const override;
};

}  // namespace dadodur
