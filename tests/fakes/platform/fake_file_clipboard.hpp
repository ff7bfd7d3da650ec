// Fakes of the machine the file clipboard runs on: a clipboard that keeps the
// promise it was given and lets the test play the reader who pastes, and a
// directory watch whose events the test emits. Single-threaded: the test
// thread calls everything.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clipboard/system.hpp"

namespace fakes {

class FakeFilePromisePasteboard final : public clipboard::FilePromisePasteboard {
 public:
  kmr_common::Status offer_file_promise(std::function<kmr_common::Result<std::string>()> provide) override {
    ++offers;
    provide_ = std::move(provide);
    return {};
  }
  // A reader asks for the files; none when nothing is promised.
  std::optional<kmr_common::Result<std::string>> paste() {
    if (!provide_) return std::nullopt;
    return provide_();
  }
  int offers = 0;

 private:
  std::function<kmr_common::Result<std::string>()> provide_;
};

// Hands out watches that record their root; emit() delivers to live ones.
class FakeDirectoryWatches {
 public:
  clipboard::DirectoryWatchFactory factory() {
    return [this](const std::filesystem::path& root, std::function<void(const clipboard::DirEvent&)> on_event)
               -> kmr_common::Result<std::unique_ptr<clipboard::DirectoryWatch>> {
      auto w = std::make_unique<Watch>(this);
      roots.push_back(root);
      live_ = w.get();
      on_event_ = std::move(on_event);
      return std::unique_ptr<clipboard::DirectoryWatch>(std::move(w));
    };
  }
  bool watching() const { return live_ != nullptr; }
  void emit(const clipboard::DirEvent& e) {
    if (live_) on_event_(e);
  }
  std::vector<std::filesystem::path> roots;

 private:
  struct Watch final : clipboard::DirectoryWatch {
    explicit Watch(FakeDirectoryWatches* o) : owner(o) {}
    ~Watch() override {
      if (owner->live_ == this) owner->live_ = nullptr;
    }
    FakeDirectoryWatches* owner;
  };
  Watch* live_ = nullptr;
  std::function<void(const clipboard::DirEvent&)> on_event_;
};

}  // namespace fakes
