// The compiled-in configuration as the rest of the application relies on it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/build_context.hpp"

namespace lumora {
namespace {

TEST(Context, CarriesTheShippedConfiguration) {
  // The checks below read only configuration and package data, so an empty asset set is enough
  // here.
  auto context = config::build_context(framework::EmbeddedAssets{});
  const auto& c = context.config;
  EXPECT_EQ(c.product_name, "澄星乐笺");
  EXPECT_EQ(c.version, "0.2.1");
  EXPECT_EQ(c.identifier, "com.lumora.omr");
  // A fatal assertion, because indexing windows[0] on an empty list would be undefined behaviour.
  ASSERT_EQ(c.windows.size(), 1u);
  const auto& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "澄星乐笺");
  EXPECT_EQ(std::pair(w.width, w.height), std::pair(1200, 800));
  // value() throws when a minimum is unset, so a missing limit fails the test instead of being
  // compared as zero.
  EXPECT_EQ(std::pair(w.min_width.value(), w.min_height.value()), std::pair(900, 600));
  EXPECT_TRUE(w.devtools);
  // Compared as one whole text, spacing included. The policy tests in csp_test.cpp spell out the
  // same text as kConfigured, so a change to the policy has to be made in both places.
  EXPECT_EQ(c.security.content_security_policy,
            "default-src 'self' https:; script-src 'self' 'unsafe-inline' 'wasm-unsafe-eval'; "
            "style-src 'self' 'unsafe-inline'; img-src 'self' data: asset: https:; connect-src 'self' https: ws: wss:");
  EXPECT_THAT(c.security.local_assets.scope, testing::ElementsAre("$APPDATA/**"));
  EXPECT_TRUE(c.expose_global_api);
  EXPECT_EQ(c.build.development_server.port, 1420);
  EXPECT_THAT(c.bundle.icons, testing::ElementsAre("icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                   "icons/icon.icns", "icons/icon.ico"));
  EXPECT_THAT(c.bundle.external_binaries, testing::ElementsAre("sidecar-dist/omr-sidecar"));
  // The package carries a parsed version and the configuration carries text; both have to give the
  // same string.
  EXPECT_EQ(context.package.version.to_string(), "0.2.1");
  EXPECT_EQ(context.package.description, "澄星乐笺桌面端 - 本地智能乐谱识别");
  EXPECT_EQ(context.package.package_name, "lumora-omr-desktop");
}

TEST(Context, PluginSettingsHoldExactlyDeepLinkThenUpdater) {
  auto c = config::build_application_config();
  ASSERT_EQ(c.plugins.size(), 2u);
  EXPECT_EQ(c.plugins[0].first, "deep-link");
  // A braced list of plain strings becomes a JSON array, so the order of the schemes counts too.
  EXPECT_EQ(c.plugins[0].second["desktop"]["schemes"], nlohmann::json({"lumora-omr", "lumora-omr-dev"}));
  EXPECT_EQ(c.plugins[1].first, "updater");
  const auto& updater = c.plugins[1].second;
  EXPECT_EQ(updater["active"], true);
  ASSERT_EQ(updater["endpoints"].size(), 1u);
  // MatchesRegex must match the whole string. The host is left open, while the three double-braced
  // placeholders must appear literally and in this order.
  EXPECT_THAT(updater["endpoints"][0].get<std::string>(),
              testing::MatchesRegex("https://[^/]+/api/updater/\\{\\{target\\}\\}/\\{\\{arch\\}\\}/\\{\\{current_version\\}\\}"));
  EXPECT_EQ(updater["pubkey"].get<std::string>().size(), 152u);
}

TEST(SemVer, ParsesAndOrders) {
  auto v = framework::parse_semver("0.2.1");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->to_string(), "0.2.1");
  // One broken rule each: empty text, two parts, a letter for a number, a leading zero, a dash
  // with nothing after it, an empty middle part.
  for (const char* bad : {"", "0.2", "0.2.x", "01.2.3", "1.2.3-", "1..3"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(framework::parse_semver(bad));
  }
  // Dereferences without checking, so pass only versions that parse.
  auto order = [](const char* a, const char* b) { return *framework::parse_semver(a) < *framework::parse_semver(b); };
  EXPECT_TRUE(order("0.2.1", "0.2.2"));
  // Parts compare as numbers: 10 is above 2, though as text "0.10.0" would sort before "0.2.1".
  EXPECT_TRUE(order("0.2.1", "0.10.0"));
  EXPECT_TRUE(order("1.0.0-alpha", "1.0.0"));
  // Numeric pre-release parts also compare as numbers, so alpha.2 comes before alpha.10.
  EXPECT_TRUE(order("1.0.0-alpha.2", "1.0.0-alpha.10"));
  EXPECT_FALSE(order("0.2.1", "0.2.1"));
  EXPECT_FALSE(order("0.3.0", "0.2.9"));
}

}  // namespace
}  // namespace lumora
