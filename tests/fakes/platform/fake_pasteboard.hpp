// A local clipboard in memory: what was written is read back, filtered by
// the requested formats; `occupied_reads` reads fail as a busy clipboard
// first. Any thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "clipboard/errors.hpp"
#include "platform/pasteboard.hpp"

namespace fakes {

class FakePasteboard final : public platform::Pasteboard {
 public:
  kmr_common::Result<std::vector<platform::ClipboardItem>> read(const platform::ClipboardFormats& f) override {
    std::lock_guard lock(items_mu_);
    ++reads;
    if (occupied_reads > 0) {
      --occupied_reads;
      return ::clipboard::clipboard_occupied();
    }
    std::vector<platform::ClipboardItem> out;
    for (const auto& i : items) {
      const bool wanted = i.kind == platform::ClipboardItemKind::Special
                              ? std::count(f.special_names.begin(), f.special_names.end(), i.special_name) > 0
                              : std::count(f.kinds.begin(), f.kinds.end(), i.kind) > 0;
      if (wanted) out.push_back(i);
    }
    return out;
  }
  kmr_common::Status write(const std::vector<platform::ClipboardItem>& v) override {
    std::lock_guard lock(items_mu_);
    items = v;
    ++changes;
    return {};
  }
  uint64_t change_count() override { return changes; }
  // Reads finished so far, while other threads read.
  int reads_done() {
    std::lock_guard lock(items_mu_);
    return reads;
  }

  // Set directly only while no other thread uses the fake; write() otherwise.
  std::vector<platform::ClipboardItem> items;
  int occupied_reads = 0;
  int reads = 0;
  std::atomic<uint64_t> changes{0};  // read by listener threads

 private:
  std::mutex items_mu_;
};

}  // namespace fakes
