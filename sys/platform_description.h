#pragma once
// How this platform names itself wherever a user reads about it: the system and its version, the machine the
// host runs on, the server that owns the screen and the input, the paste shortcut, and the status document's
// platform value. Texts that name the platform take these words from here instead of spelling them out.
#include <string>
#include <string_view>

namespace mk::platform {

// The status document's "platform".
inline constexpr const char* kStatusPlatform = "linux";

// What the host runs on, as a noun ("your own computer") and as the sender of the command line's wake.
inline constexpr const char* kComputer = "computer";
inline constexpr const char* kThisComputer = "this computer";
// Why a viewer cannot open a session to the desktop it is itself on.
inline std::string ownComputerMessage() {
  return std::string("This is your own ") + kComputer + ". Choose another desktop from the Marrowkite menu.";
}
// The device's name when the system gives none.
inline constexpr const char* kHostNameFallback = "Linux computer";

// The server that sets display modes, owns the screen and takes synthetic input.
inline constexpr const char* kDisplayServer = "The X server";

// The keystroke a paste is typed with.
inline constexpr const char* kPasteShortcut = "Ctrl+V";

// What to do when the screen cannot be read, and when input cannot be posted.
inline constexpr const char* kScreenAccessAdvice =
    "Marrowkite cannot read the screen: run it in the desktop's X11 session (not Wayland), with DISPLAY and "
    "XAUTHORITY naming that X server.";
inline constexpr const char* kInputAccessAdvice =
    "Marrowkite cannot post mouse and keyboard input: the X server must offer the XTEST extension (Xorg and Xvnc "
    "do unless it is switched off).";

// What the description is made of: the text of os-release and the kernel's uname fields.
struct SystemFacts {
  std::string osRelease;  // the file's text; empty when there is none
  std::string kernelName;     // "Linux"
  std::string kernelRelease;  // "6.1.0-18-amd64"
  std::string machine;        // "x86_64"
};

// This machine's facts: /etc/os-release (else /usr/lib/os-release) and uname.
SystemFacts currentSystemFacts();

// "Debian GNU/Linux 12, Linux 6.1.0 (x86_64)": the distribution's NAME and VERSION_ID (else its
// PRETTY_NAME; left out when os-release names none), the kernel's name and release as major.minor.patch, and
// the machine's architecture.
std::string systemDescription(const SystemFacts& facts);
std::string systemDescription();

// major.minor.patch of a kernel release ("6.1.0-18-amd64" gives "6.1.0"); missing parts are 0.
std::string kernelVersionText(std::string_view release);

// One value of an os-release text (quotes and their escapes undone), or empty.
std::string osReleaseValue(std::string_view text, std::string_view key);

}  // namespace mk::platform
