/*
 * Offers one unit-file and systemctl interface in two forms. The systemd form works on real files
 * and child processes; the in-memory form keeps written files, the set last loaded by
 * daemon-reload, and the enabled and active sets apart, so a caller that skips a step sees it
 * fail. The expected order is write, daemon-reload, then enable. The in-memory form's methods hold
 * one mutex throughout, and its setters choose which later calls fail.
 */
#include "sys/service_units.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include "sys/process.h"

namespace mk::sys {
namespace {

class SystemdServiceUnits final : public ServiceUnits {
 public:
  SystemdServiceUnits(std::filesystem::path dir, std::string systemctl)
      : dir_(std::move(dir)), systemctl_(std::move(systemctl)) {}

  std::optional<std::string> readUnit(const std::string& unit) override {
    std::ifstream in(dir_ / unit, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  void writeUnit(const std::string& unit, const std::string& text) override {
    const auto target = dir_ / unit;
    // The temporary sits in the target's folder so that the rename stays within one file system
    // and replaces the unit in one step. mkstemp fills in the X characters in place, so tmp then
    // holds the real name.
    std::string tmp = (dir_ / ("." + unit + ".XXXXXX")).string();
    int fd = ::mkstemp(tmp.data());
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "Could not write " + target.string());
    // Takes the error as an argument because close and unlink may overwrite errno.
    auto fail = [&](int err) {
      ::close(fd);
      ::unlink(tmp.c_str());
      throw std::system_error(err, std::generic_category(), "Could not write " + target.string());
    };
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      // Zero bytes written counts as a failure, otherwise the loop could spin without progress.
      if (n <= 0) fail(errno ? errno : EIO);
      done += static_cast<size_t>(n);
    }
    // mkstemp creates the file with mode 0600, hence the chmod. Syncing before the rename keeps a
    // crash from leaving the unit's name on incomplete data.
    if (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0) fail(errno);
    // Does not go through fail, which would close the descriptor a second time.
    if (::close(fd) != 0) {
      int err = errno;
      ::unlink(tmp.c_str());
      throw std::system_error(err, std::generic_category(), "Could not write " + target.string());
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
      int err = errno;
      ::unlink(tmp.c_str());
      throw std::system_error(err, std::generic_category(), "Could not write " + target.string());
    }
  }

  void removeUnit(const std::string& unit) override {
    const auto target = dir_ / unit;
    if (::unlink(target.c_str()) != 0 && errno != ENOENT) {
      throw std::system_error(errno, std::generic_category(), "Could not remove " + target.string());
    }
  }

  // Failures come back in the outcome rather than as std::system_error: a time-out or a failed
  // start gives status -1 with a message in err. After a time-out, out still holds whatever was
  // printed before the kill.
  SystemctlOutcome systemctl(const std::vector<std::string>& args) override {
    ProcessOptions options;
    options.argv.push_back(systemctl_);
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.timeout = std::chrono::seconds(90);
    SystemctlOutcome out;
    try {
      auto r = runProcess(options);
      out.exitStatus = r.timedOut ? -1 : r.exitStatus;
      out.out = std::move(r.out);
      out.err = r.timedOut ? "systemctl did not finish in time." : std::move(r.err);
    } catch (const std::system_error& e) {
      out.err = std::string("systemctl could not be run: ") + e.code().message() + ".";
    }
    return out;
  }

 private:
  std::filesystem::path dir_;
  std::string systemctl_;
};

}  // namespace

std::shared_ptr<ServiceUnits> makeSystemdServiceUnits(std::filesystem::path unitDirectory, std::string systemctl) {
  return std::make_shared<SystemdServiceUnits>(std::move(unitDirectory), std::move(systemctl));
}

std::optional<std::string> FakeServiceUnits::readUnit(const std::string& unit) {
  std::lock_guard lock(mutex_);
  auto it = files_.find(unit);
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

void FakeServiceUnits::writeUnit(const std::string& unit, const std::string& text) {
  std::lock_guard lock(mutex_);
  // The flag is cleared as it is tested, so one write fails, files_ stays unchanged and the next
  // write goes through.
  if (std::exchange(failWrite_, false)) {
    throw std::system_error(EACCES, std::generic_category(), "Could not write /etc/systemd/system/" + unit);
  }
  files_[unit] = text;
}

void FakeServiceUnits::removeUnit(const std::string& unit) {
  std::lock_guard lock(mutex_);
  // loaded_, enabled_ and active_ keep the unit; loaded_ drops it at the next daemon-reload.
  files_.erase(unit);
}

SystemctlOutcome FakeServiceUnits::systemctl(const std::vector<std::string>& args) {
  std::lock_guard lock(mutex_);
  // Recorded before any check, so commands() also lists calls that fail.
  commands_.push_back(args);
  if (args.empty()) return {1, "", "Too few arguments."};
  const std::string& verb = args[0];
  // A planned failure is used up here and wins over the running check and the state changes below.
  if (auto it = failures_.find(verb); it != failures_.end()) {
    std::string message = it->second;
    failures_.erase(it);
    return {1, "", message + "\n"};
  }
  const std::string unit = args.back();
  // True for {"enable", "--now", "x.service"}; the unit is the last argument in both the two- and
  // three-argument forms.
  const bool now = args.size() == 3 && args[1] == "--now";
  if (verb == "is-enabled" && args.size() == 2) {
    // Read from the unit files alone, as systemctl does without a running manager.
    if (!files_.count(unit)) return {1, "", "Failed to get unit file state for " + unit + ": No such file or directory\n"};
    return enabled_.count(unit) ? SystemctlOutcome{0, "enabled\n", ""} : SystemctlOutcome{1, "disabled\n", ""};
  }
  if (!running_) return {1, "", std::string(kNotBootedMessage) + "\nFailed to connect to bus: Host is down\n"};
  if (verb == "daemon-reload" && args.size() == 1) {
    // Copies the whole map, so deleted files vanish from the loaded set as well.
    loaded_ = files_;
    return {0, "", ""};
  }
  if ((verb == "enable" || verb == "disable") && (args.size() == 2 || now)) {
    // Looks at loaded_, not files_: a unit just written cannot be enabled until a daemon-reload.
    // Disabling has no such condition.
    if (verb == "enable" && !loaded_.count(unit)) {
      return {1, "", "Failed to enable unit: Unit file " + unit + " does not exist.\n"};
    }
    if (verb == "enable") {
      enabled_.insert(unit);
      if (now) active_.insert(unit);
    } else {
      enabled_.erase(unit);
      // Without --now a disabled unit stays active.
      if (now) active_.erase(unit);
    }
    return {0, "", ""};
  }
  return {1, "", "Unknown command verb " + verb + ".\n"};
}

void FakeServiceUnits::setRunning(bool running) {
  std::lock_guard lock(mutex_);
  running_ = running;
}

void FakeServiceUnits::failNext(const std::string& verb, const std::string& message) {
  std::lock_guard lock(mutex_);
  failures_[verb] = message;
}

void FakeServiceUnits::failNextWrite() {
  std::lock_guard lock(mutex_);
  failWrite_ = true;
}

bool FakeServiceUnits::enabled(const std::string& unit) const {
  std::lock_guard lock(mutex_);
  return enabled_.count(unit) > 0;
}

bool FakeServiceUnits::active(const std::string& unit) const {
  std::lock_guard lock(mutex_);
  return active_.count(unit) > 0;
}

// Compares texts, not times: load "a", write "b" and this is false; write "a" again and it is true
// without another reload.
bool FakeServiceUnits::loaded(const std::string& unit) const {
  std::lock_guard lock(mutex_);
  auto a = loaded_.find(unit);
  auto b = files_.find(unit);
  if (a == loaded_.end() || b == files_.end()) return false;
  return a->second == b->second;
}

std::vector<std::vector<std::string>> FakeServiceUnits::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

}  // namespace mk::sys
