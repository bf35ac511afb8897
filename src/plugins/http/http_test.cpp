#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "plugins/http/client.hpp"
#include "plugins/http/scope.hpp"

namespace lumora::plugins::http {
namespace {

using framework::Result;

UrlScope service_scope(const std::string& origin) {
  return UrlScope::from_entries({{{"url", origin + "/**"}}}, {});
}

struct ScopeCase {
  const char* name;
  const char* url;
  bool allowed;
};

void PrintTo(const ScopeCase& c, std::ostream* os) { *os << c.url; }

class UrlScopeTest : public testing::TestWithParam<ScopeCase> {};

TEST_P(UrlScopeTest, MatchesSchemeHostAndPortExactly) {
  const auto& c = GetParam();
  HttpClient client;
  auto rid = client.prepare({.method = "GET", .url = c.url, .headers = {}, .body = {}},
                            service_scope("https://127.0.0.1:47631"));
  EXPECT_EQ(rid.has_value(), c.allowed);
  if (!c.allowed) {
    EXPECT_EQ(rid.error(), std::string("url not allowed on the configured scope: ") + c.url);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UrlScopeTest,
    testing::Values(ScopeCase{"ApiPath", "https://127.0.0.1:47631/api/me", true},
                    ScopeCase{"BareOrigin", "https://127.0.0.1:47631", true},
                    ScopeCase{"UpperCaseScheme", "HTTPS://127.0.0.1:47631/api", true},
                    ScopeCase{"QueryAndFragment", "https://127.0.0.1:47631/a/b?x=1#f", true},
                    // Percent-encoded digits name the same host libcurl then connects to.
                    ScopeCase{"EncodedSameHost", "https://%31%32%37.0.0.1:47631/api", true},
                    ScopeCase{"UserinfoTrick", "https://127.0.0.1:47631@evil.example/", false},
                    ScopeCase{"UserAndPassword", "https://user:pw@127.0.0.1:47631/api", false},
                    ScopeCase{"OtherHost", "https://evil.example:47631/api", false},
                    ScopeCase{"Localhost", "https://localhost:47631/api", false},
                    ScopeCase{"PlainHttp", "http://127.0.0.1:47631/api/me", false},
                    ScopeCase{"OtherPort", "https://127.0.0.1:47632/api", false},
                    ScopeCase{"DefaultPort", "https://127.0.0.1/api", false},
                    ScopeCase{"EncodedOtherHost", "https://evil%2eexample:47631/api", false},
                    ScopeCase{"EncodedSlashInHost", "https://127.0.0.1%2f@evil.example:47631/", false},
                    ScopeCase{"PortAsSubdomain", "https://127.0.0.1:47631.evil.example/", false},
                    ScopeCase{"OtherScheme", "lumora-omr://callback?token=x", false},
                    ScopeCase{"NotAUrl", "not a url", false},
                    ScopeCase{"Relative", "/api/me", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UrlScope, DenyWinsAndNoScopeAllowsNothing) {
  auto scope = UrlScope::from_entries({{{"url", "https://127.0.0.1:47631/**"}}},
                                      {{{"url", "https://127.0.0.1:47631/admin/**"}}});
  EXPECT_TRUE(scope.allows("https://127.0.0.1:47631/api/me"));
  EXPECT_FALSE(scope.allows("https://127.0.0.1:47631/admin/x"));
  EXPECT_FALSE(UrlScope{}.allows("https://127.0.0.1:47631/api/me"));
  EXPECT_FALSE(UrlScope::from_entries({{{"url", "https://127.0.0.1:47631/api/*"}}}, {})
                   .allows("https://127.0.0.1:47631/api/a/b"));
}

TEST(ClientConfig, RefusesHeadersThatWouldInjectLines) {
  auto config = [](const char* name, const char* value) {
    return nlohmann::json{{"method", "GET"},
                          {"url", "https://127.0.0.1:47631/"},
                          {"headers", nlohmann::json::array({nlohmann::json::array({name, value})})}};
  };
  EXPECT_FALSE(parse_client_config(config("X-A", "1\r\nX-Injected: 1")).has_value());
  EXPECT_FALSE(parse_client_config(config("X-A: 1\r\nX-B", "2")).has_value());
  auto ok = parse_client_config(config("Authorization", "Bearer t"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->headers.at(0).second, "Bearer t");
  auto bytes = parse_client_config({{"method", "post"}, {"url", "https://h/"}, {"data", {104, 105}}});
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(bytes->method, "POST");
  EXPECT_EQ(bytes->body, "hi");
}

// One stand-in service for the suite: a real HTTPS server on 127.0.0.1 with a CA made at start.
class StandInService : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    state_dir_ = std::filesystem::temp_directory_path() / ("http-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(state_dir_);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      std::string script = std::string(LUMORA_SOURCE_DIR) + "/tools/stand-in-service/server.mjs";
      std::string dir = state_dir_.string();
      execlp("node", "node", script.c_str(), "--port", "0", "--state-dir", dir.c_str(), nullptr);
      _exit(127);
    }
    close(out[1]);
    FILE* stream = fdopen(out[0], "r");
    char line[4096] = {};
    ASSERT_NE(fgets(line, sizeof line, stream), nullptr) << "the stand-in service did not start";
    fclose(stream);
    auto ready = nlohmann::json::parse(line);
    origin_ = ready["origin"].get<std::string>();
    ca_file_ = ready["caFile"].get<std::string>();
  }
  static void TearDownTestSuite() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(state_dir_);
  }

  HttpClient trusted_{{.extra_ca_file = ca_file_}};

  Result<ResponseHead> get(HttpClient& client, const std::string& path, RequestConfig config = {}) {
    config.url = origin_ + path;
    auto rid = client.prepare(std::move(config), service_scope(origin_));
    if (!rid) return framework::make_error(rid.error());
    last_rid_ = rid.value();
    return client.send(rid.value());
  }
  nlohmann::json body_json() {
    auto body = trusted_.read_body(last_rid_);
    EXPECT_TRUE(body.has_value());
    return nlohmann::json::parse(body.value());
  }

  static inline pid_t pid_ = -1;
  static inline std::filesystem::path state_dir_;
  static inline std::string origin_;
  static inline std::string ca_file_;
  std::uint64_t last_rid_ = 0;
};

TEST_F(StandInService, SendsHeadersAndBodyAndReturnsTheReply) {
  auto head = get(trusted_, "/echo?q=1",
                  {.method = "POST", .url = {}, .headers = {{"Authorization", "Bearer abc"}, {"Content-Type", "application/json"}},
                   .body = R"({"a":1})"});
  ASSERT_TRUE(head.has_value()) << head.error();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->status_text, "OK");
  EXPECT_EQ(head->url, origin_ + "/echo?q=1");
  EXPECT_NE(std::ranges::find(head->headers, std::pair<std::string, std::string>{"X-Stand-In", "echo"}), head->headers.end());
  auto echo = body_json();
  EXPECT_EQ(echo["method"], "POST");
  EXPECT_EQ(echo["body"], R"({"a":1})");
  EXPECT_EQ(echo["headers"]["authorization"], "Bearer abc");
  EXPECT_EQ(echo["headers"]["content-type"], "application/json");
  EXPECT_FALSE(echo["headers"].contains("expect"));
  // The body is handed over once.
  EXPECT_FALSE(trusted_.read_body(last_rid_).has_value());
  EXPECT_EQ(trusted_.pending(), 0u);
}

TEST_F(StandInService, PostWithoutBodySendsNoFormContentType) {
  ASSERT_TRUE(get(trusted_, "/echo", {.method = "POST", .url = {}, .headers = {}, .body = {}}).has_value());
  auto echo = body_json();
  EXPECT_FALSE(echo["headers"].contains("content-type"));
  EXPECT_EQ(echo["headers"]["content-length"], "0");
}

TEST_F(StandInService, FollowsRedirectInsideTheScope) {
  auto head = get(trusted_, "/redirect?status=303&to=/echo",
                  {.method = "POST", .url = {}, .headers = {{"Content-Type", "application/json"}}, .body = "{}"});
  ASSERT_TRUE(head.has_value()) << head.error();
  EXPECT_EQ(head->url, origin_ + "/echo");
  auto echo = body_json();
  EXPECT_EQ(echo["method"], "GET");
  EXPECT_EQ(echo["body"], "");
}

TEST_F(StandInService, RefusesRedirectOutOfTheScope) {
  for (const std::string& target : std::vector<std::string>{"https://127.0.0.1:1/x", "https://evil.example/api",
                             "http://127.0.0.1:" + origin_.substr(origin_.rfind(':') + 1) + "/api"}) {
    SCOPED_TRACE(target);
    auto head = get(trusted_, "/redirect?to=" + target);
    ASSERT_FALSE(head.has_value());
    EXPECT_EQ(head.error(), "url not allowed on the configured scope: " + target);
  }
  EXPECT_EQ(trusted_.pending(), 0u);
}

TEST_F(StandInService, FailsAgainstAnUntrustedCertificate) {
  HttpClient untrusted;
  auto head = get(untrusted, "/echo");
  ASSERT_FALSE(head.has_value());
  EXPECT_NE(head.error().find("certificate"), std::string::npos) << head.error();
}

TEST_F(StandInService, CancelStopsARequestOnItsWay) {
  auto rid = trusted_.prepare({.method = "GET", .url = origin_ + "/slow?ms=10000", .headers = {}, .body = {}},
                              service_scope(origin_));
  ASSERT_TRUE(rid.has_value());
  auto started = std::chrono::steady_clock::now();
  auto sent = std::async(std::launch::async, [&] { return trusted_.send(rid.value()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  trusted_.cancel(rid.value());
  auto head = sent.get();
  ASSERT_FALSE(head.has_value());
  EXPECT_EQ(head.error(), "request cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(trusted_.pending(), 0u);
}

// A TCP listener on 127.0.0.1 that accepts and never says a word (no TLS handshake, no reply).
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { close(fd_); }
  [[nodiscard]] std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(StandInService, ASilentServiceFailsAtTheTimeOutsAndTheRequestsOwnConnectTimeOutWins) {
  using std::chrono::milliseconds;
  SilentListener silent;
  const struct {
    const char* name;
    std::string url;
    ClientOptions options;
    std::optional<milliseconds> own_connect_timeout;
    milliseconds at_least, at_most;
  } cases[] = {
      // TCP connects, the TLS handshake never ends: the connect time-out.
      {"Handshake", silent.origin() + "/api/me", {.extra_ca_file = ca_file_, .connect_timeout = milliseconds(600)},
       std::nullopt, milliseconds(500), milliseconds(5000)},
      // TLS done, the reply never comes: the total time-out.
      {"NoReply", origin_ + "/slow?ms=20000",
       {.extra_ca_file = ca_file_, .connect_timeout = milliseconds(5000), .total_timeout = milliseconds(800)},
       std::nullopt, milliseconds(700), milliseconds(5000)},
      {"OwnConnectTimeOutShorter", silent.origin() + "/api/me",
       {.extra_ca_file = ca_file_, .connect_timeout = milliseconds(20000)}, milliseconds(500), milliseconds(400),
       milliseconds(5000)},
      {"OwnConnectTimeOutLonger", silent.origin() + "/api/me",
       {.extra_ca_file = ca_file_, .connect_timeout = milliseconds(300), .total_timeout = milliseconds(400)},
       milliseconds(1500), milliseconds(1400), milliseconds(8000)},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    HttpClient client(test.options);
    RequestConfig config{.method = "GET", .url = test.url, .headers = {}, .body = {}};
    config.connect_timeout = test.own_connect_timeout;
    auto scope = UrlScope::from_entries({{{"url", origin_ + "/**"}}, {{"url", silent.origin() + "/**"}}}, {});
    auto rid = client.prepare(std::move(config), scope);
    ASSERT_TRUE(rid.has_value()) << rid.error();
    auto started = std::chrono::steady_clock::now();
    auto head = client.send(rid.value());
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(head.has_value());
    EXPECT_NE(head.error().find("Timeout"), std::string::npos) << head.error();
    EXPECT_GE(took, test.at_least);
    EXPECT_LE(took, test.at_most);
    EXPECT_EQ(client.pending(), 0u);
  }
}

TEST(ClientConfig, TakesTheRequestsOwnConnectTimeOutInMilliseconds) {
  auto config = [](nlohmann::json timeout) {
    return nlohmann::json{{"method", "GET"}, {"url", "https://127.0.0.1:47631/"}, {"connectTimeout", timeout}};
  };
  auto given = parse_client_config(config(2500));
  ASSERT_TRUE(given.has_value()) << given.error();
  EXPECT_EQ(given->connect_timeout, std::chrono::milliseconds(2500));
  auto unset = parse_client_config(config(nullptr));
  ASSERT_TRUE(unset.has_value());
  EXPECT_FALSE(unset->connect_timeout.has_value());
  for (const auto& bad : {nlohmann::json(0), nlohmann::json(-5), nlohmann::json("10"), nlohmann::json(1.5)}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_FALSE(parse_client_config(config(bad)).has_value());
  }
}

TEST(ClientOptions, TimeOutsDefaultToTenAndThirtySecondsAndComeFromTheEnvironment) {
  ClientOptions defaults;
  EXPECT_EQ(defaults.connect_timeout, std::chrono::seconds(10));
  EXPECT_EQ(defaults.total_timeout, std::chrono::seconds(30));
  setenv("LUMORA_HTTP_CONNECT_TIMEOUT_MS", "1200", 1);
  setenv("LUMORA_HTTP_TIMEOUT_MS", "not a number", 1);
  auto options = options_from_environment();
  unsetenv("LUMORA_HTTP_CONNECT_TIMEOUT_MS");
  unsetenv("LUMORA_HTTP_TIMEOUT_MS");
  EXPECT_EQ(options.connect_timeout, std::chrono::milliseconds(1200));
  EXPECT_EQ(options.total_timeout, std::chrono::seconds(30));
}

}  // namespace
}  // namespace lumora::plugins::http
