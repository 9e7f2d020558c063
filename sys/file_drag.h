#pragma once
// The drag source of a synthetic file drag. A source puts a small invisible window under a start point; the
// caller then presses the pointer on it and moves it (through the input sink), and the source runs a real drag
// session of the window system from that press: it offers the files to whatever window is under the pointer
// and reports when the session began and how it ended. The X11 form speaks XDND (version 5) with the files as
// "text/uri-list" on the XdndSelection; Escape or cancel() ends a running session without a drop.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sys/input_event.h"

namespace mk {

// What the receiver did with the drop; none when nothing was dropped.
enum class DragOperation { none, copy, move, link, generic };

struct FileDragHandlers {
  // Both run on the source's own thread, each at most once.
  std::function<void()> started;
  std::function<void(DragOperation)> ended;
};

class FileDragSession {
 public:
  virtual ~FileDragSession() = default;
  // Ends a running session as refused; the ended handler runs (once) if it has not yet.
  virtual void cancel() = 0;
  // Removes the window; no handler runs afterwards.
  virtual void close() = 0;
};

class FileDragSource {
 public:
  virtual ~FileDragSource() = default;
  // Shows the invisible source window on `frame` (global coordinates, top-left origin) for a drag of `uris`
  // ("file://" URIs); nothing when the window system refuses it.
  virtual std::unique_ptr<FileDragSession> prepare(std::vector<std::string> uris, InputRect frame,
                                                   FileDragHandlers handlers) = 0;
};

// XDND on `displayName` (empty: $DISPLAY), one connection and reader thread per session.
std::shared_ptr<FileDragSource> makeX11FileDragSource(const std::string& displayName = {});

// Keeps what it is asked to do; a test starts and ends the sessions it prepared.
class FakeFileDragSource final : public FileDragSource {
 public:
  struct Prepared {
    std::vector<std::string> uris;
    InputRect frame;
    FileDragHandlers handlers;
    bool cancelled = false;
    bool closed = false;
  };

  std::unique_ptr<FileDragSession> prepare(std::vector<std::string> uris, InputRect frame,
                                           FileDragHandlers handlers) override {
    std::lock_guard lock(mutex_);
    if (refuse_) return nullptr;
    auto p = std::make_shared<Prepared>(Prepared{std::move(uris), frame, std::move(handlers)});
    prepared_.push_back(p);
    return std::make_unique<Session>(p);
  }

  void setRefuse(bool refuse) {
    std::lock_guard lock(mutex_);
    refuse_ = refuse;
  }
  std::vector<std::shared_ptr<Prepared>> prepared() const {
    std::lock_guard lock(mutex_);
    return prepared_;
  }

 private:
  struct Session final : FileDragSession {
    explicit Session(std::shared_ptr<Prepared> p) : p(std::move(p)) {}
    void cancel() override { p->cancelled = true; }
    void close() override { p->closed = true; }
    std::shared_ptr<Prepared> p;
  };
  mutable std::mutex mutex_;
  bool refuse_ = false;
  std::vector<std::shared_ptr<Prepared>> prepared_;
};

// The desktop's part of a drag, for tests: every event goes to `record`, a left press begins the session
// last prepared by `source` and the release ends it with `endOperation`, each when told to.
class FakeDragDesktop final : public InputEventSink {
 public:
  FakeDragDesktop(std::shared_ptr<FakeFileDragSource> source, std::shared_ptr<RecordingInputSink> record)
      : source_(std::move(source)), record_(std::move(record)) {}
  bool post(const InputEvent& e) override {
    record_->post(e);
    auto prepared = source_->prepared();
    if (prepared.empty() || prepared.back()->closed) return true;
    auto& p = *prepared.back();
    if (e.type == InputEventType::LeftMouseDown && begins) p.handlers.started();
    if (e.type == InputEventType::LeftMouseUp && ends) p.handlers.ended(endOperation);
    return true;
  }
  std::optional<InputPoint> cursorPosition() override { return std::nullopt; }

  bool begins = true, ends = true;
  DragOperation endOperation = DragOperation::copy;

 private:
  std::shared_ptr<FakeFileDragSource> source_;
  std::shared_ptr<RecordingInputSink> record_;
};

}  // namespace mk
