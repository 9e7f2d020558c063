#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "http/host_response.h"

using nlohmann::json;

TEST(HostResponse, StandardHeadersAndLowerCasedExtras) {
  mk::HostResponse r(201, "text/plain", "hi", {{"X-Frame-Options", "SAMEORIGIN"}, {"Cache-Control", "max-age=60"},
                                               {"X-Custom", "1"}});
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "hi");
  EXPECT_FALSE(r.file.has_value());
  const mk::HTTPHeaders expected = {
      {"content-type", "text/plain"},     {"cache-control", "max-age=60"}, {"x-frame-options", "SAMEORIGIN"},
      {"x-content-type-options", "nosniff"}, {"x-custom", "1"},
  };
  EXPECT_EQ(r.headers, expected);

  mk::HostResponse plain(204, "application/octet-stream", "");
  EXPECT_EQ(plain.headers.at("cache-control"), "no-store");
  EXPECT_EQ(plain.headers.at("x-frame-options"), "DENY");
  EXPECT_EQ(plain.headers.at("x-content-type-options"), "nosniff");
  EXPECT_EQ(plain.headers.size(), 4u);
}

TEST(ErrorResponse, MembersPresentOnlyWhenGiven) {
  struct Case {
    std::string message;
    int status;
    std::optional<std::string_view> code;
    bool authRequired;
    json body;
  };
  const std::vector<Case> cases = {
      {"Unknown endpoint.", 404, std::nullopt, false, {{"error", "Unknown endpoint."}}},
      {"Busy.", 409, "reverse-control", false, {{"error", "Busy."}, {"code", "reverse-control"}}},
      {"Sign in.", 401, std::nullopt, true, {{"error", "Sign in."}, {"authRequired", true}}},
      {"Quote \" and \\ and \n.", 400, std::nullopt, false, {{"error", "Quote \" and \\ and \n."}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    mk::HostResponse r = mk::errorResponse(c.message, c.status, c.code, c.authRequired);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers.at("content-type"), "application/json");
    EXPECT_EQ(json::parse(r.body), c.body);
  }
}

TEST(ErrorResponse, UnserialisableMessageGivesEmptyBodyWithSameStatus) {
  mk::HostResponse r = mk::errorResponse("bad \xff byte", 500);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.headers.at("content-type"), "application/json");
}

TEST(JSONResponse, CompactBodyAndSerialisationFailureThrows) {
  mk::HostResponse empty = mk::jsonResponse(json::object(), 200);
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "{}");
  EXPECT_EQ(empty.headers.at("content-type"), "application/json");

  mk::HostResponse doc = mk::jsonResponse(json{{"a", 1}, {"b", {true, nullptr}}}, 200);
  EXPECT_EQ(doc.body, R"({"a":1,"b":[true,null]})");
  EXPECT_THROW(mk::jsonResponse(json{{"name", "\xc3"}}), std::exception);
}

TEST(HTTPFileBody, OwnsDescriptorAcrossMovesAndClosesOnce) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[1]);
  {
    mk::HTTPFileBody body(fds[0], 10);
    mk::HTTPFileBody moved(std::move(body));
    EXPECT_EQ(body.handle(), -1);
    EXPECT_EQ(moved.handle(), fds[0]);
    EXPECT_EQ(moved.length(), 10);
    mk::HostResponse r(200, "application/octet-stream", "");
    r.file.emplace(std::move(moved));
    mk::HostResponse taken = std::move(r);
    EXPECT_NE(fcntl(fds[0], F_GETFD), -1);
  }
  EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);  // closed when the last owner went away

  ASSERT_EQ(pipe(fds), 0);
  close(fds[1]);
  int kept;
  {
    mk::HTTPFileBody body(fds[0], 1);
    kept = body.release();
  }
  EXPECT_NE(fcntl(kept, F_GETFD), -1);  // released descriptors are the caller's
  close(kept);
}
