/*
 * Turns the compiled-in JSON texts into the typed records the framework starts from. The
 * configuration record comes first, because its global-object flag later decides whether the
 * scripts are added. Required keys are read with at(), which throws when they are missing, while
 * optional ones fall back to a default. The configuration text is parsed a second time for its
 * package section, and the permission table comes from a text of its own with its own error path.
 */
#include "config/build_context.hpp"

#include "framework/panic.hpp"

namespace lumora::config {

using framework::panic;
using nlohmann::json;

namespace {

// A missing key, a null and a fraction such as 800.5 all give nullopt, where value() would throw
// on a present key of the wrong type.
std::optional<int> optional_int(const json& object, const char* key) {
  if (auto it = object.find(key); it != object.end() && it->is_number_integer()) return it->get<int>();
  return std::nullopt;
}

// An entry with just label, url and title gives an 800 x 600 window with no minimum size and
// devtools off.
framework::MainWindowConfig window_config(const json& w) {
  framework::MainWindowConfig window{
      .label = w.at("label").get<std::string>(),
      .url = w.at("url").get<std::string>(),
      .title = w.at("title").get<std::string>(),
      .width = w.value("width", 800),
      .height = w.value("height", 600),
      .min_width = optional_int(w, "minWidth"),
      .min_height = optional_int(w, "minHeight"),
      .devtools = w.value("devtools", false),
  };
  return window;
}

framework::SecurityConfig security_config(const json& s) {
  framework::SecurityConfig security;
  security.content_security_policy = s.at("contentSecurityPolicy").get<std::string>();
  // contains() has to come first: operator[] on a const json object must not be given a missing
  // key. A null leaves the development policy unset.
  if (s.contains("developmentPolicy") && s["developmentPolicy"].is_string())
    security.development_policy = s["developmentPolicy"].get<std::string>();
  // True for a missing key or exactly "all"; another string gives false.
  security.policy_modification = s.value("policyModification", std::string("all")) == "all";
  security.freeze_prototype = s.value("freezePrototype", false);
  // The scope list is required even when enabled is false.
  const auto& local = s.at("localAssets");
  security.local_assets = {.enabled = local.value("enabled", false),
                           .scope = local.at("scope").get<std::vector<std::string>>()};
  security.ipc_pattern = s.value("ipcPattern", std::string("plain"));
  return security;
}

}  // namespace

// Lets JSON exceptions through to its caller; build_context turns them into a panic. Plug-ins are
// an array of [name, settings] pairs, which keeps their order, whereas a json object would iterate
// sorted by key.
framework::ApplicationConfig build_application_config() {
  const json doc = json::parse(application_json);
  framework::ApplicationConfig config;
  // 1. identity
  config.product_name = doc.at("productName").get<std::string>();
  config.version = doc.at("version").get<std::string>();
  config.identifier = doc.at("identifier").get<std::string>();
  // 2. the window, whose url is a path of the app asset protocol
  for (const auto& w : doc.at("windows")) config.windows.push_back(window_config(w));
  config.expose_global_api = doc.value("exposeGlobalApi", false);
  // 3. security
  config.security = security_config(doc.at("security"));
  // 4. build and bundle
  const auto& build = doc.at("build");
  auto dev = framework::parse_url(build.at("developmentServer").get<std::string>());
  if (!dev) panic("invalid development server URL in the built-in configuration");
  config.build = {.frontend_dir = build.at("frontendDir").get<std::string>(), .development_server = *dev};
  const auto& bundle = doc.at("bundle");
  config.bundle = {.icons = bundle.at("icons").get<std::vector<std::string>>(),
                   .external_binaries = bundle.at("externalBinaries").get<std::vector<std::string>>(),
                   .web_view_install = bundle.value("webViewInstall", std::string())};
  // 5. plug-in settings, in their order
  for (const auto& entry : doc.at("plugins"))
    config.plugins.emplace_back(entry.at(0).get<std::string>(), entry.at(1));
  return config;
}

framework::PermissionTable build_permission_table() {
  // With exceptions turned off, malformed text yields a discarded value, so that is checked before
  // the table is read from it.
  auto doc = json::parse(permissions_json, nullptr, false);
  if (doc.is_discarded()) panic("the built-in permission table does not parse");
  auto table = framework::parse_permission_table(doc);
  if (!table) panic(table.error());
  return std::move(table).value();
}

framework::AppContext build_context(framework::EmbeddedAssets assets) {
  framework::AppContext context;
  try {
    context.config = build_application_config();
  } catch (const json::exception& e) {
    // Missing keys and wrong types land here as well as syntax errors; e.what() tells them apart.
    panic(std::string("the built-in configuration does not parse: ") + e.what());
  }
  // 6. the asset provider
  context.assets = std::make_unique<framework::AssetMap>(std::move(assets));
  // 7. package information
  const json package = json::parse(application_json).at("package");
  // Parsed into a semantic version, unlike config.version, which stays the text as written.
  auto version = framework::parse_semver(package.at("version").get<std::string>());
  if (!version) panic("invalid version in the built-in configuration");
  context.package = {.name = package.at("name").get<std::string>(),
                     .version = *version,
                     .authors = package.at("authors").get<std::string>(),
                     .description = package.at("description").get<std::string>(),
                     .package_name = package.at("packageName").get<std::string>()};
  // 8. permission data and, with the global object exposed, its scripts
  context.permissions = build_permission_table();
  if (context.config.expose_global_api)
    for (auto script : global_scripts) context.global_scripts.emplace_back(script);
  return context;
}

}  // namespace lumora::config
