#pragma once
// System audio from PulseAudio (or pipewire-pulse): a record stream on the monitor of the default sink,
// float32, 48 kHz, stereo. A monitor hears everything the sink plays, the host's own sounds included.
#include <memory>

#include "sys/audio/audio_tap.h"

namespace mk {

class PulseAudioTap final : public AudioTap {
 public:
  PulseAudioTap();
  ~PulseAudioTap() override;
  PulseAudioTap(const PulseAudioTap&) = delete;
  PulseAudioTap& operator=(const PulseAudioTap&) = delete;

  std::string_view name() const override { return "pulse"; }
  void start(Strand queue, Handler handler) override;
  void stop() override;

  // Whether a sound server answers right now (PULSE_SERVER, or the user's default one; never autospawned).
  static bool serverAvailable();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The tap for this machine: PulseAudio when a server answers, otherwise the "none" tap. Blocks while it asks
// the server, so call it off the main thread.
std::unique_ptr<AudioTap> makeSystemAudioTap();

}  // namespace mk
