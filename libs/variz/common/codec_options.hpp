// The settings the codec layer reads and writes, behind a small interface so the
// codec code does not depend on where they are stored. The background server
// passes an adapter over the configuration store; tests pass a map.
//
// Implementations must be safe to call from any thread.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace variz {

class CodecOptions {
 public:
  virtual ~CodecOptions() = default;
  // A main option ("enable-dadodur", "av1-test"); empty when set nowhere.
  virtual std::string get_option(std::string_view key) const = 0;
  virtual void set_option(std::string_view key, std::string_view value) = 0;
  // An option of one peer's saved settings ("codec-preference", "i444"); empty when unset.
  virtual std::string get_peer_option(std::string_view peer_id, std::string_view key) const = 0;
};

// Option keys, defined once.
inline constexpr std::string_view kOptionEnableDadodur = "enable-dadodur";
inline constexpr std::string_view kOptionAv1Test = "av1-test";
inline constexpr std::string_view kPeerOptionCodecPreference = "codec-preference";
inline constexpr std::string_view kPeerOptionI444 = "i444";

// "enable-dadodur" is on unless it is "N" (the rule of "enable-" keys).
bool dadodur_enabled(const CodecOptions& options);

// An in-memory store: tests, and processes that have no settings.
class MemoryCodecOptions final : public CodecOptions {
 public:
  std::string get_option(std::string_view key) const override;
  void set_option(std::string_view key, std::string_view value) override;
  std::string get_peer_option(std::string_view peer_id, std::string_view key) const override;
  void set_peer_option(std::string_view peer_id, std::string_view key, std::string_view value);
  int set_count(std::string_view key) const;  // how often set_option wrote key

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> options_;
  std::map<std::string, int, std::less<>> set_counts_;
  std::map<std::pair<std::string, std::string>, std::string> peer_options_;
};

}  // namespace variz
