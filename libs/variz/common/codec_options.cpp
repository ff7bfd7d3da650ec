/*
 * Keeps codec settings in maps under one mutex and returns copies, so a result stays valid after
 * the lock is gone.
 */
#include "variz/common/codec_options.hpp"

namespace variz {

// An unset option reads as empty and so counts as on; the match is exact, so "n" does not turn it
// off.
bool dadodur_enabled(const CodecOptions& options) { return options.get_option(kOptionEnableDadodur) != "N"; }

std::string MemoryCodecOptions::get_option(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = options_.find(key);
  return it == options_.end() ? std::string() : it->second;
}

void MemoryCodecOptions::set_option(std::string_view key, std::string_view value) {
  std::lock_guard lock(mu_);
  options_[std::string(key)] = std::string(value);
  // Counts each write, even one that stores the same value again.
  ++set_counts_[std::string(key)];
}

std::string MemoryCodecOptions::get_peer_option(std::string_view peer_id, std::string_view key) const {
  std::lock_guard lock(mu_);
  // This map has no transparent comparator, so the lookup needs a key of owned strings.
  auto it = peer_options_.find({std::string(peer_id), std::string(key)});
  return it == peer_options_.end() ? std::string() : it->second;
}

void MemoryCodecOptions::set_peer_option(std::string_view peer_id, std::string_view key, std::string_view value) {
  std::lock_guard lock(mu_);
  peer_options_[{std::string(peer_id), std::string(key)}] = std::string(value);
}

int MemoryCodecOptions::set_count(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = set_counts_.find(key);
  return it == set_counts_.end() ? 0 : it->second;
}

}  // namespace variz
