#include "ui/common/widgets/audio_input.hpp"

#include <QPointer>
#include <QVBoxLayout>

#include "ui/common/options.hpp"

namespace veltrano::ui::audio_input {

QString getDefault(UiEngine& engine) {
  return engine.core().main_audio_support_loopback() ? translate(engine, "System Sound")
                                                                          : QString();
}

void getAudioInput(UiEngine& engine, bool isCm, bool isVoiceCall, std::function<void(QString)> done) {
  if (isVoiceCall) {
    engine.core().get_voice_call_input_device(isCm, std::move(done));
  } else {
    engine.core().main_get_option("audio-input", std::move(done));
  }
}

void getValue(UiEngine& engine, bool isCm, bool isVoiceCall, std::function<void(QString)> done) {
  UiEngine* e = &engine;
  getAudioInput(engine, isCm, isVoiceCall, [e, done](const QString& v) { done(v.isEmpty() ? getDefault(*e) : v); });
}

void getDevicesInfo(UiEngine& engine, bool isCm, bool isVoiceCall, std::function<void(AudioDevicesInfo)> done) {
  UiEngine* e = &engine;
  engine.core().main_get_sound_inputs([e, isCm, isVoiceCall, done](const QStringList& v) {
    QStringList devices = v;
    if (e->core().main_audio_support_loopback()) devices.prepend(translate(*e, "System Sound"));
    getValue(*e, isCm, isVoiceCall, [devices, done](const QString& current) { done({devices, current}); });
  });
}

void setDevice(UiEngine& engine, const QString& nameIn, bool isCm, bool isVoiceCall) {
  // The default, the system sound where loopback works, is stored as empty.
  const QString name = nameIn == getDefault(engine) ? QString() : nameIn;
  if (isVoiceCall) {
    engine.core().set_voice_call_input_device(isCm, name);
  } else {
    engine.core().main_set_option("audio-input", name);
  }
}

}  // namespace veltrano::ui::audio_input

namespace veltrano::ui {

AudioInput::AudioInput(UiEngine& engine, Builder builder, bool isCm, bool isVoiceCall, QWidget* parent)
    : QWidget(parent) {
  setObjectName("audioInput");
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  QPointer<AudioInput> self = this;
  UiEngine* e = &engine;
  audio_input::getDevicesInfo(engine, isCm, isVoiceCall, [self, e, builder, isCm, isVoiceCall](AudioDevicesInfo info) {
    if (!self || info.devices.isEmpty() || !builder) return;
    Select select = [e, isCm, isVoiceCall](const QString& name) { audio_input::setDevice(*e, name, isCm, isVoiceCall); };
    if (QWidget* w = builder(info.devices, info.current, select)) self->layout()->addWidget(w);
  });
}

}  // namespace veltrano::ui
