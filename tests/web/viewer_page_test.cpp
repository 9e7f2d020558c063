// The viewer page against a fake host: what it posts to open a session, how it logs in to the Direct Network,
// how it shows the host's errors, and that it ends its session when it closes.
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "viewer_fixture.h"

namespace mk::test {
namespace {

using nlohmann::json;

// Shown once the host's answer has been accepted. The waits pass it through json(...).dump(),
// which yields a quoted and escaped JavaScript string.
const char kWaitingForPicture[] = "Waiting for the picture…";

// Every member the host reads from an offer body; anything else would be a misspelt name.
const std::set<std::string> kOfferMembers = {"sdp",        "displayID", "fps",       "audio",
                                             "maxBitrateMbps", "showCursor", "codec", "preferredCodec",
                                             "hevcLevel",  "maxWidth",  "maxHeight", "trace",
                                             "switchDirection"};

// Opens the page at several addresses and reads the offer each one posts. Frame rates such as 60,
// 90 and 120 are taken over, while 45 and 60.5 fall back to 30. The display comes from the path,
// percent-decoded and without its trailing slash, or is "main" when none is named.
TEST_F(ViewerTest, PostsTheOfferBodyForThePathAndQuery) {
  // Refusing with 503 is enough, because only the request is examined; no session starts that
  // would need ending.
  host->handle("POST", "/api/offer", [](const RecordedRequest&) {
    return FakeReply::json(503, {{"error", "Not now."}});
  });
  struct Case {
    std::string path, displayID;
    int fps;
    std::string searchAfterLoad;
  };
  const Case cases[] = {
      {"/", "main", 30, ""},
      {"/?fps=60", "main", 60, "?fps=60"},
      {"/?fps=45", "main", 30, "?fps=45"},
      {"/?fps=60.5", "main", 30, "?fps=60.5"},
      {"/display/DP-1?fps=120", "DP-1", 120, "?fps=120"},
      {"/display/HDMI%201/", "HDMI 1", 30, ""},
      {"/display/", "main", 30, ""},
      // The Direct Network's share link: the token leaves the address bar once the page has it.
      {"/?token=0123456789abcdef0123456789abcdef&fps=90", "main", 90, "?fps=90"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The number of requests so far. waitFor starts from there, so the offer of an earlier case
    // cannot be mistaken for this one.
    const size_t mark = host->requests().size();
    auto page = openPage(c.path);
    auto offer = host->waitFor("POST", "/api/offer", mark);
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->header("origin"), host->origin());
    EXPECT_EQ(offer->header("content-type"), "application/json");
    // With exceptions switched off, malformed JSON yields a discarded value, which fails the
    // is_object check instead of throwing.
    json body = json::parse(offer->body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << offer->body;
    for (auto& [key, value] : body.items()) EXPECT_TRUE(kOfferMembers.count(key)) << "unexpected member " << key;
    // operator[] on a non-const object adds a null for a missing member, so its absence fails the
    // type check. It also alters body, which is why unexpected members are looked for first.
    ASSERT_TRUE(body["sdp"].is_string());
    const std::string sdp = body["sdp"];
    EXPECT_NE(sdp.find("m=video"), std::string::npos);
    EXPECT_NE(sdp.find("m=audio"), std::string::npos);
    EXPECT_NE(sdp.find("m=application"), std::string::npos);
    EXPECT_NE(sdp.find("a=recvonly"), std::string::npos);
    EXPECT_EQ(body["displayID"], c.displayID);
    ASSERT_TRUE(body["fps"].is_number_integer());
    EXPECT_EQ(body["fps"], c.fps);
    EXPECT_EQ(body["audio"], true);
    EXPECT_EQ(body["showCursor"], false);
    EXPECT_EQ(body["codec"], "auto");
    // Either is accepted, since the choice depends on what the browser running the test can
    // decode.
    EXPECT_TRUE(body["preferredCodec"] == "H264" || body["preferredCodec"] == "H265") << body["preferredCodec"];
    // screen.width is in CSS pixels, so it is multiplied by devicePixelRatio to get the physical
    // pixels that the offer must state, as whole numbers.
    const json screen = browser.evaluate(page, "[Math.round(screen.width * devicePixelRatio), "
                                               "Math.round(screen.height * devicePixelRatio)]");
    ASSERT_TRUE(body["maxWidth"].is_number_integer());
    ASSERT_TRUE(body["maxHeight"].is_number_integer());
    EXPECT_EQ(body["maxWidth"], screen[0]);
    EXPECT_EQ(body["maxHeight"], screen[1]);
    EXPECT_EQ(browser.evaluate(page, "location.search"), c.searchAfterLoad);
    EXPECT_EQ(browser.evaluate(page, "document.title"), "Studio <Mac> – Marrowkite");
    browser.close(page);
  }
}

// The host's own "error" text is shown when there is one. An answer that is not JSON is reduced to
// its status number, and a 200 whose sessionID is a number counts as unusable. The plain 401 must
// leave the login form hidden, because only authRequired opens it.
TEST_F(ViewerTest, ShowsTheHostsErrorPlainly) {
  struct Case {
    FakeReply reply;
    std::string shown;
  };
  const Case cases[] = {
      {FakeReply::json(409, {{"error", "This is your own Mac. Choose another desktop from the Marrowkite menu."}}),
       "This is your own Mac. Choose another desktop from the Marrowkite menu."},
      {FakeReply::json(409, {{"error", "Another device is already controlling this host."},
                             {"code", "reverse-control"}}),
       "Another device is already controlling this host."},
      // Not a login request: the router never asks for the passcode.
      {FakeReply::json(401, {{"error", "Direct access has expired."}}), "Direct access has expired."},
      {FakeReply::json(500, {{"error", "<b>No usable video encoder</b>"}}), "<b>No usable video encoder</b>"},
      {FakeReply{502, "upstream gone", "text/plain"}, "The host answered 502."},
      {FakeReply::json(200, {{"sessionID", 7}}), "The host gave an unusable answer."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    // The reply is captured by value, since the handler stays registered after this turn of the
    // loop. Registering the route again puts the new answer in place before the page opens.
    host->handle("POST", "/api/offer", [reply = c.reply](const RecordedRequest&) { return reply; });
    auto page = openPage("/");
    browser.waitUntil(page, "document.getElementById('notice').classList.contains('error')");
    EXPECT_EQ(text(page, "notice-text"), c.shown);
    EXPECT_FALSE(hidden(page, "notice"));
    EXPECT_FALSE(hidden(page, "retry"));
    EXPECT_TRUE(hidden(page, "auth"));
    // Markup in a message stays text.
    EXPECT_EQ(browser.evaluate(page, "document.getElementById('notice-text').children.length"), 0);
    browser.close(page);
  }
  // No offer here led to a session, so closing the pages must not have tried to end one.
  EXPECT_EQ(host->count("DELETE", "/api/sessions/*"), 0u);
}

// Follows a login from start to end: the first offer is refused with authRequired, a wrong
// passcode keeps the form open, and the right one makes the page repeat its offer.
TEST_F(ViewerTest, AsksForThePasscodeWhenTheHostRequiresALogin) {
  std::atomic<int> offers{0}, logins{0};
  host->handle("POST", "/api/offer", [&](const RecordedRequest& req) {
    // The counter is read before it is raised, so only the first offer is refused and the one
    // repeated after the login gets a session. The passcode route below works the same way.
    if (offers++ == 0) return FakeReply::json(401, {{"error", "Authentication required."}, {"authRequired", true}});
    return sessionReply(req, "after-login");
  });
  host->handle("POST", "/api/auth", [&](const RecordedRequest&) {
    if (logins++ == 0) return FakeReply::json(401, {{"error", "Incorrect passcode."}, {"authRequired", true}});
    return FakeReply::json(200, {{"ok", true}});
  });
  auto page = openPage("/");
  browser.waitUntil(page, "!document.getElementById('auth').hidden");
  // submit() types into whatever has the focus, so the field has to hold it already.
  EXPECT_EQ(browser.evaluate(page, "document.activeElement.id"), "passcode");
  EXPECT_EQ(browser.evaluate(page, "document.getElementById('passcode').type"), "password");
  EXPECT_EQ(text(page, "auth-error"), "");
  // Where the passcode is found on the host.
  EXPECT_NE(text(page, "auth-hint").find("Direct Network card"), std::string::npos);
  EXPECT_NE(text(page, "auth-hint").find("marrowkite status"), std::string::npos);

  // Inserts the text at once and then presses Enter with "\r" as its text, so that the key press
  // can submit the form. Nothing is cleared first: the second call depends on the page having
  // selected the rejected text.
  auto submit = [&](const std::string& typed) {
    browser.call("Input.insertText", {{"text", typed}}, page.session);
    browser.call("Input.dispatchKeyEvent",
                 {{"type", "keyDown"}, {"key", "Enter"}, {"code", "Enter"}, {"windowsVirtualKeyCode", 13},
                  {"text", "\r"}},
                 page.session);
    browser.call("Input.dispatchKeyEvent",
                 {{"type", "keyUp"}, {"key", "Enter"}, {"code", "Enter"}, {"windowsVirtualKeyCode", 13}},
                 page.session);
  };

  submit("wrong");
  auto first = host->waitFor("POST", "/api/auth");
  ASSERT_TRUE(first);
  EXPECT_EQ(json::parse(first->body, nullptr, false), json({{"token", "wrong"}}));
  EXPECT_EQ(first->header("origin"), host->origin());
  browser.waitUntil(page, "document.getElementById('auth-error').textContent === 'Incorrect passcode.'");
  EXPECT_FALSE(hidden(page, "auth"));
  // A wrong passcode must not trigger another offer; the count is still that of the first attempt.
  EXPECT_EQ(host->count("POST", "/api/offer"), 1u);

  // The rejected text is selected, so typing replaces it; blanks around a pasted passcode do not count.
  submit("  c0ffee0123456789abcdef0123456789  ");
  // The index counts from zero, so 1 stands for the second login request.
  auto second = host->waitForNth("POST", "/api/auth", 1);
  ASSERT_TRUE(second);
  EXPECT_EQ(json::parse(second->body, nullptr, false), json({{"token", "c0ffee0123456789abcdef0123456789"}}));

  // Logged in: the same offer again, and the session starts.
  browser.waitUntil(page, "document.getElementById('notice-text').textContent === " + json(kWaitingForPicture).dump());
  auto offersSeen = host->requests();
  std::vector<std::string> offerBodies;
  for (auto& r : offersSeen)
    if (r.method == "POST" && r.path == "/api/offer") offerBodies.push_back(r.body);
  // Must stop the test on a mismatch, as both entries are indexed next. Equal bodies show that the
  // offer was kept and sent again rather than built anew.
  ASSERT_EQ(offerBodies.size(), 2u);
  EXPECT_EQ(offerBodies[0], offerBodies[1]);
  EXPECT_TRUE(hidden(page, "auth"));
  EXPECT_EQ(browser.evaluate(page, "document.activeElement.id"), "keyboard");
}

// The host can learn that a page has gone only from its DELETE request, which must name the
// session id given in the offer's answer.
TEST_F(ViewerTest, EndsItsSessionWhenThePageCloses) {
  host->handle("POST", "/api/offer", [&](const RecordedRequest& req) { return sessionReply(req, "5f0c2a9e-77"); });
  auto page = openPage("/display/DP-1");
  // The engine's answer was accepted: the page waits for video rather than showing an error.
  browser.waitUntil(page, "document.getElementById('notice-text').textContent === " + json(kWaitingForPicture).dump());
  // Checked while the page is still open, so that the DELETE found afterwards is known to come
  // from closing it.
  EXPECT_EQ(host->count("DELETE", "/api/sessions/*"), 0u);
  browser.close(page);
  // The wait is on the host's side, because the page no longer exists to be asked.
  auto del = host->waitFor("DELETE", "/api/sessions/*");
  ASSERT_TRUE(del);
  EXPECT_EQ(del->path, "/api/sessions/5f0c2a9e-77");
  EXPECT_EQ(del->header("origin"), host->origin());
}

}  // namespace
}  // namespace mk::test
