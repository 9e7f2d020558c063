// The viewer's panel and controls against a fake host, in Chromium at a desktop size: files dropped onto the
// picture go where the host's drop target says, the displays of the status document are listed and the
// session switches between them, the virtual display is added, resized and removed, the session's settings
// change while it runs, and the small things (keys after the panel closes, the host's clipboard at the start,
// controls that leave the picture alone).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>

#include "page_scripts.h"
#include "test_support.h"
#include "viewer_fixture.h"

namespace mk::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Becomes part of the session routes. The virtual display test spells out "panel-1" in its
// expected requests, so the two must be changed together.
const char kSession[] = "panel-1";

// Most routes answer from a table that tests fill with setShared(), so the host's behaviour can
// change while the page runs. Tests note the length of the request log, act on the page, wait for
// the status text with until(), and then examine the requests added since.
class ViewerPanelTest : public ViewerTest {
 protected:
  // Routes and default answers have to be in place before the page opens, because loading it
  // already asks for the session and the clipboard. "drop-target" and "paste" get no default and
  // answer 404 until a test sets them.
  void SetUp() override {
    ViewerTest::SetUp();
    if (IsSkipped()) return;
    host->handle("POST", "/api/offer", [&](const RecordedRequest& req) { return sessionReply(req, kSession); });
    // Goes through shared() and always answers 200; a status code stored for "status" has no
    // effect.
    host->handle("GET", "/api/status", [&](const RecordedRequest&) { return FakeReply::json(200, shared("status")); });
    host->handle("GET", "/api/clipboard", [&](const RecordedRequest&) { return reply("clipboard"); });
    host->handle("POST", "/api/drop-target", [&](const RecordedRequest&) { return reply("drop-target"); });
    host->handle("GET", "/api/drop-target", [&](const RecordedRequest&) { return reply("drop-target"); });
    host->handle("POST", "/api/clipboard", [&](const RecordedRequest&) { return reply("paste"); });
    // The last path segment picks the answer: /api/sessions/panel-1/stream is answered by the
    // "stream" entry.
    host->handle("POST", "/api/sessions/*", [&](const RecordedRequest& req) {
      return reply(req.path.substr(req.path.rfind('/') + 1));  // "display" or "stream"
    });
    // The pattern also covers /api/displays/virtual/mode, so adding and resizing the virtual
    // display share the "displays" answer.
    host->handle("POST", "/api/displays*", [&](const RecordedRequest&) { return reply("displays"); });
    host->handle("DELETE", "/api/displays/*", [&](const RecordedRequest&) { return reply("remove"); });
    // Uploads land under the name the test says the host gave, or their own.
    host->handle("POST", "/api/files/upload", [&](const RecordedRequest& req) {
      std::string name = req.header("x-filename");
      {
        // Held only for the lookup; the reply is put together without the lock.
        std::lock_guard<std::mutex> g(mutex_);
        if (auto it = renames_.find(name); it != renames_.end()) name = it->second;
      }
      const std::string destination = req.header("x-destination");
      // A file staged for the clipboard is known by its transfer id and name, such as
      // "<id>/note.txt"; elsewhere the path is the name alone.
      const std::string path =
          destination == "clipboard" ? req.header("x-transfer-id") + "/" + name : name;
      return FakeReply::json(200, {{"name", name}, {"path", path}, {"destination", destination},
                                   {"size", req.body.size()}});
    });
    setShared("status", sampleStatus());
    setShared("clipboard", {{"text", ""}});
    for (const char* route : {"display", "stream", "displays", "remove"}) setShared(route, json::object());

    page = openPage("/");
    showCanvasPicture(page);
  }

  // Returns a copy made under the lock. A key that was never set would be added here with an empty
  // answer, so callers use keys that SetUp fills.
  json shared(const std::string& key) {
    std::lock_guard<std::mutex> g(mutex_);
    return answers_[key].second;
  }
  FakeReply reply(const std::string& key) {
    std::lock_guard<std::mutex> g(mutex_);
    // find leaves the table untouched for an unknown key, and the page gets the 404 of a route the
    // host does not have.
    auto it = answers_.find(key);
    if (it == answers_.end()) return FakeReply::json(404, {{"error", "Unknown endpoint."}});
    return FakeReply::json(it->second.first, it->second.second);
  }
  void setShared(const std::string& key, const json& doc, int status = 200) {
    std::lock_guard<std::mutex> g(mutex_);
    answers_[key] = {status, doc};
  }
  // Applies to later uploads until it is changed again; mapping a name to itself undoes it.
  void renameUpload(const std::string& from, const std::string& to) {
    std::lock_guard<std::mutex> g(mutex_);
    renames_[from] = to;
  }

  // Made afresh on each call, so after a test swaps page the input goes to the page now held.
  CdpInput input() { return browser.input(page); }
  // A real click on the element's centre.
  void click(const std::string& selector) {
    // Only coordinates are clicked, so the press goes to whatever lies on top at the element's
    // centre. An element that is covered or scrolled out of view is not reached.
    json r = browser.evaluate(page, centreOf(selector));
    input().click(r[0].get<double>(), r[1].get<double>(), "left");
  }
  // Does nothing if the panel is already open, as the button would close it. A failed ASSERT
  // leaves only this helper, and the calling test carries on.
  void openPanel() {
    if (hidden(page, "transfer")) click("#transfer-toggle");
    ASSERT_FALSE(hidden(page, "transfer"));
  }
  // The viewport point at a fraction of the shown picture.
  std::pair<double, double> onPicture(double fx, double fy) {
    json r = browser.evaluate(page, pictureAt(fx, fy));
    return {r[0].get<double>(), r[1].get<double>()};
  }
  void drag(const char* type, double x, double y, const fs::path& file) {
    browser.call("Input.dispatchDragEvent", fileDrag(type, x, y, {file.string()}), page.session);
  }
  // The browser needs the whole sequence of entering, moving over and dropping for the drop to
  // count.
  void drop(double x, double y, const fs::path& file) {
    for (const char* type : {"dragEnter", "dragOver", "drop"}) drag(type, x, y, file);
  }
  // A timeout is swallowed on purpose: the text actually shown is returned, so the caller's
  // comparison reports it instead of an exception.
  std::string until(const std::string& id, const std::string& text) {
    try {
      browser.waitUntil(page, textIs(id, text));
    } catch (const std::exception&) {
    }
    return this->text(page, id);
  }
  // Setting value from a script fires no change event, so one is dispatched by hand for the page's
  // handler to run.
  void select(const std::string& id, const std::string& value) {
    browser.evaluate(page, "(() => { const s = document.getElementById('" + id + "'); s.value = " + json(value).dump() +
                               "; s.dispatchEvent(new Event('change')); return true; })()");
  }
  // mark is an earlier length of the request log, which only grows, so the entries from there on
  // belong to the current step.
  std::vector<RecordedRequest> requestsSince(size_t mark) {
    auto all = host->requests();
    return std::vector<RecordedRequest>(all.begin() + long(mark), all.end());
  }

  CdpBrowser::Page page;
  TempDir dir;

 private:
  std::mutex mutex_;
  // Route key to HTTP status and body. Read by the host's handlers and written by the test, so it
  // is touched only under mutex_, like renames_.
  std::map<std::string, std::pair<int, json>> answers_;
  std::map<std::string, std::string> renames_;
};

// A drop first asks the host what lies under the point. Folders, the desktop and downloads get the
// file directly. For an app the file is staged under "clipboard" and handed over by a second
// request, and if that fails it is uploaded again to Downloads.
TEST_F(ViewerPanelTest, FilesDroppedOntoThePictureGoWhereTheHostSays) {
  const fs::path file = dir.path() / "qa-upload.bin";
  // The temporary stream is closed at the end of the statement, so the content is on disk before
  // the file is dropped.
  std::ofstream(file, std::ios::binary) << "dropped bytes";
  // The shortcut arrives as "⌘V", yet the page's message must say Ctrl+V.
  const json gedit = {{"kind", "app"}, {"label", "Gedit"}, {"pasteShortcut", "⌘V"}};
  struct Case {
    const char* name;
    json target;
    int targetStatus = 200;
    // Null also means that the clipboard route must not be called at all, which is checked after
    // the drop.
    json paste;  // the clipboard route's answer; null when it is never asked
    int pasteStatus = 200;
    // A header cannot carry arbitrary characters, so the path is expected percent-encoded with its
    // slashes kept: "Shown é" becomes "Shown%20%C3%A9".
    std::vector<std::string> uploads;  // x-destination (x-destination-path) of each upload, in order
    std::string said;
    std::string renamedTo = "";
  };
  const Case cases[] = {
      {"a folder, its path as the host gave it",
       {{"kind", "folder"}, {"label", "Shown é"}, {"pasteShortcut", "⌘V"}, {"path", "/home/u/Shown é"}}, 200, nullptr,
       200, {"folder /home/u/Shown%20%C3%A9"}, "Sent 1 file to Shown é."},
      {"the desktop", {{"kind", "desktop"}, {"label", "Desktop"}, {"pasteShortcut", "⌘V"}}, 200, nullptr, 200,
       {"desktop"}, "Sent 1 file to Desktop."},
      {"downloads, where the name was taken",
       {{"kind", "downloads"}, {"label", "Downloads"}, {"pasteShortcut", "⌘V"}}, 200, nullptr, 200, {"downloads"},
       "Saved as qa-upload (1).bin in Downloads", "qa-upload (1).bin"},
      {"a window that takes the drop", gedit, 200, {{"pasted", true}, {"dropped", true}}, 200, {"clipboard"},
       "Dropped 1 file into Gedit."},
      {"a window pasted into", gedit, 200, {{"pasted", true}, {"dropped", false}}, 200, {"clipboard"},
       "Pasted 1 file into Gedit with Ctrl+V."},
      {"a window still busy with the drop", gedit, 200, {{"pasted", false}, {"dropped", false}, {"pending", true}},
       200, {"clipboard"}, "Dropped 1 file onto Gedit; it has not said yet whether it took them."},
      {"a window that takes nothing", gedit, 200, {{"pasted", false}, {"dropped", false}}, 200,
       {"clipboard", "downloads"}, "Gedit did not take the files. Sent 1 file to Downloads."},
      {"staged files the host cannot find", gedit, 200, {{"error", "No valid clipboard files."}}, 400,
       {"clipboard", "downloads"}, "Could not hand the files to Gedit: No valid clipboard files. Sent 1 file to Downloads."},
      {"no drop target", {{"error", "Supply finite x and y coordinates."}}, 400, nullptr, 200, {"downloads"},
       "Supply finite x and y coordinates. Sent 1 file to Downloads."},
  };
  auto [x, y] = onPicture(0.25, 0.5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setShared("drop-target", c.target, c.targetStatus);
    // An earlier answer stays in place when this case has none; such cases require that the route
    // is not asked, so it cannot show.
    if (!c.paste.is_null()) setShared("paste", c.paste, c.pasteStatus);
    if (!c.renamedTo.empty()) renameUpload("qa-upload.bin", c.renamedTo);
    // Several cases end in similar words, and text left from the case before could satisfy the
    // wait too early.
    browser.evaluate(page, "document.getElementById('upload-status').textContent = '', true");
    const size_t mark = host->requests().size();
    drop(x, y, file);
    // The wait comes before the log is read, because the final text appears only after the last
    // upload or paste has been answered.
    EXPECT_EQ(until("upload-status", c.said), c.said);
    renameUpload("qa-upload.bin", "qa-upload.bin");

    std::vector<std::string> uploads;
    std::string transferId;
    std::optional<json> asked, pasted;
    for (const auto& r : requestsSince(mark)) {
      if (r.method == "POST" && r.path == "/api/drop-target") asked = json::parse(r.body, nullptr, false);
      if (r.method == "POST" && r.path == "/api/clipboard") pasted = json::parse(r.body, nullptr, false);
      if (r.path != "/api/files/upload") continue;
      EXPECT_EQ(r.header("x-filename"), "qa-upload.bin");
      EXPECT_EQ(r.body, "dropped bytes");
      std::string d = r.header("x-destination");
      if (!r.header("x-destination-path").empty()) d += " " + r.header("x-destination-path");
      // Only the staged upload's id is kept; the fallback to Downloads that may follow must not
      // replace it.
      if (d == "clipboard") transferId = r.header("x-transfer-id");
      uploads.push_back(d);
    }
    EXPECT_EQ(uploads, c.uploads);
    // The point is the picture's, and the display the one the session shows.
    auto atDropPoint = [](const json& doc) {
      return doc.is_object() && doc["display"] == "main" && doc["x"].is_number() && doc["y"].is_number() &&
             std::abs(doc["x"].get<double>() - 0.25) < 0.002 && std::abs(doc["y"].get<double>() - 0.5) < 0.002;
    };
    ASSERT_TRUE(asked);
    EXPECT_TRUE(atDropPoint(*asked)) << asked->dump();
    if (c.paste.is_null()) {
      EXPECT_FALSE(pasted);
    } else {
      ASSERT_TRUE(pasted);
      EXPECT_TRUE(atDropPoint(*pasted)) << pasted->dump();
      EXPECT_FALSE(transferId.empty()) << "staged files are kept together under their transfer";
      // The paste request names the staged file by its transfer id and name, the same form of path
      // that the upload's answer gave.
      EXPECT_EQ((*pasted)["files"], json({transferId + "/qa-upload.bin"}));
      EXPECT_EQ((*pasted)["paste"], true);
    }
  }

  // Dropped onto the panel, files go to the chosen folder without asking what lies below.
  openPanel();
  browser.evaluate(page, "document.getElementById('upload-destination').value = 'desktop', true");
  // Must come before the position is read, since drag events go to viewport coordinates and the
  // zone may lie below the visible part of the panel.
  browser.evaluate(page, "document.getElementById('drop-zone').scrollIntoView(), true");
  json zone = browser.evaluate(page, centreOf("#drop-zone"));
  const size_t mark = host->requests().size();
  browser.evaluate(page, "document.getElementById('upload-status').textContent = '', true");
  drop(zone[0].get<double>(), zone[1].get<double>(), file);

  EXPECT_EQ(until("upload-status", "Sent 1 file to Desktop."), "Sent 1 file to Desktop.");
  for (const auto& r : requestsSince(mark)) {
    // Unlike a drop on the picture, this one must not ask the host for a target; the folder
    // selected in the panel decides.
    EXPECT_NE(r.path, "/api/drop-target");
    if (r.path == "/api/files/upload") {
      EXPECT_EQ(r.header("x-destination"), "desktop");
    }
  }
}

TEST_F(ViewerPanelTest, WhileFilesAreDraggedOverThePictureTheOverlaySaysWhereTheyWouldGo) {
  const fs::path file = dir.path() / "note.txt";
  std::ofstream(file) << "n";
  auto [x, y] = onPicture(0.5, 0.5);
  // Set before the drag begins, because the overlay's wording comes from the answer to the request
  // made while hovering.
  setShared("drop-target", {{"kind", "app"}, {"label", "Gedit"}, {"pasteShortcut", "⌘V"}});
  drag("dragEnter", x, y, file);
  drag("dragOver", x, y, file);
  EXPECT_EQ(until("drop-overlay-text", "Drop into Gedit"), "Drop into Gedit");
  auto hint = host->waitFor("GET", "/api/drop-target");
  ASSERT_TRUE(hint);
  // Drag events come at whole pixels: the point is the picture's middle to within one.
  double hx = 0, hy = 0;
  // Sixteen bytes match the %15s below, which leaves one for the terminating zero.
  char display[16] = {};
  // A result of 3 means that x, y and display were all found, in that order. A query laid out
  // differently stops the test and prints the target.
  ASSERT_EQ(std::sscanf(hint->target.c_str(), "/api/drop-target?x=%lf&y=%lf&display=%15s", &hx, &hy, display), 3)
      << hint->target;
  EXPECT_NEAR(hx, 0.5, 0.002);
  EXPECT_NEAR(hy, 0.5, 0.002);
  EXPECT_STREQ(display, "main");
  // Ends the drag without a drop, so the file is not sent.
  drag("dragCancel", x, y, file);
}

// Adds a second display to the sample status, switches to it and then has a switch refused. The
// pressed button, the address and the status line must agree after each step.
TEST_F(ViewerPanelTest, DisplaysAreListedAndTheSessionMovesBetweenThem) {
  json status = sampleStatus();
  status["displays"].push_back({{"id", "HDMI-1"}, {"name", "Side"}, {"width", 1920}, {"height", 1080},
                                {"primary", false}, {"isVirtual", false}});
  setShared("status", status);
  openPanel();
  browser.waitUntil(page, "document.querySelectorAll('#display-list button').length === 2");
  // Names the buttons marked as pressed. Comparing the whole list also catches two displays marked
  // at once.
  auto pressed = [&] {
    return browser.evaluate(page, "Array.from(document.querySelectorAll('#display-list button'))"
                                  ".filter((b) => b.getAttribute('aria-pressed') === 'true').map((b) => b.textContent)");
  };
  EXPECT_EQ(pressed(), json({"Display"})) << "the page at / shows the primary display";
  EXPECT_EQ(browser.evaluate(page, "document.querySelector('#display-list li span').textContent"), "1280 × 720");

  const size_t mark = host->requests().size();
  click("#display-list button[data-display=HDMI-1]");
  EXPECT_EQ(until("display-status", "Showing Side."), "Showing Side.");
  auto moved = host->waitFor("POST", "/api/sessions/*", mark);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->path, std::string("/api/sessions/") + kSession + "/display");
  // The member here is "displayId", whereas an offer spells it "displayID"; the two routes differ.
  EXPECT_EQ(json::parse(moved->body), (json{{"displayId", "HDMI-1"}}));
  EXPECT_EQ(browser.evaluate(page, "location.pathname"), "/display/HDMI-1") << "a reload comes back to it";
  EXPECT_EQ(pressed(), json({"Side"}));

  // A refusal is shown as the host words it, and nothing moves.
  setShared("display", {{"error", "Display not found."}}, 404);
  // The stored 404 now answers the switch. Address and pressed button must stay with HDMI-1, so
  // they may change only after the host has agreed.
  click("#display-list button[data-display=DP-1]");
  EXPECT_EQ(until("display-status", "Display not found."), "Display not found.");
  EXPECT_TRUE(browser.evaluate(page, "document.getElementById('display-status').classList.contains('error')").get<bool>());
  EXPECT_EQ(browser.evaluate(page, "location.pathname"), "/display/HDMI-1");
  EXPECT_EQ(pressed(), json({"Side"}));
}

// The steps form one story: two refused sizes, then add, resize, show and remove. Each relies on
// the state left by the one before, so they cannot be reordered or run alone.
TEST_F(ViewerPanelTest, TheVirtualDisplayIsAddedResizedAndRemovedThroughTheDisplayRoutes) {
  openPanel();
  const json virtualDoc = {{"id", "virtual"}, {"name", "Marrowkite Display"}, {"width", 800}, {"height", 600},
                           {"pixelWidth", 800}, {"pixelHeight", 600}, {"primary", false}, {"isVirtual", true}};
  // Values are set as strings and without events, so the page has to read them at the click. An
  // empty width is not a number and is left out of the request, which then holds only height and
  // hiDPI.
  auto fields = [&](const char* width, const char* height, bool hiDPI) {
    browser.evaluate(page, std::string("document.getElementById('virtual-width').value = '") + width +
                               "'; document.getElementById('virtual-height').value = '" + height +
                               "'; document.getElementById('virtual-hidpi').checked = " + (hiDPI ? "true" : "false") +
                               "; true");
  };
  struct Step {
    const char* name;
    std::function<void()> act;
    // Stored under "displays" before act runs. Removal and the session's display switch use other
    // keys, which keep the defaults from SetUp.
    json answer;
    int status;
    // Bodies are parsed and dumped again, which sorts the members by name, so "height" comes
    // before "width" here. A request without a body ends in a single space, as in the DELETE
    // entry.
    std::vector<std::string> requests;  // method, path and body of each request to the display routes
    std::string said;
  };
  json withVirtual = sampleStatus();
  withVirtual["displays"].push_back(virtualDoc);
  const Step steps[] = {
      {"a size the host refuses",
       [&] { fields("9000", "600", false); click("#virtual-apply"); },
       {{"error", "Display dimensions must be between 1 and 8192 pixels per side."}}, 500,
       {R"(POST /api/displays {"height":600,"hiDPI":false,"width":9000})"},
       "Display dimensions must be between 1 and 8192 pixels per side."},
      {"a field without a whole number",
       [&] { fields("", "600", true); click("#virtual-apply"); },
       {{"error", "Supply width, height and hiDPI."}}, 400,
       {R"(POST /api/displays {"height":600,"hiDPI":true})"}, "Supply width, height and hiDPI."},
      {"added",
       [&] {
         fields("800", "600", false);
         // The status has to list the new display before the click, so that the panel finds it
         // when it next reads the status.
         setShared("status", withVirtual);
         click("#virtual-apply");
       },
       virtualDoc, 200, {R"(POST /api/displays {"height":600,"hiDPI":false,"width":800})"},
       "Added the virtual display 800 × 600."},
      {"resized once it exists",
       [&] {
         // "Resize" shows that the panel has noticed the virtual display; a click before that
         // would post another add instead of a mode change.
         browser.waitUntil(page, "document.getElementById('virtual-apply').textContent === 'Resize'");
         fields("640", "480", false);
         click("#virtual-apply");
       },
       {{"id", "virtual"}, {"width", 640}, {"height", 480}}, 200,
       {R"(POST /api/displays/virtual/mode {"height":480,"hiDPI":false,"width":640})"},
       "The virtual display is now 640 × 480."},
      {"shown, then removed: the session goes back to the main display first",
       [&] {
         click("#display-list button[data-display=virtual]");
         browser.waitUntil(page, "location.pathname === '/display/virtual'");
         // Swapped only after the page has moved to the virtual display and before the removal, so
         // the panel then finds a single display left.
         setShared("status", sampleStatus());
         click("#virtual-remove");
       },
       json::object(), 200,
       {R"(POST /api/sessions/panel-1/display {"displayId":"virtual"})",
        R"(POST /api/sessions/panel-1/display {"displayId":"DP-1"})", "DELETE /api/displays/virtual "},
       "Removed the virtual display."},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    setShared("displays", s.answer, s.status);
    browser.evaluate(page, "document.getElementById('display-status').textContent = '', true");
    const size_t mark = host->requests().size();
    s.act();
    EXPECT_EQ(until("display-status", s.said), s.said);
    std::vector<std::string> seen;
    for (const auto& r : requestsSince(mark)) {
      // rfind with position 0 tests for a prefix. Status and clipboard requests also land in the
      // log and are left out.
      if (r.path.rfind("/api/displays", 0) != 0 && r.path.rfind("/api/sessions/", 0) != 0) continue;
      json body = json::parse(r.body, nullptr, false);
      seen.push_back(r.method + " " + r.path + " " + (r.body.empty() ? "" : body.dump()));
    }
    EXPECT_EQ(seen, s.requests);
    // The error style must be present exactly when the host refused, which also proves that a
    // success clears it again.
    EXPECT_EQ(browser.evaluate(page, "document.getElementById('display-status').classList.contains('error')"),
              s.status != 200);
  }
  EXPECT_EQ(browser.evaluate(page, "location.pathname"), "/display/DP-1");
  // The button disappears only once the panel has taken in the new status, hence a wait rather
  // than a direct check.
  browser.waitUntil(page, "document.getElementById('virtual-remove').hidden");
  EXPECT_EQ(text(page, "virtual-apply"), "Add");
}

// Changes each setting on the running session, including refusals, and then opens further pages to
// see which frame rate they ask for. The 60 that the host accepted is kept; the refused 120 is
// not.
TEST_F(ViewerPanelTest, SessionSettingsChangeTheRunningSessionAndTheFrameRateHoldsForTheNext) {
  openPanel();
  EXPECT_EQ(browser.evaluate(page, "document.getElementById('session-fps').value"), "30");
  struct Case {
    const char* id;
    std::string value;  // a select's value, or "check"/"uncheck" for the box
    json answer;
    int status;
    // Only the changed setting is sent. The empty bitrate choice sends updateBitrate without
    // maxBitrateMbps, and the page words the cap as 25 Mbit/s.
    json sent;
    std::string said;
  };
  const Case cases[] = {
      {"session-fps", "60", json::object(), 200, {{"fps", 60}}, "Frame rate set to 60 frames per second."},
      {"session-fps", "120", {{"error", "Unsupported frame rate."}}, 400, {{"fps", 120}}, "Unsupported frame rate."},
      {"session-bitrate", "10", json::object(), 200, {{"updateBitrate", true}, {"maxBitrateMbps", 10}},
       "Quality cap set to 10 Mbit/s."},
      {"session-bitrate", "", json::object(), 200, {{"updateBitrate", true}}, "Quality cap set to 25 Mbit/s."},
      {"session-cursor", "check", json::object(), 200, {{"showCursor", true}},
       "The host's pointer is drawn into the picture."},
      {"session-cursor", "uncheck", {{"error", "Session closed."}}, 404, {{"showCursor", false}}, "Session closed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " " + c.value);
    setShared("stream", c.answer, c.status);
    browser.evaluate(page, "document.getElementById('session-status').textContent = '', true");
    const size_t mark = host->requests().size();
    if (c.value == "check" || c.value == "uncheck") {
      // A click toggles the box, so it is first put into the opposite state. For "check" it must
      // be clear: if it is set, it is cleared by script, which fires no change event, and the
      // click then sets it.
      if (browser.evaluate(page, "document.getElementById('session-cursor').checked") != (c.value == "uncheck"))
        browser.evaluate(page, "document.getElementById('session-cursor').checked = " +
                                   std::string(c.value == "uncheck" ? "true" : "false"));
      click("#session-cursor");
    } else {
      select(c.id, c.value);
    }
    EXPECT_EQ(until("session-status", c.said), c.said);
    auto posted = host->waitFor("POST", "/api/sessions/*", mark);
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->path, std::string("/api/sessions/") + kSession + "/stream");
    EXPECT_EQ(json::parse(posted->body), c.sent);
  }
  // A refused change puts the control back.
  EXPECT_EQ(browser.evaluate(page, "document.getElementById('session-fps').value"), "60");
  // The last case tried to clear the box and was refused, so it must be checked again.
  EXPECT_EQ(browser.evaluate(page, "document.getElementById('session-cursor').checked"), true);

  // The next session of this browser asks for the frame rate chosen; a link's own frame rate still wins, and a
  // choice made under it replaces it in the address.
  struct Next {
    const char* path;
    int fps;
  };
  for (const Next& n : {Next{"/", 60}, Next{"/display/DP-1", 60}, Next{"/?fps=90", 90}}) {
    SCOPED_TRACE(n.path);
    const size_t mark = host->requests().size();
    auto next = openPage(n.path);
    auto offer = host->waitFor("POST", "/api/offer", mark);
    ASSERT_TRUE(offer);
    // The plain addresses get the remembered 60, while ?fps=90 in the link overrides it.
    EXPECT_EQ(json::parse(offer->body)["fps"], n.fps);
    if (n.fps == 90) {
      showCanvasPicture(next);
      setShared("stream", json::object());
      // select() and until() act on the member page, so the new page takes its place for a moment.
      // It is swapped back below, so that next is the one closed.
      std::swap(page, next);
      select("session-fps", "120");
      EXPECT_EQ(until("session-status", "Frame rate set to 120 frames per second."),
                "Frame rate set to 120 frames per second.");
      EXPECT_EQ(browser.evaluate(page, "location.search"), "?fps=120");
      std::swap(page, next);
    }
    browser.close(next);
  }
}

TEST_F(ViewerPanelTest, OnceTheSessionHasEndedTheSettingsAreOffAndAChangeIsNeitherSentNorKept) {
  // This page's channels are kept, so that the test can tell it that its input channel closed, as the host
  // closes it at the end.
  auto ending = browser.openPage(host->origin() + "/?fps=30",
                                 std::string(kRecordPeerConnections) + kRecordChannelMessages);
  showCanvasPicture(ending);
  // Puts the recording page where the helpers look; the fixture's own page waits in ending until
  // the swap at the end.
  std::swap(page, ending);
  openPanel();
  const std::string settingsOff = "['session-fps', 'session-bitrate', 'session-cursor'].map((id) => "
                                  "document.getElementById(id).disabled)";
  EXPECT_EQ(browser.evaluate(page, settingsOff), json({false, false, false}));
  // The event is made by script and the channel itself stays open; the page reacts to the event
  // alone.
  browser.evaluate(page, "__mkChannels.find((c) => c.label === 'input').dispatchEvent(new Event('close'))");
  browser.waitUntil(page, textIs("notice-text", "The session has ended."));
  EXPECT_EQ(browser.evaluate(page, settingsOff), json({true, true, true}));
  EXPECT_EQ(browser.evaluate(page, "document.querySelector('#display-list button').disabled"), true);

  // A change that reaches the control all the same is refused there.
  const size_t mark = host->requests().size();
  // Disabled controls refuse users but not scripts: the value can still be set and the change
  // event still reaches the handler, which has to check for itself.
  select("session-fps", "60");
  EXPECT_EQ(until("session-status", "The session has ended."), "The session has ended.");
  EXPECT_EQ(browser.evaluate(page, "document.getElementById('session-fps').value"), "30");
  EXPECT_EQ(browser.evaluate(page, "location.search"), "?fps=30");
  // getItem gives null for a missing key, which equals an empty json value: the refused choice was
  // not stored for later sessions.
  EXPECT_EQ(browser.evaluate(page, "localStorage.getItem('marrowkite.fps')"), json());
  for (const auto& r : requestsSince(mark)) EXPECT_NE(r.path, std::string("/api/sessions/") + kSession + "/stream");
  std::swap(page, ending);
  browser.close(ending);
}

// After a click on the toggle, the button could keep the focus, and Space or Enter would then
// press it again. The focus must return to the keyboard field instead.
TEST_F(ViewerPanelTest, KeysGoToTheHostAgainOnceThePanelCloses) {
  click("#transfer-toggle");
  ASSERT_FALSE(hidden(page, "transfer"));
  click("#transfer-toggle");
  ASSERT_TRUE(hidden(page, "transfer"));
  EXPECT_EQ(browser.evaluate(page, "document.activeElement.id"), "keyboard");
  takeSent(page);
  // Space and Enter: keys of the host, not presses of the panel button.
  input().tap({"Space", " ", " ", 32});
  input().tap(CdpInput::enter());
  EXPECT_EQ(kindsOf(takeSent(page)),
            (std::vector<std::string>{"key down Space", "key up Space", "key down Enter", "key up Enter"}));
  // Had Space or Enter reached the button, the panel would have been open again at some point;
  // this looks at where it ended up.
  EXPECT_TRUE(hidden(page, "transfer"));

  // Escape in the panel closes it and is no key of the host.
  click("#transfer-toggle");
  // Puts the focus on a field inside the panel, so that Escape is pressed there and not in the
  // keyboard field.
  click("#send-clip-text");
  input().tap({"Escape", "Escape", "", 27});
  EXPECT_TRUE(hidden(page, "transfer"));
  EXPECT_EQ(browser.evaluate(page, "document.activeElement.id"), "keyboard");
  input().tap(CdpInput::letter('q', false));
  // Nothing was drained since Escape, so a list holding only KeyQ shows that Escape was not sent.
  EXPECT_EQ(kindsOf(takeSent(page)), (std::vector<std::string>{"key down KeyQ", "key up KeyQ"}));
}

TEST_F(ViewerPanelTest, TheHostsClipboardAtTheStartIsShown) {
  // The fixture's page has already loaded with an empty clipboard; the new text is there for the
  // second page, opened next.
  setShared("clipboard", {{"text", "copied before the viewer came"}});
  auto second = openPage("/");
  browser.waitUntil(second, "document.getElementById('host-clip-text').value === 'copied before the viewer came'");
  EXPECT_FALSE(hidden(second, "host-clip"));
  browser.close(second);
  // An empty clipboard shows nothing.
  EXPECT_TRUE(hidden(page, "host-clip"));
}

TEST_F(ViewerPanelTest, TheControlsLeaveThePictureAlone) {
  // The usual rectangle test with strict comparisons, so a toolbar that only touches the picture's
  // edge does not count as lying over it.
  auto toolbarOverlapsPicture = [&] {
    const std::string overlaps = std::string(R"JS((() => {
      const t = document.getElementById('toolbar').getBoundingClientRect();
      const p = )JS") + kShownPicture + R"JS(;
      return t.left < p.left + p.width && p.left < t.right && t.top < p.top + p.height && p.top < t.bottom;
    })())JS";
    return browser.evaluate(page, overlaps).get<bool>();
  };
  // 1000x800 leaves bands above and below a 16:9 picture: the controls sit in one.
  EXPECT_FALSE(toolbarOverlapsPicture());
  EXPECT_FALSE(browser.evaluate(page, "document.getElementById('toolbar').classList.contains('faded')").get<bool>());

  // A window of the picture's own shape has no band: the controls lie over the corner, fade when unused, and
  // then a click there is the host's.
  browser.call("Emulation.setDeviceMetricsOverride",
               {{"width", 1280}, {"height", 720}, {"deviceScaleFactor", 1}, {"mobile", false}}, page.session);
  // The new size reaches the page with a delay, and measuring before that would still use the old
  // layout.
  browser.waitUntil(page, "innerWidth === 1280");
  EXPECT_TRUE(toolbarOverlapsPicture());
  browser.waitUntil(page, "document.getElementById('toolbar').classList.contains('faded')");
  // The pointer is moved first and what that sent is drained, so the list after the click is about
  // the click itself.
  input().move(1270, 20);
  takeSent(page);
  input().click(1270, 20, "left");
  EXPECT_EQ(kindsOf(takeSent(page)), (std::vector<std::string>{"down 0", "up 0"}));
  // The click at the faded toolbar's corner went to the host, so it must not have opened the panel
  // too.
  EXPECT_TRUE(hidden(page, "transfer"));
  // The pointer at the top edge brings them back.
  input().move(640, 0);
  // Checked without a wait, so the controls have to return as soon as the move is handled, after
  // which the click below can reach the button.
  EXPECT_FALSE(browser.evaluate(page, "document.getElementById('toolbar').classList.contains('faded')").get<bool>());
  click("#transfer-toggle");
  EXPECT_FALSE(hidden(page, "transfer"));
}

}  // namespace
}  // namespace mk::test
