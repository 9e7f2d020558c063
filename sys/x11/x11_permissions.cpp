#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <optional>

#include "sys/permissions.h"
#include "sys/x11/x11_display.h"

namespace mk {
namespace {

class X11PermissionProbe final : public PermissionProbe {
 public:
  explicit X11PermissionProbe(std::string name) : name_(std::move(name)) {}

  bool screenCapture() override {
    auto conn = open();
    if (!conn) return false;
    // A refused read (an untrusted client, a server that forbids it) comes back as no image.
    XImage* image = XGetImage(conn->display(), conn->root(), 0, 0, 1, 1, AllPlanes, ZPixmap);
    if (!image) return false;
    XDestroyImage(image);
    return true;
  }

  bool inputControl() override {
    auto conn = open();
    if (!conn) return false;
    int event = 0, error = 0, major = 0, minor = 0;
    // The query is a round trip to the extension itself, not only a look at the extension list.
    return XTestQueryExtension(conn->display(), &event, &error, &major, &minor) && major >= 2;
  }

 private:
  std::optional<x11::Connection> open() const {
    try {
      return std::optional<x11::Connection>(std::in_place, name_);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  std::string name_;
};

}  // namespace

std::unique_ptr<PermissionProbe> makeX11PermissionProbe(const std::string& displayName) {
  return std::make_unique<X11PermissionProbe>(displayName);
}

}  // namespace mk
