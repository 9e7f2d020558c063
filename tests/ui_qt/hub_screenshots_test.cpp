// The hub window drawn by a real X server (Xvfb, xcb) in its main states, light and dark: each screenshot is
// kept under <build>/ui-screenshots/, and the QR codes in it must read back (zbarimg) as the share links.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPainter>
#include <QStyle>
#include <QPalette>
#include <QScreen>
#include <QVBoxLayout>
#include <QWindow>

#include <filesystem>
#include <sstream>

#include "net/direct_network.h"
#include "qt_display.h"
#include "sys/process.h"
#include "ui/app_language.h"
#include "ui/qt/hub_view.h"
#include "ui/qt/qr_code.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kTailnetLink = "https://studio.tail4a2c.ts.net:7443/";
// The token goes into directOn's state and into the link expected from its QR code, so both sides
// of the comparison change together.
const std::string kToken = "3f9c2a7be10d44e5a8c6b2d90f1e7a35";
// A fixed clock, 20000 days after the epoch. shoot hands it to the view, so a time derived from
// it, such as a peer last seen three hours ago, does not depend on when the test runs.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::hours(24 * 20000));

// The state the others build on: permissions granted, but no remote URL and no direct link. Drawn
// as it is, it must show no QR code at all.
mk::HubState baseState() {
  mk::HubState s;
  s.languageCode = "en";
  s.deviceName = "Studio";
  s.screenRecording = true;
  s.accessibility = true;
  s.appVersion = "1.4.0";
  return s;
}

mk::HubState tailscaleReady() {
  auto s = baseState();
  s.remoteURL = kTailnetLink;
  return s;
}

// The address and token are the ones directOn fills in. directOn sets no port, so 7444 has to
// agree with the port a default HubState carries.
std::string directLink() { return mk::directShareURL("192.168.1.20", 7444, kToken); }

mk::HubState directOn() {
  auto s = baseState();
  s.shareTab = mk::ShareTab::direct;
  s.directEnabled = true;
  s.directToken = kToken;
  s.directInterfaces = {{"eth0", "192.168.1.20", "eth0 · 192.168.1.20"}, {"wlan0", "10.0.0.7", "wlan0 · 10.0.0.7"}};
  s.selectedDirectAddress = "192.168.1.20";
  return s;
}

// One peer for each kind of row: n1 online over a direct route, n2 online over a relay, n3
// offline. Tests look the rows up by these ids, and one removes the middle entry by position, so
// the order matters too.
mk::HubState withPeers() {
  auto s = tailscaleReady();
  auto peer = [](std::string id, std::string name, bool online) {
    mk::DesktopPeer p;
    p.id = std::move(id);
    p.name = std::move(name);
    p.online = online;
    return p;
  };
  auto office = peer("n1", "Office", true);
  office.latencyMs = 12;
  office.route = "direct";
  office.viewing = true;
  office.deviceType = "desktop";
  office.url = "https://office.tail4a2c.ts.net:7443/";
  auto travel = peer("n2", "Travel", true);
  travel.latencyMs = 220;
  travel.route = "relay:fra";
  travel.url = "https://travel.tail4a2c.ts.net:7443/";
  auto attic = peer("n3", "Attic", false);
  // Offline, but with a known LAN interface: the row is expected to offer the wake button in place
  // of the connect button.
  attic.lastSeen = kNow - 3h;
  attic.lan.push_back(mk::LANInterface{"en0", "AA:BB:CC:DD:EE:FF", "192.168.1.30", "192.168.1.255",
                                       "192.168.1.0/24"});
  s.peers = {office, travel, attic};
  return s;
}

// The remote URL stays set on purpose: the missing permission alone must hide the Tailscale card
// and its code. Accessibility stays granted, so just one of the two permission rows may show its
// grant button.
mk::HubState permissionsMissing() {
  auto s = tailscaleReady();
  s.screenRecording = false;
  return s;
}

mk::HubState updateAvailable() {
  auto s = tailscaleReady();
  mk::UpdateRelease r;
  r.version = "1.5.0";
  r.urls = {"https://updates.example/1.5.0.zip"};
  s.updateState = mk::AppUpdater::State::available(r);
  return s;
}

// Sets the palette of the whole application, so it reaches windows that are already open and
// outlasts the calling test. Callers go back to light when they are done.
void setDark(bool dark) {
  QPalette p;
  if (dark) {
    p.setColor(QPalette::Window, QColor(40, 40, 42));
    p.setColor(QPalette::WindowText, Qt::white);
    p.setColor(QPalette::Base, QColor(30, 30, 30));
    p.setColor(QPalette::Text, Qt::white);
    p.setColor(QPalette::Button, QColor(55, 55, 58));
    p.setColor(QPalette::ButtonText, Qt::white);
  } else {
    p = QApplication::style() ? QApplication::style()->standardPalette() : QPalette();
  }
  QApplication::setPalette(p);
}

// The codes zbarimg finds in a picture, one per line.
std::vector<std::string> readQRCodes(const fs::path& png) {
  // The -S options apply in order: the first switches every symbology off, the second switches QR
  // codes back on, so nothing else in the picture can be taken for a barcode. zbarimg exits
  // non-zero when it finds no code, which some states expect, so only its output is used.
  auto r = mk::runProcess({.argv = {"zbarimg", "--raw", "-q", "-Sdisable", "-Sqrcode.enable", png.string()},
                           .timeout = std::chrono::seconds(30)});
  std::vector<std::string> codes;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) codes.push_back(line);
  return codes;
}

struct Shot {
  const char* name;
  // A function and not a ready state, so each shot, light or dark, starts from a freshly built
  // HubState.
  mk::HubState (*state)();
  // An empty optional means the picture must hold no readable code.
  std::optional<std::string> (*link)();  // what its QR code must read
};

const Shot kShots[] = {
    {"no-route", baseState, [] { return std::optional<std::string>(); }},
    {"tailscale-ready", tailscaleReady, [] { return std::optional<std::string>(kTailnetLink); }},
    {"direct-qr", directOn, [] { return std::optional<std::string>(directLink()); }},
    {"peers", withPeers, [] { return std::optional<std::string>(kTailnetLink); }},
    {"permissions-missing", permissionsMissing, [] { return std::optional<std::string>(); }},
    {"update-available", updateAvailable, [] { return std::optional<std::string>(kTailnetLink); }},
};

class HubScreenshots : public ::testing::Test {
 protected:
  // A skip here keeps the test body from running, but gtest still calls TearDown, which therefore
  // only resets the language override.
  void SetUp() override {
    loop_ = mk::test::qtLoop(&why_);
    if (!loop_) GTEST_SKIP() << why_;
    if (mk::runProcess({.argv = {"zbarimg", "--version"}, .timeout = std::chrono::seconds(10)}).exitStatus != 0)
      GTEST_SKIP() << "zbarimg (zbar-tools) is not installed";
    mk::AppLanguage::shared().overrideCode = "en";
    dir_ = fs::path(MK_BINARY_DIR) / "ui-screenshots";
    fs::create_directories(dir_);
  }
  void TearDown() override { mk::AppLanguage::shared().overrideCode.reset(); }

  // Shows `state` in a window of its own on the X server and saves what the server shows of it.
  fs::path shoot(const std::string& name, const mk::HubState& state, mk::qt::HubViewController** out = nullptr) {
    // Replacing the window deletes the one from the previous shot together with its child widgets.
    // A hub or row pointer from an earlier shoot is dead after the next call, so callers fetch a
    // new one each time.
    window_ = std::make_unique<QWidget>();
    window_->setWindowTitle("Marrowkite");
    window_->setFixedWidth(500);
    auto* layout = new QVBoxLayout(window_.get());
    layout->setContentsMargins(0, 0, 0, 0);
    auto* hub = new mk::qt::HubViewController(nullptr, "desktop", window_.get());
    // Set before the first render, so that no text is worked out from the real clock.
    hub->now = [] { return kNow; };
    layout->addWidget(hub);
    hub->render(state, true);
    // A first guess from a hub not yet on screen, held between 400 and 900: a wish for 350 gives
    // 400, one for 1000 gives 900.
    window_->resize(500, std::clamp(hub->desiredHeight(), 400, 900));
    window_->move(20, 20);
    window_->show();
    EXPECT_TRUE(mk::test::runQtUntil([&] { return window_->windowHandle() && window_->windowHandle()->isExposed(); }));
    // A few more rounds so that every widget has painted after the window was mapped.
    // The height the content wants is known once it is laid out on screen, as the hub window does it.
    int rounds = 0;
    // The condition counts its own calls and turns true on the eleventh, which lets Qt handle
    // events in between without waiting for anything in particular.
    mk::test::runQtUntil([&] { return ++rounds > 10; });
    window_->resize(500, std::clamp(hub->desiredHeight(), 400, 900));
    rounds = 0;
    mk::test::runQtUntil([&] { return ++rounds > 20; });
    // Reads the pixels back through the screen and does not render the widget a second time, so
    // the picture shows what really reached the display.
    QPixmap shot = window_->screen()->grabWindow(window_->winId());
    const fs::path file = dir_ / (name + ".png");
    EXPECT_TRUE(shot.save(QString::fromStdString(file.string()), "PNG")) << file;
    if (out) *out = hub;
    return file;
  }

  mk::qt::EventLoop* loop_ = nullptr;
  std::string why_;
  fs::path dir_;
  // Keeps the last shot's window open after shoot returns, so tests can go on to query it, render
  // into it or grab it again.
  std::unique_ptr<QWidget> window_;
};

TEST_F(HubScreenshots, MainStatesInLightAndDarkWithReadableQRCodes) {
  for (bool dark : {false, true}) {
    setDark(dark);
    // Checked before any window is made: if the theme did not follow the palette, the pictures
    // would carry the wrong label.
    ASSERT_EQ(mk::qt::HubTheme::isDark(), dark);
    for (const auto& shot : kShots) {
      SCOPED_TRACE(std::string(shot.name) + (dark ? " dark" : " light"));
      mk::qt::HubViewController* hub = nullptr;
      const fs::path file = shoot(std::string(shot.name) + (dark ? "-dark" : "-light"), shot.state(), &hub);
      ASSERT_TRUE(fs::exists(file));
      const auto codes = readQRCodes(file);
      // Exactly one code is required, so a second code left visible from another card fails just
      // as a missing one does.
      if (auto link = shot.link()) {
        ASSERT_EQ(codes.size(), 1u) << file;
        EXPECT_EQ(codes[0], *link);
      } else {
        EXPECT_TRUE(codes.empty()) << file;
      }
    }
  }
  // The palette belongs to the application, not to the fixture, so TearDown does not restore it.
  setDark(false);
}

// The longest translations still leave the Direct card's code whole inside the 500-point window.
TEST_F(HubScreenshots, DirectCardKeepsItsCodeReadableInEveryLanguage) {
  for (const char* code : {"de", "es", "fr", "ja", "ko", "pt", "zh-Hans", "zh-Hant"}) {
    SCOPED_TRACE(code);
    mk::AppLanguage::shared().overrideCode = code;
    mk::qt::HubViewController* hub = nullptr;
    const fs::path file = shoot(std::string("direct-qr-") + code, directOn(), &hub);
    // The badge's own position is relative to its parent widget. Mapping its origin into the
    // window gives a rectangle that can be compared with the window's bounds.
    const QRect badge(hub->directCard->qrBadge->mapTo(window_.get(), QPoint(0, 0)),
                      hub->directCard->qrBadge->size());
    EXPECT_TRUE(window_->rect().contains(badge)) << "code at " << badge.x() << "," << badge.y() << " "
                                                 << badge.width() << "x" << badge.height();
    const auto codes = readQRCodes(file);
    ASSERT_EQ(codes.size(), 1u) << file;
    EXPECT_EQ(codes[0], directLink());
  }
}

TEST_F(HubScreenshots, TheViewShowsWhatEachStateAsksFor) {
  mk::qt::HubViewController* hub = nullptr;
  shoot("check-permissions", permissionsMissing(), &hub);
  EXPECT_TRUE(hub->banner->isVisible());
  EXPECT_FALSE(hub->tailscaleCard->isVisible());
  EXPECT_TRUE(hub->screenRow->grantButton->isVisible());
  EXPECT_FALSE(hub->accessibilityRow->grantButton->isVisible());
  EXPECT_EQ(hub->statusLabel->text().toStdString(), hub->lastView().pill.text);

  shoot("check-peers", withPeers(), &hub);
  ASSERT_EQ(hub->peerRowsByID.size(), 3u);
  auto* office = hub->peerRowsByID.at("n1");
  auto* travel = hub->peerRowsByID.at("n2");
  auto* attic = hub->peerRowsByID.at("n3");
  EXPECT_TRUE(office->directLine->isVisible());
  // Direct at 12 ms gives three bars, while the relayed peer at 220 ms below gives one.
  EXPECT_EQ(office->directBars->level(), 3);
  EXPECT_TRUE(travel->relayLine->isVisible());
  EXPECT_EQ(travel->relayBars->level(), 1);
  // The route "relay:fra" has to appear as the relay's region in the label, not as the raw route
  // string.
  EXPECT_NE(travel->relayLabel->text().toStdString().find("DERP (fra)"), std::string::npos);
  EXPECT_FALSE(attic->connectButton->isVisible());
  EXPECT_TRUE(attic->wakeButton->isVisible());

  // A later snapshot without the middle peer keeps the other two rows as the same objects.
  auto fewer = withPeers();
  // Removes n2. The new state goes to the same hub through render, not through shoot, which would
  // build new rows and make the pointer comparison meaningless.
  fewer.peers.erase(fewer.peers.begin() + 1);
  hub->render(fewer, false);
  EXPECT_EQ(hub->peerRowsByID.size(), 2u);
  EXPECT_EQ(hub->peerRowsByID.at("n1"), office);
  EXPECT_EQ(hub->peerRowsByID.at("n3"), attic);

  shoot("check-direct", directOn(), &hub);
  EXPECT_TRUE(hub->directCard->isVisible());
  EXPECT_FALSE(hub->tailscaleCard->isVisible());
  EXPECT_EQ(hub->directCard->qrBadge->text(), std::optional<std::string>(directLink()));
  // The same link again does not draw the code anew.
  const qint64 drawn = hub->directCard->qrBadge->image().cacheKey();
  auto again = directOn();
  // Makes the second state differ from the first while the link stays the same, so the render has
  // something to change other than the code.
  again.directCopied = true;
  hub->render(again, false);
  EXPECT_EQ(hub->directCard->qrBadge->image().cacheKey(), drawn);
  // Switched off: no code, no link.
  auto off = directOn();
  off.directEnabled = false;
  hub->render(off, false);
  EXPECT_FALSE(hub->directCard->expanded->isVisible());

  shoot("check-update", updateAvailable(), &hub);
  ASSERT_NE(hub->footerUpdateView(), nullptr);
  EXPECT_NE(hub->footerUpdateView()->toolTip().toStdString().find("1.5.0"), std::string::npos);
}

TEST_F(HubScreenshots, AnOpenHubFollowsTheDesktopIntoDarkAndBack) {
  setDark(false);
  shoot("switch-light", tailscaleReady());
  // Lets 20 rounds of events pass before grabbing, so the repaint that follows a palette change
  // can reach the screen.
  auto grabAt = [&](int x, int y) {
    int rounds = 0;
    mk::test::runQtUntil([&] { return ++rounds > 20; });
    return window_->screen()->grabWindow(window_->winId()).toImage().pixelColor(x, y);
  };
  // The window's own surface, left of the tabs.
  const QColor light = grabAt(4, 30);
  setDark(true);
  const QColor dark = grabAt(4, 30);
  setDark(false);
  const QColor lightAgain = grabAt(4, 30);
  // Lightness runs from 0 to 255. For scale, the dark window colour in setDark, (40, 40, 42), has
  // a lightness of 41.
  EXPECT_GT(light.lightness(), 200);
  EXPECT_LT(dark.lightness(), 80);
  EXPECT_EQ(lightAgain, light);
}

TEST(QRCodeImage, DrawnCodesReadBackAsTheirText) {
  std::string why;
  if (!mk::test::qtLoop(&why)) GTEST_SKIP() << why;
  const fs::path dir = fs::path(MK_BINARY_DIR) / "ui-screenshots";
  fs::create_directories(dir);
  struct Case {
    // The texts are 36, 64 and 104 characters long. All are drawn at the same image width, so the
    // modules get finer from case to case and the last is the hardest to read.
    std::string text;
  } cases[] = {{"https://studio.tail4a2c.ts.net:7443/"},
               {"http://192.168.1.20:7444/?token=" + kToken},
               {"http://[fd7a:115c:a1e0::1]:65535/?token=" + std::string(64, 'f')}};
  int n = 0;
  for (const auto& c : cases) {
    QImage code = mk::qt::QRCodeImage::make(c.text);
    ASSERT_FALSE(code.isNull());
    EXPECT_EQ(code.width(), 352);
    // On white with a quiet zone, as a phone sees it on the light badge.
    QImage page(432, 432, QImage::Format_RGB32);
    // A new QImage holds uninitialised pixels, so the margin has to be painted before the code is
    // drawn.
    page.fill(Qt::white);
    QPainter p(&page);
    // The page is 432 wide and the code 352, which leaves 40 pixels of white on each side.
    p.drawImage(40, 40, code);
    p.end();
    const fs::path file = dir / ("qr-" + std::to_string(n++) + ".png");
    ASSERT_TRUE(page.save(QString::fromStdString(file.string()), "PNG"));
    const auto codes = readQRCodes(file);
    ASSERT_EQ(codes.size(), 1u) << file;
    EXPECT_EQ(codes[0], c.text);
  }
  // Empty text gives a null image, not a code that reads as nothing.
  EXPECT_TRUE(mk::qt::QRCodeImage::make("").isNull());
  // A 25-module code (version 2) has modules 352/25 wide, and only three finder corners are rounded.
  auto grid = mk::qt::QRCodeImage::modules("https://studio.tail4a2c.ts.net/");
  ASSERT_TRUE(grid);
  // 21 modules a side is the smallest QR code there is.
  EXPECT_GE(grid->size, 21);
  const QPainterPath finder =
      mk::qt::QRCodeImage::finderPath(mk::qt::QRCodeImage::OuterCorner::topRight, QRectF(0, 0, 60, 60), 10);
  EXPECT_TRUE(finder.contains(QPointF(1, 1)));    // the top-left corner is sharp
  // An arc of radius 10 in this corner is centred on (50, 10). The point lies about 12.7 away from
  // that centre, so it falls outside the shape.
  EXPECT_FALSE(finder.contains(QPointF(59, 1)));  // the top-right corner is rounded away
  EXPECT_TRUE(finder.contains(QPointF(59, 59)));  // the bottom-right is always sharp
}

}  // namespace
