/*
 * Shares content with other X clients through the CLIPBOARD selection and reads what they offer.
 * Owner runs a thread on its own connection: it takes the selection for write(), answers requests,
 * and counts changes. Reader uses a second connection on the calling thread and waits for replies
 * with a time limit. Clipboard asks Owner first and turns to Reader only when this process does
 * not hold the selection. Content too large for one request travels in both directions by INCR,
 * piece by piece, each deletion of the property asking for the next.
 */
#include "sys/x11/x11_clipboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "sys/errors.h"
#include "sys/log.h"
#include "sys/x11/x11_display.h"

namespace mk::x11 {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// How long an INCR transfer we serve may wait for its requestor before it is dropped.
constexpr auto kServeStall = std::chrono::seconds(10);
// How much of an INCR transfer above the caller's limit is read and dropped before it is abandoned.
constexpr size_t kDrainLimit = 64u << 20;

// Creates the atom when the server does not know the name yet, so the result is usable even if no
// other client has used it.
Atom atom(Display* dpy, const char* name) { return XInternAtom(dpy, name, False); }

// An atom without a name gives an empty string, which types() skips.
std::string atomName(Display* dpy, Atom a) {
  char* name = XGetAtomName(dpy, a);
  if (!name) return {};
  std::string out(name);
  XFree(name);
  return out;
}

// The many names under which owners offer text; types() folds them into one plain-text entry.
bool isPlainTextTarget(const std::string& name) {
  return name == "UTF8_STRING" || name == "STRING" || name == "TEXT" || name == "COMPOUND_TEXT" ||
         name == "text/plain" || name == "text/plain;charset=utf-8" || name == "text/plain;charset=UTF-8";
}

// Targets that describe the selection rather than hold content.
bool isMetaTarget(const std::string& name) {
  return name == "TARGETS" || name == "TIMESTAMP" || name == "MULTIPLE" || name == "SAVE_TARGETS" ||
         name == "DELETE" || name == "INCR" || name == "LENGTH";
}

// Latin-1 values equal the code points, so two bytes are enough: 0xE9 becomes 0xC3 0xA9.
std::string latin1ToUTF8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (unsigned char c : in) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// Characters outside Latin-1 become "?": STRING cannot carry them.
std::string utf8ToLatin1(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size();) {
    auto c = static_cast<unsigned char>(in[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // The lead byte alone decides how far to step, so a three-byte character gives one "?" and not
    // three. A stray continuation byte counts as one.
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (len == 2 && i + 1 < in.size()) {
      // 0xC3 0xA9 gives (3 << 6) | 0x29 = 0xE9, which fits; two-byte characters above 0xFF do not
      // and become "?".
      unsigned cp = ((c & 0x1F) << 6) | (static_cast<unsigned char>(in[i + 1]) & 0x3F);
      out.push_back(cp <= 0xFF ? static_cast<char>(cp) : '?');
    } else {
      out.push_back('?');
    }
    i += len;
  }
  return out;
}

// The first lines of a gnome-copied-files list are the operation ("copy" or "cut"); the rest is a URI list.
std::string gnomeFilesToURIList(std::string_view in) {
  size_t nl = in.find('\n');
  if (nl == std::string_view::npos) return {};
  std::string out;
  std::string_view rest = in.substr(nl + 1);
  size_t start = 0;
  while (start < rest.size()) {
    size_t end = rest.find('\n', start);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view line = rest.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) {
      out.append(line);
      out.append("\r\n");
    }
    start = end + 1;
  }
  return out;
}

// The operation is always "copy". The line break goes before each entry, so the result has none at
// its end; comment lines starting with "#" are left out.
std::string uriListToGnomeFiles(std::string_view in) {
  std::string out = "copy";
  size_t start = 0;
  while (start < in.size()) {
    size_t end = in.find('\n', start);
    if (end == std::string_view::npos) end = in.size();
    std::string_view line = in.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line.front() != '#') {
      out.push_back('\n');
      out.append(line);
    }
    start = end + 1;
  }
  return out;
}

int remainingMs(SteadyTime deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // Never negative: poll() would take a negative time as waiting without end. Less than a
  // millisecond left counts as 0, which waitFor() treats as expired.
  return static_cast<int>(std::max<int64_t>(0, left.count()));
}

struct Property {
  bool present = false;
  Atom type = None;
  int format = 0;
  std::string bytes;               // 8- and 16-bit data
  // Xlib returns 32-bit items as C longs, which are 8 bytes wide on 64-bit systems, so they cannot
  // share the byte string.
  std::vector<unsigned long> longs;  // 32-bit data, one item each
};

// Reads a whole property, at most `limit` + 1 bytes of 8-bit data, and deletes it.
Property takeProperty(Display* dpy, Window w, Atom prop, size_t limit) {
  Property out;
  long offset = 0;
  for (;;) {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    // Offset and length count 4-byte units, so one round brings at most 262144 bytes. The property
    // is not deleted by the read itself but once at the end, when all rounds are done.
    if (XGetWindowProperty(dpy, w, prop, offset, 65536, False, AnyPropertyType, &type, &format, &n, &after, &data) !=
        Success) {
      break;
    }
    if (type == None) {
      if (data) XFree(data);
      break;
    }
    out.present = true;
    out.type = type;
    out.format = format;
    size_t bytes = 0;
    if (format == 32) {
      auto* items = reinterpret_cast<unsigned long*>(data);
      out.longs.insert(out.longs.end(), items, items + n);
      // The size on the wire, not that of the longs in memory, because the offset below advances
      // by it.
      bytes = n * 4;
    } else {
      bytes = n * static_cast<size_t>(format / 8);
      out.bytes.append(reinterpret_cast<char*>(data), bytes);
    }
    if (data) XFree(data);
    offset += static_cast<long>(bytes / 4);
    if (after == 0 || out.bytes.size() > limit) break;
  }
  // The one byte over the limit tells the caller that something was cut: with a limit of 10, a
  // longer property comes back as 11 bytes.
  if (out.bytes.size() > limit && limit != SIZE_MAX) out.bytes.resize(limit + 1);
  // During an INCR transfer this deletion is also the signal that asks the owner for the next
  // piece, so it must follow the reading.
  XDeleteProperty(dpy, w, prop);
  return out;
}

}  // namespace

// ---- owner ------------------------------------------------------------------------------------------------

struct Clipboard::Owner {
  // What this process put on the clipboard: each X target with the bytes served for it.
  struct Served {
    // The bytes are shared with running transfers, which can therefore finish after a later write
    // has replaced this object.
    std::vector<std::pair<Atom, std::shared_ptr<const std::string>>> targets;
    std::vector<PasteboardItem> items;  // as written, for reads of our own content
  };
  // One INCR transfer to a requestor.
  struct Transfer {
    Window requestor = None;
    Atom property = None;
    Atom type = None;
    std::shared_ptr<const std::string> data;
    // Bytes already sent; once it equals the size, the next deletion gets the empty piece.
    size_t offset = 0;
    SteadyTime lastActivity;
  };

  // Everything that talks to the server is set up before the thread starts. From then until the
  // join in the destructor only that thread uses this connection.
  Owner(const std::string& display, Options options) : conn(display), options(options) {
    Display* dpy = conn.display();
    int eventBase = 0, errorBase = 0;
    if (!XFixesQueryExtension(dpy, &eventBase, &errorBase))
      throw PlatformError("The X display has no XFixes extension.");
    fixesEvent = eventBase;
    clipboard = atom(dpy, "CLIPBOARD");
    targetsAtom = atom(dpy, "TARGETS");
    timestampAtom = atom(dpy, "TIMESTAMP");
    incrAtom = atom(dpy, "INCR");
    stampProperty = atom(dpy, "MK_TIMESTAMP");
    XSetWindowAttributes attrs{};
    // serverTime() waits for a property event on this window and would hang without this mask.
    attrs.event_mask = PropertyChangeMask;
    window = XCreateWindow(dpy, conn.root(), -10, -10, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent,
                           CWEventMask, &attrs);
    // The two notices besides a new owner report a selection that is lost because its window or
    // client went away; these raise the change count as well.
    XFixesSelectSelectionInput(dpy, conn.root(), clipboard,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    // Request sizes are given in 4-byte units, and the extended size is 0 when the server has no
    // big requests. With 65535 units the request holds 262140 bytes; less 1024 for the request's
    // own fields, the chunk is 261116 instead of 262144.
    long maxRequest = XExtendedMaxRequestSize(dpy);
    if (maxRequest <= 0) maxRequest = XMaxRequestSize(dpy);
    const size_t requestBytes = static_cast<size_t>(maxRequest) * 4;
    chunk = options.incrChunk ? options.incrChunk : std::min<size_t>(262144, requestBytes - 1024);
    XSync(dpy, False);
    wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) throw PlatformError("Could not start the clipboard.");
    thread = std::thread([this] { run(); });
  }

  ~Owner() {
    {
      // Set under the mutex and followed by a poke, so a thread sleeping in poll() wakes and sees
      // it. The window may go only after the join, as the thread still uses it.
      std::lock_guard lock(mutex);
      stopping = true;
    }
    poke();
    if (thread.joinable()) thread.join();
    if (wake >= 0) ::close(wake);
    XDestroyWindow(conn.display(), window);
    XSync(conn.display(), False);
  }

  void poke() {
    uint64_t one = 1;
    // An eventfd keeps its count until it is read, so a poke that arrives before the thread
    // reaches poll() is not lost.
    [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
  }

  // Hands the content to the owner thread and waits until it holds the selection.
  void write(std::vector<PasteboardItem> items) {
    std::unique_lock lock(mutex);
    // There is one pending slot, so a later write replaces one the thread has not fetched yet. If
    // tickets 4 and 5 wait together, only the content of 5 is taken, and writeDone = 5 releases
    // both callers.
    const uint64_t ticket = ++writeRequested;
    pendingWrite = std::move(items);
    lock.unlock();
    poke();
    lock.lock();
    // The thread answers within a round trip to the server; a dead server is not waited on for ever.
    changed.wait_for(lock, std::chrono::seconds(5), [&] { return writeDone >= ticket || stopping; });
    // Reached without the ticket done after the time-out or when the thread has stopped.
    if (writeDone < ticket) throw PlatformError("Could not write to the clipboard: the X display is gone.", 500);
  }

  // A server time stamp: the time of a property change on our own window.
  Time serverTime() {
    Display* dpy = conn.display();
    unsigned char nothing = 0;
    // Appending zero bytes leaves the property as it is but still makes the server send a
    // time-stamped event.
    XChangeProperty(dpy, window, stampProperty, XA_STRING, 8, PropModeAppend, &nothing, 0);
    struct Match {
      Window w;
      Atom a;
    } match{window, stampProperty};
    XEvent ev;
    // Only the matching event is removed; requests that arrive meanwhile stay queued for run().
    XIfEvent(
        dpy, &ev,
        [](Display*, XEvent* e, XPointer arg) -> Bool {
          auto* m = reinterpret_cast<Match*>(arg);
          return e->type == PropertyNotify && e->xproperty.window == m->w && e->xproperty.atom == m->a;
        },
        reinterpret_cast<XPointer>(&match));
    return ev.xproperty.time;
  }

  std::shared_ptr<Served> serve(std::vector<PasteboardItem> items) {
    Display* dpy = conn.display();
    auto served = std::make_shared<Served>();
    auto add = [&](const char* name, std::string bytes) {
      Atom a = atom(dpy, name);
      // The first item to claim a target keeps it; later ones for the same target are ignored.
      for (const auto& [t, _] : served->targets)
        if (t == a) return;
      served->targets.emplace_back(a, std::make_shared<const std::string>(std::move(bytes)));
    };
    for (const auto& item : items) {
      if (item.type == pasteboard_type::kPlainText) {
        add("UTF8_STRING", item.data);
        add("text/plain;charset=utf-8", item.data);
        add("text/plain", item.data);
        add("STRING", utf8ToLatin1(item.data));
      } else if (item.type == pasteboard_type::kFileURLs) {
        add("text/uri-list", item.data);
        add("x-special/gnome-copied-files", uriListToGnomeFiles(item.data));
      } else {
        add(item.type.c_str(), item.data);
      }
    }
    // Moved only now, because the loop above still reads the items.
    served->items = std::move(items);
    return served;
  }

  // Runs on the owner thread, so requests that come in before the new content is in place wait in
  // the queue. The mutex is taken only after the server calls, which keeps current() from blocking
  // on them.
  void take(std::vector<PasteboardItem> items) {
    Display* dpy = conn.display();
    auto served = serve(std::move(items));
    const Time now = serverTime();
    XSetSelectionOwner(dpy, clipboard, window, now);
    // Setting the owner has no reply, and the server ignores it when the time is older than the
    // last change, so the result is asked for.
    const bool got = XGetSelectionOwner(dpy, clipboard) == window;
    std::lock_guard lock(mutex);
    own = got ? served : nullptr;
    ownedSince = now;
    // Counted here, before write() returns; the XFixes notice of this change names our window and is skipped.
    count.fetch_add(1);
  }

  void run() {
    Display* dpy = conn.display();
    for (;;) {
      std::optional<std::vector<PasteboardItem>> next;
      uint64_t ticket = 0;
      {
        std::lock_guard lock(mutex);
        if (stopping) break;
        if (pendingWrite) {
          next = std::move(pendingWrite);
          pendingWrite.reset();
          // Read under the same lock as the content, so the ticket covers exactly the writes that
          // this content replaces.
          ticket = writeRequested;
        }
      }
      if (next) {
        take(std::move(*next));
        {
          std::lock_guard lock(mutex);
          writeDone = ticket;
        }
        changed.notify_all();
      }
      // The queue is emptied before poll(): events that Xlib has already read, for instance during
      // serverTime(), no longer make the socket readable.
      while (XPending(dpy) > 0) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        handle(ev);
      }
      dropStalledTransfers();
      pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wake, POLLIN, 0}};
      // Without transfers there is nothing to time out. Otherwise the thread looks about once a
      // second, so a stalled one goes soon after its limit.
      const int timeout = transfers.empty() ? -1 : 1000;
      if (poll(fds, 2, timeout) < 0 && errno != EINTR) break;
      if (fds[1].revents & POLLIN) {
        uint64_t value;
        // Resets the counter; left unread, it would make every following poll() return at once.
        [[maybe_unused]] ssize_t n = ::read(wake, &value, sizeof value);
      }
      if (fds[0].revents & (POLLERR | POLLHUP)) {
        logLine("clipboard", "the X display closed the clipboard's connection");
        std::lock_guard lock(mutex);
        // Dropping the content sends later reads to the reader, and the stop flag lets waiting and
        // future writes fail at once rather than after their full wait.
        own = nullptr;
        stopping = true;
        break;
      }
    }
    changed.notify_all();
  }

  void handle(XEvent& ev) {
    // Extension events are numbered from a base known only at run time, so they cannot be a case
    // of the switch.
    if (ev.type == fixesEvent + XFixesSelectionNotify) {
      auto* n = reinterpret_cast<XFixesSelectionNotifyEvent*>(&ev);
      if (n->selection != clipboard) return;
      if (n->subtype == XFixesSetSelectionOwnerNotify) {
        // take() has already counted this change.
        if (n->owner == window) return;
        std::lock_guard lock(mutex);
        // A change that our own later write has already replaced is not news.
        if (own && n->selection_timestamp < ownedSince) return;
      }
      count.fetch_add(1);
      return;
    }
    switch (ev.type) {
      case SelectionClear: {
        if (ev.xselectionclear.selection != clipboard || ev.xselectionclear.window != window) return;
        std::lock_guard lock(mutex);
        // A notice about an earlier loss must not drop newer content: with ownership since 500,
        // one stamped 480 is ignored.
        if (ev.xselectionclear.time >= ownedSince) own = nullptr;
        return;
      }
      case SelectionRequest:
        answer(ev.xselectionrequest);
        return;
      case PropertyNotify:
        // Our own writes to the property raise events too, with another state; only the
        // requestor's deletion asks for more.
        if (ev.xproperty.state == PropertyDelete) continueTransfer(ev.xproperty.window, ev.xproperty.atom);
        return;
      case DestroyNotify:
        forgetRequestor(ev.xdestroywindow.window);
        return;
      default:
        return;
    }
  }

  void answer(const XSelectionRequestEvent& req) {
    Display* dpy = conn.display();
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = dpy;
    reply.requestor = req.requestor;
    reply.selection = req.selection;
    reply.target = req.target;
    reply.time = req.time;
    // None means refusal and stays so unless one of the branches below has stored something.
    reply.property = None;
    // Old clients may leave the property out; by convention the target's name then serves as the
    // property.
    const Atom property = req.property == None ? req.target : req.property;

    std::shared_ptr<Served> served;
    Time since = 0;
    {
      // The snapshot lets the answer be built without the lock, even if the content is replaced
      // meanwhile.
      std::lock_guard lock(mutex);
      served = own;
      since = ownedSince;
    }
    // A request stamped before we took the selection was meant for the previous owner and is
    // refused; CurrentTime carries no time to compare.
    const bool valid = served && req.selection == clipboard && (req.time == CurrentTime || req.time >= since);
    if (valid) {
      if (req.target == targetsAtom) {
        // Format 32 data is passed to Xlib as C longs, whatever their width.
        std::vector<long> list = {static_cast<long>(targetsAtom), static_cast<long>(timestampAtom)};
        for (const auto& [t, _] : served->targets) list.push_back(static_cast<long>(t));
        XChangeProperty(dpy, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
        reply.property = property;
      } else if (req.target == timestampAtom) {
        long stamp = static_cast<long>(since);
        XChangeProperty(dpy, req.requestor, property, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&stamp), 1);
        reply.property = property;
      } else {
        for (const auto& [t, bytes] : served->targets) {
          if (t != req.target) continue;
          // Content of exactly one chunk still goes out in one piece. In both cases the property
          // is written before the reply below, because the requestor reads it when the reply
          // arrives.
          if (bytes->size() > chunk) {
            startTransfer(req.requestor, property, t, bytes);
          } else {
            XChangeProperty(dpy, req.requestor, property, t, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(bytes->data()), static_cast<int>(bytes->size()));
          }
          reply.property = property;
          break;
        }
      }
    }
    XSendEvent(dpy, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(dpy);
  }

  void startTransfer(Window requestor, Atom property, Atom type, std::shared_ptr<const std::string> bytes) {
    Display* dpy = conn.display();
    // A new request on the same window and property replaces an unfinished one.
    std::erase_if(transfers, [&](const Transfer& t) { return t.requestor == requestor && t.property == property; });
    // Selected before the marker is written, so the first deletion cannot be missed. The structure
    // mask reports the window's destruction, which ends its transfers.
    XSelectInput(dpy, requestor, PropertyChangeMask | StructureNotifyMask);
    long size = static_cast<long>(bytes->size());
    XChangeProperty(dpy, requestor, property, incrAtom, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&size),
                    1);
    // No content is sent yet; the requestor first deletes the marker, which holds the total size.
    transfers.push_back({requestor, property, type, std::move(bytes), 0, std::chrono::steady_clock::now()});
  }

  // The requestor deleted the property: the next piece, or the empty one that ends the transfer.
  void continueTransfer(Window w, Atom property) {
    Display* dpy = conn.display();
    auto it = std::find_if(transfers.begin(), transfers.end(),
                           [&](const Transfer& t) { return t.requestor == w && t.property == property; });
    if (it == transfers.end()) return;
    // With a chunk of 262144, 600000 bytes go out as 262144, 262144, 75712 and finally 0.
    const size_t n = std::min(chunk, it->data->size() - it->offset);
    XChangeProperty(dpy, w, property, it->type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(it->data->data() + it->offset), static_cast<int>(n));
    it->offset += n;
    it->lastActivity = std::chrono::steady_clock::now();
    // The empty piece has been written above and tells the requestor that all is sent. The entry
    // is erased first so that releaseRequestor() does not count it as still running.
    if (n == 0) {
      transfers.erase(it);
      releaseRequestor(w);
    }
    XFlush(dpy);
  }

  void releaseRequestor(Window w) {
    // The event mask belongs to the window, not to one transfer, so it stays while another
    // transfer to the same window runs.
    for (const auto& t : transfers)
      if (t.requestor == w) return;
    XSelectInput(conn.display(), w, NoEventMask);
  }

  void forgetRequestor(Window w) {
    // The mask is not reset here: the window no longer exists, and a request on it would be an
    // error.
    std::erase_if(transfers, [&](const Transfer& t) { return t.requestor == w; });
  }

  void dropStalledTransfers() {
    const auto now = std::chrono::steady_clock::now();
    std::vector<Window> windows;
    std::erase_if(transfers, [&](const Transfer& t) {
      if (now - t.lastActivity < kServeStall) return false;
      windows.push_back(t.requestor);
      return true;
    });
    // Released after the erase, since releaseRequestor() looks through the remaining list.
    for (Window w : windows) releaseRequestor(w);
  }

  // Our own content, when we hold the clipboard.
  std::shared_ptr<Served> current() {
    std::lock_guard lock(mutex);
    return own;
  }

  Connection conn;
  Options options;
  int fixesEvent = 0;
  Atom clipboard = None, targetsAtom = None, timestampAtom = None, incrAtom = None, stampProperty = None;
  Window window = None;
  size_t chunk = 0;
  int wake = -1;
  // Atomic because changeCount() and the reads load it from other threads without the mutex.
  std::atomic<int64_t> count{0};

  // Guards the fields from here down to ownedSince; the transfers need no lock.
  std::mutex mutex;
  std::condition_variable changed;
  bool stopping = false;
  std::optional<std::vector<PasteboardItem>> pendingWrite;
  // Tickets count up, and writeDone never passes writeRequested.
  uint64_t writeRequested = 0, writeDone = 0;
  std::shared_ptr<Served> own;
  Time ownedSince = 0;

  std::vector<Transfer> transfers;  // owner thread only
  std::thread thread;
};

// ---- reader -----------------------------------------------------------------------------------------------

struct Clipboard::Reader {
  Reader(const std::string& display, Options options) : conn(display), options(options) {
    Display* dpy = conn.display();
    clipboard = atom(dpy, "CLIPBOARD");
    targetsAtom = atom(dpy, "TARGETS");
    incrAtom = atom(dpy, "INCR");
    // Several reply properties, so that an abandoned transfer can keep its own while the next
    // request uses another.
    for (int i = 0; i < 4; ++i) properties[i] = atom(dpy, ("MK_CLIPBOARD_" + std::to_string(i)).c_str());
    XSetWindowAttributes attrs{};
    // Needed to see the pieces of an INCR transfer arrive on this window.
    attrs.event_mask = PropertyChangeMask;
    window = XCreateWindow(dpy, conn.root(), -10, -10, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent,
                           CWEventMask, &attrs);
    XSync(dpy, False);
  }

  ~Reader() {
    XDestroyWindow(conn.display(), window);
    XSync(conn.display(), False);
  }

  // Waits for the first event that `match` accepts; other events are dropped. False on time-out.
  template <typename Match>
  bool waitFor(XEvent& out, Match match, SteadyTime deadline) {
    Display* dpy = conn.display();
    for (;;) {
      // Queued events are looked at before the time, so an answer that is already here counts even
      // when the deadline has passed.
      while (XPending(dpy) > 0) {
        XNextEvent(dpy, &out);
        if (match(out)) return true;
      }
      const int left = remainingMs(deadline);
      if (left == 0) return false;
      pollfd p{ConnectionNumber(dpy), POLLIN, 0};
      if (poll(&p, 1, left) < 0 && errno != EINTR) return false;
      if (p.revents & (POLLERR | POLLHUP)) return false;
    }
  }

  // Each wait gets a fresh deadline, so the limit applies to a single reply or piece and a long
  // transfer may take longer in total.
  SteadyTime deadline() const {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(options.replyTimeoutMs);
  }

  // Converts the selection to `target`: the owner's property, INCR pieces joined. Nothing when nobody holds
  // the clipboard, the owner refuses or it stops answering.
  std::optional<Property> convert(Atom target, size_t limit) {
    Display* dpy = conn.display();
    if (XGetSelectionOwner(dpy, clipboard) == None) return std::nullopt;
    // Late answers to an earlier request are thrown away here so that they cannot pass for the
    // answer to this one.
    while (XPending(dpy) > 0) {
      XEvent stale;
      XNextEvent(dpy, &stale);
    }
    const Atom property = properties[propertyIndex];
    XDeleteProperty(dpy, window, property);
    XConvertSelection(dpy, clipboard, target, property, window, CurrentTime);
    XFlush(dpy);
    XEvent ev;
    const bool answered = waitFor(
        ev,
        [&](const XEvent& e) {
          return e.type == SelectionNotify && e.xselection.requestor == window && e.xselection.selection == clipboard &&
                 e.xselection.target == target;
        },
        deadline());
    // Marks an owner that gave no answer, as opposed to one that refused, which answers with the
    // property None.
    if (!answered) silent = true;
    if (!answered || ev.xselection.property == None) return std::nullopt;
    // Taking the property deletes it, which already starts the transfer if this is the INCR
    // marker.
    Property first = takeProperty(dpy, window, property, limit);
    if (!first.present) return std::nullopt;
    if (first.type != incrAtom) return first;

    // INCR: each deletion of the property asks the owner for the next piece; an empty piece ends it.
    Property whole;
    whole.present = true;
    size_t received = 0;
    for (;;) {
      // The event for the marker itself came before the selection reply and was dropped while
      // waiting for that, so the first match here is a real piece.
      const bool arrived = waitFor(
          ev,
          [&](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == window && e.xproperty.atom == property &&
                   e.xproperty.state == PropertyNewValue;
          },
          deadline());
      if (!arrived) {
        silent = true;
        abandon();
        return std::nullopt;
      }
      Property piece = takeProperty(dpy, window, property, SIZE_MAX);
      if (piece.bytes.empty() && piece.longs.empty()) break;
      whole.type = piece.type;
      whole.format = piece.format;
      // Counts all bytes taken, kept or not, which is why the piece is read without a limit.
      received += piece.bytes.size();
      // With a limit of 100 and three pieces of 80, the first two are kept, the third is dropped,
      // and the 160 bytes are cut to 101 below.
      if (whole.bytes.size() <= limit) whole.bytes.append(piece.bytes);
      // Past the limit the rest is still taken and dropped: an owner serving one request at a time would
      // otherwise wait for us and answer nobody else. Only a huge one is left behind.
      if (received > kDrainLimit) {
        abandon();
        break;
      }
    }
    if (whole.bytes.size() > limit) whole.bytes.resize(limit + 1);
    return whole;
  }

  // Moves on to the next property, after 3 back to 0, so that late pieces of the transfer left
  // behind do not mix with the next answer.
  void abandon() { propertyIndex = (propertyIndex + 1) % 4; }

  std::vector<std::string> types() {
    std::vector<std::string> out;
    auto names = targetNames();
    if (!names) return out;
    bool text = false;
    for (std::string& name : *names) {
      if (name.empty() || isMetaTarget(name)) continue;
      if (isPlainTextTarget(name)) {
        // Plain text is listed once, at the place of the first text target, however many of them
        // the owner offers.
        if (!text) out.emplace_back(pasteboard_type::kPlainText);
        text = true;
        continue;
      }
      if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
    }
    return out;
  }

  std::optional<std::string> bytesOf(const char* target, size_t limit) {
    auto p = convert(atom(conn.display(), target), limit);
    // Text and file lists come as 8-bit data; an answer in another format counts as none.
    if (!p || p->format != 8) return std::nullopt;
    return std::move(p->bytes);
  }

  // The owner's targets by name; nothing when it does not answer TARGETS.
  // Asked once per change of the clipboard: an owner changes its content only by taking the clipboard again.
  // An owner that did not answer is not asked again until the next change.
  std::optional<std::vector<std::string>> targetNames() {
    if (cache.valid && cache.count == count) return cache.names;
    silent = false;
    std::optional<std::vector<std::string>> out;
    if (auto p = convert(targetsAtom, 1 << 20); p && p->format == 32) {
      out.emplace();
      for (unsigned long a : p->longs) out->push_back(atomName(conn.display(), static_cast<Atom>(a)));
    }
    // A failed query is stored as well, which is what keeps an owner without an answer from being
    // asked again.
    cache = {true, count, out, silent};
    return out;
  }

  std::optional<std::string> data(std::string_view type, size_t limit) {
    // Only targets the owner lists are asked for: some owners answer any target with what they hold.
    const auto listed = targetNames();
    if (cache.silent) return std::nullopt;
    auto offered = [&](const char* name) {
      // An owner that refused to list its targets may still convert them, so without a list every
      // name is tried.
      return !listed || std::find(listed->begin(), listed->end(), name) != listed->end();
    };
    auto bytesOf = [&](const char* name) -> std::optional<std::string> {
      if (!offered(name)) return std::nullopt;
      return this->bytesOf(name, limit);
    };
    // Ordered from the targets that carry all of Unicode to STRING, which holds only Latin-1.
    if (type == pasteboard_type::kPlainText) {
      if (auto s = bytesOf("UTF8_STRING")) return s;
      if (auto s = bytesOf("text/plain;charset=utf-8")) return s;
      if (auto s = bytesOf("STRING")) {
        std::string out = latin1ToUTF8(*s);
        // Conversion can double the length, so the limit is applied again: with a limit of 10, ten
        // bytes of 0xE9 become 20 and are cut to 11.
        if (out.size() > limit && limit != SIZE_MAX) out.resize(limit + 1);
        return out;
      }
      return std::nullopt;
    }
    if (type == pasteboard_type::kFileURLs) {
      if (auto s = bytesOf("text/uri-list")) return s;
      if (auto s = bytesOf("x-special/gnome-copied-files")) return gnomeFilesToURIList(*s);
      return std::nullopt;
    }
    return bytesOf(std::string(type).c_str());
  }

  Connection conn;
  Options options;
  Atom clipboard = None, targetsAtom = None, incrAtom = None;
  Atom properties[4] = {};
  int propertyIndex = 0;
  Window window = None;
  // Taken by the Clipboard methods around each use; the reader's own methods expect it to be held.
  std::mutex mutex;
  int64_t count = 0;    // the change count the caller saw, set before each use
  bool silent = false;  // the last conversion timed out
  struct {
    bool valid = false;
    int64_t count = 0;
    std::optional<std::vector<std::string>> names;
    bool silent = false;
  } cache;
};

// ---- clipboard --------------------------------------------------------------------------------------------

Clipboard::Clipboard(const std::string& display) : Clipboard(display, Options{}) {}

Clipboard::Clipboard(const std::string& display, Options options)
    : owner_(std::make_unique<Owner>(display, options)), reader_(std::make_unique<Reader>(display, options)) {}

Clipboard::~Clipboard() = default;

int64_t Clipboard::changeCount() { return owner_->count.load(); }

std::vector<std::string> Clipboard::types() {
  // Our own content is returned as written, without a trip to the server and without the extra
  // text targets that serve() adds.
  if (auto own = owner_->current()) {
    std::vector<std::string> out;
    for (const auto& item : own->items) out.push_back(item.type);
    return out;
  }
  std::lock_guard lock(reader_->mutex);
  // Loaded before the owner is asked: if the clipboard changes during the read, the cached list
  // carries the old count and the next call asks again.
  reader_->count = owner_->count.load();
  return reader_->types();
}

std::optional<std::string> Clipboard::data(std::string_view type, size_t limit) {
  if (auto own = owner_->current()) {
    // The extra byte again marks a cut: 8 bytes with a limit of 5 give 6. SIZE_MAX is passed
    // unchanged because adding one would wrap to 0.
    for (const auto& item : own->items)
      if (item.type == type) return item.data.substr(0, limit == SIZE_MAX ? limit : limit + 1);
    return std::nullopt;
  }
  std::lock_guard lock(reader_->mutex);
  reader_->count = owner_->count.load();
  return reader_->data(type, limit);
}

void Clipboard::write(std::vector<PasteboardItem> items) { owner_->write(std::move(items)); }

}  // namespace mk::x11
