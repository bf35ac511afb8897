/*
 * Requests files from a temporary home through LocalAssets and checks the status, type and body
 * that come back. SetUp lays out files inside the app data folder, one file outside it and a link
 * that leads out, and url_path turns an absolute path into the form a request has. A file is
 * served when it lies within the scope or was picked, and the list of picks is shared state that
 * TearDown empties.
 */
#include "framework/local_assets.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "scope_fixture.hpp"

namespace lumora::framework {
namespace {

class LocalAssetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(home.appdata() + "/history");
    // The explicit length counts the eight signature bytes and four dots, the 12 that the body
    // size is checked against.
    home.write("data/com.lumora.omr/history/a_thumb.png", std::string("\x89PNG\r\n\x1a\n....", 12));
    home.write("data/com.lumora.omr/history/a.musicxml", "<score-partwise/>");
    home.write("outside/secret.png", "s");
    // By name this lies inside the scope, but it resolves outside, so it tests more than the text
    // of the path.
    std::filesystem::create_symlink("/etc", home.appdata() + "/etc");
  }
  void TearDown() override { picked_paths().clear(); }

  // The URL path that the page's local-file URL has: one percent-encoded absolute path.
  static std::string url_path(const std::string& absolute) {
    // This slash is the URL's own; those of the path are encoded, so /a/b becomes /%2Fa%2Fb.
    std::string out = "/";
    // Unsigned, because a negative char is not valid for isalnum and would print as more than two
    // hex digits.
    for (unsigned char c : absolute) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
      else {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", c);
        out += hex;
      }
    }
    return out;
  }

  testing::ScopeHome home;
  // Declared after home, since members are built in this order and this one asks home for its
  // resolver.
  LocalAssets assets{{"$APPDATA/**"}, home.resolver()};
};

TEST_F(LocalAssetsTest, ServesFilesWithinAppDataWithTheirType) {
  auto png = assets.serve(url_path(home.appdata() + "/history/a_thumb.png"));
  EXPECT_EQ(png.status, 200);
  EXPECT_EQ(png.content_type, "image/png");
  EXPECT_EQ(png.body.size(), 12u);
  auto xml = assets.serve(url_path(home.appdata() + "/history/a.musicxml"));
  EXPECT_EQ(xml.status, 200);
  EXPECT_EQ(std::string(xml.body.begin(), xml.body.end()), "<score-partwise/>");
  // An unencoded path names the same file.
  EXPECT_EQ(assets.serve(home.appdata() + "/history/a.musicxml").status, 200);
}

TEST_F(LocalAssetsTest, RefusesEscapesAndReportsMissingFiles) {
  struct Case {
    std::string request;
    int status;
  };
  // Inside the scope a missing file or a folder gives 404, outside it the answer is 403 even where
  // nothing exists, and an empty path or a NUL byte gives 400. The two climbing cases go up from
  // data/com.lumora.omr to the root and name a file that is there, so the refusal is not about
  // absence.
  const Case cases[] = {
      {url_path(home.appdata() + "/history/none.png"), 404},
      {url_path(home.appdata() + "/history"), 404},
      {url_path(home.path("outside/secret.png")), 403},
      {url_path(home.appdata()) + "%2F%2e%2e%2F%2e%2e%2Foutside%2Fsecret.png", 403},
      {url_path(home.appdata()) + "/../../outside/secret.png", 403},
      {url_path(home.appdata() + "/etc/passwd"), 403},
      {url_path(home.path("data/com.lumora.omr-evil/x.png")), 403},
      {"/%2Fetc%2Fpasswd", 403},
      {"/", 400},
      {url_path(home.appdata()) + "%00.png", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto response = assets.serve(c.request);
    EXPECT_EQ(response.status, c.status);
    if (c.status != 200) EXPECT_EQ(response.content_type, "text/plain");
  }
}

TEST_F(LocalAssetsTest, ServesAPickedFileOutsideTheScope) {
  std::string picked = home.path("outside/secret.png");
  // The same request is made before and after the pick, so nothing but the pick can change the
  // answer.
  EXPECT_EQ(assets.serve(url_path(picked)).status, 403);
  picked_paths().add_file(picked);
  EXPECT_EQ(assets.serve(url_path(picked)).status, 200);
}

}  // namespace
}  // namespace lumora::framework
