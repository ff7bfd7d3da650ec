// The audio input choice: the core's input devices (with the system sound
// first when the core can capture it), the stored choice and its store, and
// the control that shows what its builder makes of them once the list came.
// Threading: GUI thread only.
#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>

namespace veltrano::ui {

class UiEngine;

struct AudioDevicesInfo {
  QStringList devices;
  QString current;
};

namespace audio_input {
QString getDefault(UiEngine& engine);
void getAudioInput(UiEngine& engine, bool isCm, bool isVoiceCall, std::function<void(QString)> done);
void getValue(UiEngine& engine, bool isCm, bool isVoiceCall, std::function<void(QString)> done);
void getDevicesInfo(UiEngine& engine, bool isCm, bool isVoiceCall, std::function<void(AudioDevicesInfo)> done);
void setDevice(UiEngine& engine, const QString& name, bool isCm, bool isVoiceCall);
}  // namespace audio_input

class AudioInput : public QWidget {
  Q_OBJECT
 public:
  using Select = std::function<void(const QString&)>;
  using Builder = std::function<QWidget*(const QStringList& devices, const QString& current, Select select)>;
  AudioInput(UiEngine& engine, Builder builder, bool isCm, bool isVoiceCall, QWidget* parent = nullptr);
};

}  // namespace veltrano::ui
