#include "media/audio_system.h"

#include <asio/post.hpp>

#include "sys/audio/audio_tap_pulse.h"
#include "sys/log.h"

namespace mk {

namespace {
// A pause longer than this moves the timestamp line on by the pause, so the receiver plays silence for it.
constexpr uint64_t kGapNs = 100'000'000;
}  // namespace

uint32_t advanceRtpTimestamp(uint32_t timestamp, uint64_t elapsedNs) {
  const uint64_t ms = elapsedNs / 1'000'000;
  const uint64_t rest = elapsedNs % 1'000'000;
  return static_cast<uint32_t>(timestamp + ms * 48 + rest * 48 / 1'000'000);
}

std::shared_ptr<SystemAudio> SystemAudio::make(Clock& clock, bool useSystemAudioCapture, TapFactory tapFactory) {
  return std::shared_ptr<SystemAudio>(new SystemAudio(clock, useSystemAudioCapture, std::move(tapFactory)));
}

SystemAudio::SystemAudio(Clock& clock, bool useSystemAudioCapture, TapFactory tapFactory)
    : clock_(clock),
      useSystemAudioCapture_(useSystemAudioCapture),
      tapFactory_(tapFactory ? std::move(tapFactory) : TapFactory(&makeSystemAudioTap)),
      queue_(makeSerialQueue("marrowkite.kitertc-system-audio")) {}

SystemAudio::~SystemAudio() {
  if (tap_) tap_->stop();
}

void SystemAudio::setSender(PacketSender sender) {
  std::lock_guard lock(audioLock_);
  sender_ = std::move(sender);
}

void SystemAudio::start() {
  {
    std::lock_guard lock(audioLock_);
    if (!opusEncoder_) {
      const uint64_t now = clock_.nowNs();
      if (lastAudioHostTimeNs_ != 0 && now > lastAudioHostTimeNs_) {
        audioRtpTimestamp_ = advanceRtpTimestamp(audioRtpTimestamp_, now - lastAudioHostTimeNs_);
        lastAudioHostTimeNs_ = now;
      }
      opusEncoder_ = OpusPacketEncoder::create();
      if (!opusEncoder_) logLine("audio", "The Opus encoder could not be created; the session has no sound.");
    }
  }
  hasAudio_ = true;
  if (useSystemAudioCapture_ && !captureRunning_) {
    captureRunning_ = true;
    std::weak_ptr<SystemAudio> weak = weak_from_this();
    auto output = std::make_shared<SystemAudioOutput>([weak](const int16_t* samples, size_t count) {
      if (auto self = weak.lock()) self->deliverPCM(samples, count);
    });
    asio::post(queue_, [self = shared_from_this(), output]() { self->openTap(output); });
  }
}

void SystemAudio::stop() {
  if (captureRunning_) {
    captureRunning_ = false;
    asio::post(queue_, [self = shared_from_this()]() { self->closeTap(); });
  }
  {
    std::lock_guard lock(audioLock_);
    opusEncoder_.reset();
  }
  hasAudio_ = false;
}

void SystemAudio::openTap(std::shared_ptr<SystemAudioOutput> output) {
  closeTap();
  std::unique_ptr<AudioTap> tap = tapFactory_();
  if (!tap) return;
  output_ = std::move(output);
  try {
    std::weak_ptr<SystemAudioOutput> weakOut = output_;
    tap->start(queue_, [weakOut](const AudioSampleBlock& block) {
      if (auto out = weakOut.lock()) out->handleAudioSample(block);
    });
  } catch (const std::exception& e) {
    // Nobody waits for this: the session simply has no sound.
    logLine("audio", e.what());
    output_.reset();
    return;
  }
  tap_ = std::move(tap);
}

void SystemAudio::closeTap() {
  if (tap_) {
    tap_->stop();
    tap_.reset();
  }
  output_.reset();
}

std::string SystemAudio::tapName() const { return tap_ ? std::string(tap_->name()) : std::string(); }

void SystemAudio::deliverPCM(const int16_t* samples, size_t count) {
  std::lock_guard lock(audioLock_);
  if (!sender_ || !opusEncoder_) return;
  const uint64_t now = clock_.nowNs();
  if (lastAudioHostTimeNs_ != 0 && now > lastAudioHostTimeNs_ && now - lastAudioHostTimeNs_ > kGapNs) {
    audioRtpTimestamp_ = advanceRtpTimestamp(audioRtpTimestamp_, now - lastAudioHostTimeNs_);
    lastAudioHostTimeNs_ = now;
  }
  opusEncoder_->encode(samples, count, [&](const uint8_t* packet, size_t length) {
    const uint32_t ts = audioRtpTimestamp_;
    audioRtpTimestamp_ += 960;
    lastAudioHostTimeNs_ = now;
    sender_(packet, length, ts);
  });
}

uint32_t SystemAudio::rtpTimestamp() const {
  std::lock_guard lock(audioLock_);
  return audioRtpTimestamp_;
}

bool SystemAudio::hasEncoder() const {
  std::lock_guard lock(audioLock_);
  return static_cast<bool>(opusEncoder_);
}

}  // namespace mk
