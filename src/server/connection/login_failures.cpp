#include "server/connection/login_failures.hpp"

#include <boost/asio/ip/network_v6.hpp>

#include <limits>

#include "protocol/peer_rules.hpp"
#include "server/connection/access_lists.hpp"

namespace marivolte::server::connection {
namespace {

namespace ip = boost::asio::ip;

int32_t minutes_since(int32_t now, int32_t then) {
  const int64_t d = static_cast<int64_t>(now) - static_cast<int64_t>(then);
  if (d > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (d < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(d);
}

}  // namespace

std::optional<std::array<std::string, 3>> ipv6_prefix_keys(std::string_view text) {
  const auto bare = text.substr(0, text.find('%'));
  boost::system::error_code ec;
  const auto a = ip::make_address_v6(std::string(bare), ec);
  if (ec) return std::nullopt;
  std::array<std::string, 3> out;
  for (size_t i = 0; i < 3; ++i) {
    const auto bits = static_cast<unsigned short>(LoginFailures::kPrefixLimits[i].first);
    out[i] = ip::network_v6(a, bits).canonical().to_string();
  }
  return out;
}

FailureKeys failure_keys(const ip::address& peer) {
  const auto a = normalized_peer_ip(peer);
  FailureKeys k;
  k.address = a.to_string();
  if (a.is_v6()) k.prefixes = ipv6_prefix_keys(k.address);
  return k;
}

std::string FailureCheck::text() const {
  namespace e = protocol::login_error;
  switch (verdict) {
    case Verdict::kAllowed: return {};
    case Verdict::kTooManyAttempts: return std::string(e::kTooManyAttempts);
    case Verdict::kTryLater: return std::string(e::kTryLater);
    case Verdict::kTooManyForPrefix: return e::too_many_for_ipv6_prefix(prefix_bits);
  }
  return {};
}

LoginFailures& LoginFailures::global() {
  static LoginFailures f;
  return f;
}

int32_t LoginFailures::current_minute() const {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_->system_now().time_since_epoch()).count();
  if (ms <= 0) return 0;
  const int64_t m = ms / 60000;
  return m > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max() : static_cast<int32_t>(m);
}

void LoginFailures::sweep(Table& t, int32_t minute) {
  // Once a minute is enough: records live for an hour.
  if (t.swept_minute == minute) return;
  t.swept_minute = minute;
  std::erase_if(t.entries, [&](const auto& kv) { return minutes_since(minute, kv.second.minute) >= kRecordLifetimeMinutes; });
  std::erase_if(t.alarm_minute, [&](const auto& kv) { return kv.second != minute; });
}

void LoginFailures::count_failure(Table& t, const std::string& key, int32_t minute) {
  auto& e = t.entries[key];
  e.count = e.minute == minute ? e.count + 1 : 1;
  e.minute = minute;
  if (e.total < std::numeric_limits<int32_t>::max()) ++e.total;
}

FailureCheck LoginFailures::check(FailureClass c, const FailureKeys& keys, bool reserve) {
  FailureCheck r;
  r.minute = current_minute();
  auto& t = table(c);
  std::lock_guard lock(t.mu);
  sweep(t, r.minute);
  auto total_of = [&](const std::string& key) {
    auto it = t.entries.find(key);
    return it == t.entries.end() ? 0 : it->second.total;
  };
  if (keys.prefixes) {
    for (size_t i = 0; i < 3 && r.allowed(); ++i) {
      if (total_of((*keys.prefixes)[i]) > kPrefixLimits[i].second) {
        r.verdict = FailureCheck::Verdict::kTooManyForPrefix;
        r.prefix_bits = kPrefixLimits[i].first;
        r.alarm_type = 6;
      }
    }
  }
  if (r.allowed()) {
    const auto it = t.entries.find(keys.address);
    const FailureEntry e = it == t.entries.end() ? FailureEntry{} : it->second;
    if (e.total > kTotalLimit) {
      r.verdict = FailureCheck::Verdict::kTooManyAttempts;
      r.alarm_type = 1;
    } else if (e.minute == r.minute && e.count >= kPerMinuteLimit) {
      r.verdict = FailureCheck::Verdict::kTryLater;
      r.alarm_type = 2;
    }
  }
  if (!r.allowed()) {
    auto [it, inserted] = t.alarm_minute.try_emplace(keys.address, r.minute);
    r.raise_alarm = inserted || it->second != r.minute;
    it->second = r.minute;
    return r;
  }
  if (reserve) {
    if (keys.prefixes) {
      for (const auto& k : *keys.prefixes) count_failure(t, k, r.minute);
    }
    count_failure(t, keys.address, r.minute);
    r.reserved = true;
  }
  return r;
}

void LoginFailures::report(FailureClass c, const FailureKeys& keys, const FailureCheck& r, bool success) {
  auto& t = table(c);
  std::lock_guard lock(t.mu);
  if (success) {
    if (keys.prefixes) {
      for (const auto& k : *keys.prefixes) t.entries.erase(k);
    }
    t.entries.erase(keys.address);
    return;
  }
  if (r.reserved) return;
  if (keys.prefixes) {
    for (const auto& k : *keys.prefixes) count_failure(t, k, r.minute);
  }
  count_failure(t, keys.address, r.minute);
}

void LoginFailures::expire(FailureClass c, const FailureKeys& keys, int32_t max_age_minutes) {
  const int32_t now = current_minute();
  auto& t = table(c);
  std::lock_guard lock(t.mu);
  auto drop = [&](const std::string& k) {
    auto it = t.entries.find(k);
    if (it != t.entries.end() && minutes_since(now, it->second.minute) >= max_age_minutes) t.entries.erase(it);
  };
  drop(keys.address);
  if (keys.prefixes) {
    for (const auto& k : *keys.prefixes) drop(k);
  }
}

void LoginFailures::clear(FailureClass c, const FailureKeys& keys) {
  auto& t = table(c);
  std::lock_guard lock(t.mu);
  t.entries.erase(keys.address);
  if (keys.prefixes) {
    for (const auto& k : *keys.prefixes) t.entries.erase(k);
  }
}

std::optional<FailureEntry> LoginFailures::entry(FailureClass c, std::string_view key) const {
  const auto& t = table(c);
  std::lock_guard lock(t.mu);
  auto it = t.entries.find(key);
  if (it == t.entries.end()) return std::nullopt;
  return it->second;
}

std::string IdWhitelistVerdict::text() const {
  switch (kind) {
    case Kind::kAllowed: return {};
    case Kind::kThrottled: return check.text();
    case Kind::kBlocked: return std::string(protocol::login_error::kIdBlocked);
  }
  return {};
}

IdWhitelistVerdict check_id_whitelist(LoginFailures& failures, const FailureKeys& keys, std::string_view id_whitelist,
                                      std::string_view peer_id) {
  IdWhitelistVerdict v;
  const auto entries = parse_whitelist(id_whitelist);
  if (entries.empty()) return v;
  failures.expire(FailureClass::kIdWhitelist, keys, LoginFailures::kIdWhitelistLifetimeMinutes);
  // Not reserved: a matching ID is no failure, and nothing reports a success here.
  v.check = failures.check(FailureClass::kIdWhitelist, keys, false);
  if (!v.check.allowed()) {
    v.kind = IdWhitelistVerdict::Kind::kThrottled;
    return v;
  }
  if (id_matches_whitelist(entries, peer_id)) return v;
  failures.report(FailureClass::kIdWhitelist, keys, v.check, false);
  v.kind = IdWhitelistVerdict::Kind::kBlocked;
  return v;
}

}  // namespace marivolte::server::connection
