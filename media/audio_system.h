#pragma once
// The system-audio half of a viewer session: starts and stops the tap, encodes its PCM into Opus packets and
// hands each packet with its 48 kHz RTP timestamp to the sender (the engine's audio send).
//
// start()/stop() run on the main thread. The tap is opened and closed on the serial queue
// "marrowkite.kitertc-system-audio", which is also where PCM arrives and is encoded, so a stop issued while
// the tap is still opening simply runs after it and closes what was opened.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "media/audio_opus_encoder.h"
#include "media/audio_pcm.h"
#include "sys/audio/audio_tap.h"
#include "sys/clock.h"
#include "sys/runtime.h"

namespace mk {

// Advances a 48 kHz RTP timestamp by an elapsed time: whole milliseconds x 48 plus the remaining
// nanoseconds x 48 / 1,000,000, with 32-bit wrap-around.
uint32_t advanceRtpTimestamp(uint32_t timestamp, uint64_t elapsedNs);

class SystemAudio : public std::enable_shared_from_this<SystemAudio> {
 public:
  // Takes the packet and its RTP timestamp; its result is of no interest (a full ring loses the packet).
  using PacketSender = std::function<void(const uint8_t* packet, size_t length, uint32_t rtpTimestamp)>;
  using TapFactory = std::function<std::unique_ptr<AudioTap>()>;

  static std::shared_ptr<SystemAudio> make(Clock& clock, bool useSystemAudioCapture,
                                           TapFactory tapFactory = nullptr);
  ~SystemAudio();

  // The engine to send to; an empty sender detaches it (close does so before the engine is destroyed).
  void setSender(PacketSender sender);

  void start();  // main thread
  void stop();   // main thread
  bool hasAudio() const { return hasAudio_; }

  // PCM from the output, on the audio queue.
  void deliverPCM(const int16_t* samples, size_t count);

  Strand queue() const { return queue_; }
  uint32_t rtpTimestamp() const;
  bool hasEncoder() const;
  // Name of the tap in use once it was opened ("pulse", "none"), empty before; read on the audio queue.
  std::string tapName() const;

 private:
  SystemAudio(Clock& clock, bool useSystemAudioCapture, TapFactory tapFactory);
  void openTap(std::shared_ptr<SystemAudioOutput> output);  // audio queue
  void closeTap();                                           // audio queue

  Clock& clock_;
  const bool useSystemAudioCapture_;
  TapFactory tapFactory_;
  Strand queue_;

  // Main thread.
  bool hasAudio_ = false;
  bool captureRunning_ = false;

  // Audio queue.
  std::unique_ptr<AudioTap> tap_;
  std::shared_ptr<SystemAudioOutput> output_;

  mutable std::mutex audioLock_;  // the encoder, the sender and the timestamp line
  PacketSender sender_;
  std::unique_ptr<OpusPacketEncoder> opusEncoder_;
  uint32_t audioRtpTimestamp_ = 0;
  uint64_t lastAudioHostTimeNs_ = 0;
};

}  // namespace mk
