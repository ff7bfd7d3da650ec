#include "dadodur/hw_config.hpp"

#include "dadodur/native_codecs.hpp"
#include "kmr_common/config/config.hpp"
#include "kmr_common/config/settings_file.hpp"
#include "kmr_common/config/toml_emitter.hpp"
#include "kmr_common/log/log.hpp"
#include "variz/common/video_encoder.hpp"

namespace dadodur {
namespace {

const kmr_common::log::Logger logger{"variz::common::dadodur"};

HwConfigDeps with_defaults(HwConfigDeps d) {
  if (!d.cache_file) d.cache_file = [] { return kmr_common::config::Config::file_(kCacheSuffix); };
  if (!d.signature) d.signature = current_hardware_signature;
  if (!d.renegotiate) d.renegotiate = [] { variz::VideoEncoder::update(variz::EncodingUpdate::check()); };
  return d;
}

}  // namespace

kmr_common::Result<std::string> cache_toml(const DaDodurConfig& c) {
  kmr_common::config::TomlEmitter e;
  e.text("config", dadodur_config_to_json(c, true));
  return e.finish();
}

DaDodurConfig read_cache_file(const std::filesystem::path& file) {
  auto text = kmr_common::config::load_settings_file<std::string>(
      file, [](const toml::table& t) -> kmr_common::Result<std::string> {
        if (const auto* v = t.get("config")) {
          if (auto s = v->value<std::string>()) return *s;
          return kmr_common::make_error("config is not a string");
        }
        return std::string();
      });
  auto c = dadodur_config_from_json(text);
  return c.ok() ? std::move(c).value() : DaDodurConfig{};
}

HwConfigState::HwConfigState(HwConfigDeps deps) : deps_(with_defaults(std::move(deps))) {}

kmr_common::Status HwConfigState::set_config(std::string_view text) {
  auto parsed = dadodur_config_from_json(text);
  if (!parsed.ok()) {
    // Keeping what we have beats replacing a working list with "no hardware".
    KMR_LOG_ERROR(logger, "refused unreadable dadodur config: {}", parsed.error());
    return kmr_common::make_error("unreadable dadodur config: " + parsed.error());
  }
  DaDodurConfig c = std::move(parsed).value();
  KMR_LOG_INFO(logger, "set dadodur config");
  KMR_LOG_DEBUG(logger, "{}", dadodur_config_text(c));
  auto stored = kmr_common::config::store_settings_file(deps_.cache_file(), c, cache_toml);
  if (!stored.ok()) kmr_common::config::log_store_failure(kCacheSuffix, stored.error());
  {
    std::lock_guard lock(slot_mu_);
    slot_ = c;
  }
  std::lock_guard lock(received_mu_);
  received_ = true;
  return {};
}

std::optional<DaDodurConfig> HwConfigState::get_config() const {
  {
    std::lock_guard lock(received_mu_);
    if (!received_) return std::nullopt;
  }
  std::lock_guard lock(slot_mu_);
  return slot_;
}

bool HwConfigState::config_received() const {
  std::lock_guard lock(received_mu_);
  return received_;
}

DaDodurConfig HwConfigState::get() {
  {
    std::lock_guard lock(slot_mu_);
    if (slot_) return *slot_;
  }
  KMR_LOG_INFO(logger, "try load cached dadodur config");
  DaDodurConfig c = read_cache_file(deps_.cache_file());
  const uint64_t current = deps_.signature();
  if (c.signature != current) {
    KMR_LOG_INFO(logger, "gpu signature changed, {} -> {}", c.signature, current);
    return DaDodurConfig{};
  }
  KMR_LOG_DEBUG(logger, "load cached dadodur config: {}", dadodur_config_text(c));
  std::lock_guard lock(slot_mu_);
  slot_ = c;
  return c;
}

void HwConfigState::clear_list(bool vram, bool encode) {
  KMR_LOG_INFO(logger, "clear dadodur config, vram: {}, encode: {}", vram, encode);
  std::lock_guard lock(slot_mu_);
  if (slot_ && !vram) (encode ? slot_->ram_encode : slot_->ram_decode).clear();
}

void HwConfigState::clear_config(bool vram, bool encode) {
  clear_list(vram, encode);
  deps_.renegotiate();
}

HwConfigState& process_config_state() {
  static HwConfigState* s = new HwConfigState(HwConfigDeps{});  // never freed: used until exit
  return *s;
}

std::string check_available() {
  auto codecs = native_codecs();
  if (!codecs.ok()) {
    KMR_LOG_ERROR(logger, "hardware check without codecs: {}", codecs.error());
    return dadodur_config_to_json(DaDodurConfig{}, false);
  }
  return (*codecs)->check_available();
}

bool config_received() { return process_config_state().config_received(); }

}  // namespace dadodur

