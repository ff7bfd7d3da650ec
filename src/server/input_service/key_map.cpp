#include "server/input_service/key_map.hpp"

#include <algorithm>
#include <map>

#include "kmr_common/protobuf/enum.hpp"
#include "vorix/inject/vorix.hpp"

namespace marivolte::server::input_service {
namespace {

using K = kmr::ControlKey;
using N = vorix::NamedKey;

const std::map<int64_t, vorix::InputKey>& key_map() {
  static const std::map<int64_t, vorix::InputKey> map = [] {
    std::map<int64_t, vorix::InputKey> m;
    for (int32_t n = static_cast<int32_t>(K::Alt); n <= static_cast<int32_t>(K::NumpadEnter); ++n) {
      const auto k = kmr_proto::from_i32<K>(n);
      if (!k) continue;
      const std::string_view name = *k == K::Menu ? "Alt" : kmr_proto::enum_name(*k);
      auto it = std::find(vorix::kNamedKeyNames.begin(), vorix::kNamedKeyNames.end(), name);
      if (it != vorix::kNamedKeyNames.end()) {
        m.emplace(n, vorix::InputKey::named(static_cast<N>(it - vorix::kNamedKeyNames.begin())));
      }
    }
    m.emplace(static_cast<int64_t>(K::RShift), vorix::InputKey::named(N::kRightShift));
    m.emplace(static_cast<int64_t>(K::RControl), vorix::InputKey::named(N::kRightControl));
    m.emplace(static_cast<int64_t>(K::RAlt), vorix::InputKey::named(N::kRightAlt));
    return m;
  }();
  return map;
}

}  // namespace

const std::array<SideModifier, 8> kSideModifiers{{
    {K::Shift, N::kShift, N::kRightShift, K::Shift},
    {K::RShift, N::kRightShift, N::kShift, K::Shift},
    {K::Alt, N::kAlt, N::kRightAlt, K::Alt},
    {K::RAlt, N::kRightAlt, N::kAlt, K::Alt},
    {K::Control, N::kControl, N::kRightControl, K::Control},
    {K::RControl, N::kRightControl, N::kControl, K::Control},
    {K::Meta, N::kMeta, N::kRWin, K::Meta},
    {K::RWin, N::kRWin, N::kMeta, K::Meta},
}};

std::optional<vorix::InputKey> control_key_map(int64_t control_key) {
  const auto& m = key_map();
  auto it = m.find(control_key);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

uint64_t modifier_flags(const std::vector<kmr::ControlKey>& modifiers) {
  uint64_t flags = 0;
  for (K m : modifiers) {
    const auto key = control_key_map(static_cast<int64_t>(m));
    if (!key || key->kind() != vorix::InputKey::Kind::kNamed) continue;
    switch (key->named_key()) {
      case N::kAlt: flags |= vorix::kFlagAlt; break;
      case N::kCapsLock: flags |= vorix::kFlagCapsLock; break;
      case N::kControl: flags |= vorix::kFlagControl; break;
      case N::kMeta: flags |= vorix::kFlagCommand; break;
      case N::kShift: flags |= vorix::kFlagShift; break;
      case N::kNumLock: flags |= vorix::kFlagNumLock; break;
      default: break;
    }
  }
  return flags;
}

}  // namespace marivolte::server::input_service
