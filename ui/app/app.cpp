#include "ui/app/app.hpp"

namespace veltrano::ui {

App::App(HostWindow& host, CoreFactory core) : host_(host), core_(std::move(core)) {}

App::~App() = default;

UiEngine& App::main(const QStringList& args) {
  engines_.push_back(std::make_unique<UiEngine>(core_(), host_));
  UiEngine& e = *engines_.back();
  e.clock = clock;
  e.main(args);
  return e;
}

}  // namespace veltrano::ui
