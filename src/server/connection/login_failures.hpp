// Login-failure throttling: process-wide failure counts per peer address
// (and, for IPv6, per /64, /56 and /48 network), one table per kind of
// attempt: 0 passwords, 1 second-factor codes, 2 refusals by the ID list.
//
// The connection asks check() before it checks a credential and reports the
// outcome with report(). A checked attempt is reserved at check time: it
// counts as a failure until it is reported a success, so parallel attempts
// from one address cannot all pass the per-minute limit before any of them is
// reported. A record goes 60 minutes after its last failure (the ID-list
// table also drops records 10 minutes old before each check). A refusal asks
// for an alarm at most once per address and minute.
//
// The address key is the IP address alone (no port); an IPv4-mapped IPv6
// address counts as its IPv4 address.
//
// Threading: any thread; each table has its own lock, held for one pass.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kmr_common/config/clock.hpp"

namespace marivolte::server::connection {

enum class FailureClass : int { kPassword = 0, kTwoFactor = 1, kIdWhitelist = 2 };

struct FailureKeys {
  std::string address;
  // /64, /56, /48 for an IPv6 peer.
  std::optional<std::array<std::string, 3>> prefixes;
};
FailureKeys failure_keys(const boost::asio::ip::address& peer);
// The three network texts of an IPv6 address text (up to any "%"), else nothing.
std::optional<std::array<std::string, 3>> ipv6_prefix_keys(std::string_view address_text);

struct FailureEntry {
  int32_t minute = 0;  // of the last failure, minutes since the epoch
  int32_t count = 0;   // failures in that minute
  int32_t total = 0;
  friend bool operator==(const FailureEntry&, const FailureEntry&) = default;
};

struct FailureCheck {
  enum class Verdict { kAllowed, kTooManyAttempts, kTryLater, kTooManyForPrefix };
  Verdict verdict = Verdict::kAllowed;
  int prefix_bits = 0;     // for kTooManyForPrefix
  int alarm_type = 0;      // 1, 2 or 6 for a refusal
  bool raise_alarm = false;
  bool reserved = false;   // the attempt was counted at check time
  int32_t minute = 0;
  bool allowed() const { return verdict == Verdict::kAllowed; }
  // The answer to the peer for a refusal.
  std::string text() const;
};

class LoginFailures {
 public:
  static constexpr int32_t kTotalLimit = 30;
  static constexpr int32_t kPerMinuteLimit = 7;
  static constexpr int32_t kRecordLifetimeMinutes = 60;
  static constexpr int32_t kIdWhitelistLifetimeMinutes = 10;
  static constexpr std::array<std::pair<int, int32_t>, 3> kPrefixLimits{{{64, 60}, {56, 80}, {48, 100}}};

  static LoginFailures& global();
  explicit LoginFailures(const kmr_common::config::Clock& clock = kmr_common::config::process_clock())
      : clock_(&clock) {}

  // With `reserve`, an allowed attempt is counted as a failure at once.
  FailureCheck check(FailureClass c, const FailureKeys& keys, bool reserve);
  // Success removes the keys' records of this table; a failure counts one
  // unless the check reserved it already.
  void report(FailureClass c, const FailureKeys& keys, const FailureCheck& r, bool success);
  // Drops the keys' records whose last failure is `max_age` minutes old or more.
  void expire(FailureClass c, const FailureKeys& keys, int32_t max_age_minutes);
  void clear(FailureClass c, const FailureKeys& keys);

  std::optional<FailureEntry> entry(FailureClass c, std::string_view key) const;
  int32_t current_minute() const;

 private:
  struct Table {
    mutable std::mutex mu;
    std::map<std::string, FailureEntry, std::less<>> entries;
    std::map<std::string, int32_t, std::less<>> alarm_minute;
    int32_t swept_minute = 0;
  };
  Table& table(FailureClass c) { return tables_[static_cast<int>(c)]; }
  const Table& table(FailureClass c) const { return tables_[static_cast<int>(c)]; }
  static void count_failure(Table& t, const std::string& key, int32_t minute);
  static void sweep(Table& t, int32_t minute);

  const kmr_common::config::Clock* clock_;
  std::array<Table, 3> tables_;
};

// The ID-list step of a login request: nothing to do for an empty list;
// otherwise stale refusals go, the refusal count may refuse (that answer is
// the check's text), and an ID that matches no entry counts one refusal and
// gets "Your ID is blocked by the peer" with alarm type 10.
struct IdWhitelistVerdict {
  enum class Kind { kAllowed, kThrottled, kBlocked };
  Kind kind = Kind::kAllowed;
  FailureCheck check;  // for kThrottled
  bool allowed() const { return kind == Kind::kAllowed; }
  std::string text() const;
};
IdWhitelistVerdict check_id_whitelist(LoginFailures& failures, const FailureKeys& keys, std::string_view id_whitelist,
                                      std::string_view peer_id);

}  // namespace marivolte::server::connection
