// The stand-in recognition program driven through its protocol, as the page drives it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "plugins/shell/process.hpp"
#include "plugins/shell/test_support.hpp"

namespace lumora::plugins::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace ::lumora::plugins::shell::test_support;

// The program is taken from the build tree and the samples from the source tree, so these tests
// need the program built first.
const fs::path standin = fs::path(LUMORA_BINARY_DIR) / "bin/sidecar-dist/omr-sidecar-aarch64-apple-darwin";
const fs::path samples = fs::path(LUMORA_SOURCE_DIR) / "tools/omr-sidecar/samples";

// Owns one running program and the log of its output. The constructor starts it, request() writes
// one JSON line and waits on the log, and messages() parses the collected output afresh at each
// call. Requests are meant to be sent one after another from the test's thread: the counter has no
// lock, and messages are assigned to a request by their position in the log.
class StandIn {
 public:
  explicit StandIn(std::vector<std::pair<std::string, std::string>> env) {
    SpawnOptions options{.program = standin.string(), .args = {}, .cwd = {}, .env = std::move(env), .raw = false};
    auto pid = manager_.spawn(options, log_.sink());
    // ASSERT_ macros return from the function and cannot be used in a constructor, so a failed
    // start is recorded here and the pid stays at -1.
    EXPECT_TRUE(pid) << pid.error();
    pid_ = pid ? pid.value() : -1;
  }

  // Sends one request and waits for its reply; returns every message up to and including it.
  std::vector<json> request(const std::string& cmd, json params = json::object()) {
    auto id = "req_" + std::to_string(++counter_);
    // Taken before the request is written; a quick reply could otherwise already be counted and
    // would be missing from the result.
    auto from = messages().size();
    // dump() without indentation writes no line break and escapes those inside strings, so the
    // "\n" added here is the only one and ends the request.
    manager_.write_stdin(pid_, json{{"id", id}, {"cmd", cmd}, {"params", params}}.dump() + "\n",
                         [](framework::Result<void> r) { EXPECT_TRUE(r) << r.error(); });
    // The predicate runs under the log's lock: it reads only the events it is given.
    auto reply_marker = "\"id\":\"" + id + "\"";
    // Searches the raw text instead of parsing it. The marker includes the closing quote, so
    // "req_1" does not match a reply to "req_10". Both markers have no space after the colon, so
    // the program must write compact JSON.
    EXPECT_TRUE(log_.wait_for([&](const std::vector<ProcessEvent>& events) {
      for (const auto& e : events) {
        // A program that has ended will send no reply. Stopping here lets a request that makes it
        // exit return at once with whatever came before.
        if (e.kind == ProcessEvent::Kind::Terminated) return true;
        if (e.kind == ProcessEvent::Kind::Stdout && e.data.find("\"type\":\"reply\"") != std::string::npos &&
            e.data.find(reply_marker) != std::string::npos)
          return true;
      }
      return false;
    })) << cmd;
    // The log only grows, so the earlier count still marks where this request begins: with 2
    // messages before and 4 now, the last two are returned.
    auto all = messages();
    return {all.begin() + static_cast<long>(from), all.end()};
  }

  // The reply to one request; an empty object (and a failure) when the program answered none.
  json reply(const std::string& cmd, json params = json::object()) {
    // The reply has to be the last message; progress events before it are dropped. Tests that care
    // about those call request() instead.
    auto answered = request(cmd, std::move(params));
    if (!answered.empty() && answered.back()["type"] == "reply") return answered.back();
    ADD_FAILURE() << "no reply to " << cmd;
    // An object rather than an exception: looking up a missing key in it gives null, so the
    // caller's own expectations fail and the test still runs to its end.
    return json::object();
  }

  std::vector<json> messages() {
    std::vector<json> out;
    // parse() throws on a line that is not JSON, so stray text on standard output fails the test.
    // Standard error is not looked at.
    for (const auto& line : log_.lines(ProcessEvent::Kind::Stdout)) out.push_back(json::parse(line));
    return out;
  }
  bool ended() {
    auto events = log_.events();
    return !events.empty() && events.back().kind == ProcessEvent::Kind::Terminated;
  }
  EventLog& log() { return log_; }

 private:
  // Declared first, destroyed last: the manager's reader threads write into it until it has gone.
  EventLog log_;
  ProcessManager manager_;
  int pid_ = -1;
  int counter_ = 0;
};

class StandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart. Within one process the
    // tests run in turn, and TearDown() removes the directory between them.
    home_ = fs::temp_directory_path() / ("standin-" + std::to_string(::getpid()));
    fs::create_directories(home_ / "model-weights");
  }
  void TearDown() override { fs::remove_all(home_); }
  std::vector<std::pair<std::string, std::string>> env(bool with_model = true) {
    std::vector<std::pair<std::string, std::string>> e{{"XDG_CACHE_HOME", (home_ / "cache").string()},
                                                       {"OMR_STANDIN_PAGE_DELAY_MS", "0"},
                                                       {"OMR_STANDIN_LOAD_MS", "0"}};
    // The variable is set in either case, since one left out would be inherited from the
    // environment of whoever runs the tests.
    e.emplace_back("OMR_MODEL_DIR", with_model ? (home_ / "model-weights").string() : "");
    return e;
  }
  fs::path home_;
};

std::vector<std::string> kinds(const std::vector<json>& messages) {
  std::vector<std::string> out;
  // An event is listed by its own name and anything else by its type, so one list shows both the
  // order of events and the place of the reply.
  for (const auto& m : messages) out.push_back(m["type"] == "event" ? m["event"].get<std::string>() : m["type"].get<std::string>());
  return out;
}

TEST_F(StandInTest, InitNeedsAnExistingModelDirectory) {
  // Checked first so that a program not yet built is reported by its path and not as a failed
  // start.
  ASSERT_TRUE(fs::exists(standin)) << standin;
  {
    // The inner block ends this program before the second one is started with a model directory.
    StandIn program(env(false));
    auto messages = program.request("init");
    ASSERT_THAT(kinds(messages), ::testing::ElementsAre("started", "engine_loading", "reply"));
    EXPECT_EQ(messages.back()["ok"], false);
    EXPECT_EQ(messages.back()["error"], "OMR_MODEL_DIR 未设置");
  }
  StandIn program(env());
  auto messages = program.request("init");
  ASSERT_THAT(kinds(messages), ::testing::ElementsAre("started", "engine_loading", "engine_ready", "reply"));
  EXPECT_GT(messages[0]["data"]["pid"].get<int>(), 0);
  EXPECT_EQ(messages.back()["ok"], true);
  auto devices = program.reply("detect_devices")["data"]["devices"];
  // The JSON library keeps object keys sorted, so the text does not depend on the order in which
  // the program writes them. The raw string needs the delimiter "json" because `(MPS)"` contains
  // the characters that would close a plain one.
  EXPECT_EQ(devices.dump(), R"json([{"available":true,"id":"cpu","name":"CPU"},{"available":false,"id":"cuda","name":"NVIDIA CUDA"},{"available":false,"id":"mps","name":"Apple Metal (MPS)"}])json");
  auto bye = program.request("shutdown");
  EXPECT_THAT(kinds(bye), ::testing::ElementsAre("shutting_down", "reply"));
  // The reply comes before the exit, so the exit code can be read only after waiting for the end.
  // A code of 0 also means that the program left by itself and was not ended by a signal.
  ASSERT_TRUE(program.log().wait_end());
  EXPECT_EQ(program.log().events().back().code, 0);
}

TEST_F(StandInTest, PreparesPdfPagesAndImagesThenRecognisesTheSampleBesideThem) {
  StandIn program(env());
  program.request("init");
  auto pdf = (samples / "twinkle.pdf").string();
  auto reply = program.reply("prepare_files", {{"file_paths", {pdf, (samples / "ode-to-joy.jpg").string()}}});
  ASSERT_EQ(reply["ok"], true) << reply;
  auto pages = reply["data"]["pages"];
  // Two pages come from the PDF and one from the picture, in the order of the paths given.
  ASSERT_EQ(pages.size(), 3u);
  std::set<std::string> ids;
  for (const auto& page : pages) {
    ids.insert(page["id"].get<std::string>());
    EXPECT_TRUE(fs::is_regular_file(page["imagePath"].get<std::string>()));
    EXPECT_THAT(page["thumbnail"].get<std::string>(), StartsWith("data:image/png;base64,iVBOR"));
    EXPECT_GT(page["preview"].get<std::string>().size(), page["thumbnail"].get<std::string>().size());
  }
  EXPECT_EQ(pages[0]["originalPath"], pdf);
  EXPECT_EQ(pages[1]["originalPath"], pdf);
  auto again = program.reply("prepare_files", {{"file_paths", {pdf}}})["data"]["pages"];
  for (const auto& page : again) ids.insert(page["id"].get<std::string>());
  // Three ids from the first call and two from the second; one used twice would vanish in the set
  // and make the count smaller.
  EXPECT_EQ(ids.size(), 5u) << "ids differ across calls";

  // The paths come from the prepare_files reply, as recognition works on the prepared page images
  // and not on the PDF.
  auto messages = program.request("recognize", {{"image_paths", {pages[0]["imagePath"], pages[1]["imagePath"]}},
                                                {"title", ""}, {"beam_size", 1}});
  // One progress event per page, then the reply; the second of the two must report 1.0.
  ASSERT_THAT(kinds(messages), ::testing::ElementsAre("progress", "progress", "reply"));
  EXPECT_EQ(messages[1]["progress"], 1.0);
  auto result = messages.back()["data"];
  EXPECT_EQ(result["title"], "小星星");
  EXPECT_EQ(result["composer"], "法国民歌");
  EXPECT_EQ(result["num_pages"], 2);
  EXPECT_EQ(result["num_measures"], 12);
  EXPECT_EQ(result["num_systems"], 3);
  EXPECT_THAT(result["xml_content"].get<std::string>(), HasSubstr("<score-partwise"));
  // The time differs from run to run, so only its type is checked.
  EXPECT_TRUE(result["elapsed_sec"].is_number());
}

TEST_F(StandInTest, OtherPictureFormatsBecomePages) {
  StandIn program(env());
  // A manager of its own for the converter, apart from the one that runs the program under test.
  ProcessManager tools;
  std::vector<std::string> files;
  // Scans come named .tif as often as .tiff.
  for (const char* ext : {"bmp", "tif", "tiff", "png"}) {
    auto file = (home_ / (std::string("ode-to-joy.") + ext)).string();
    // The converter picks the output format from the file's extension, so the same picture is
    // written in four formats.
    ASSERT_TRUE(tools.execute({.program = "/usr/bin/convert", .args = {(samples / "ode-to-joy.png").string(), file},
                               .cwd = {}, .env = {}, .raw = false}));
    files.push_back(file);
  }
  auto reply = program.reply("prepare_files", {{"file_paths", files}});
  ASSERT_EQ(reply["ok"], true) << reply;
  EXPECT_EQ(reply["data"]["pages"].size(), 4u);
}

// A newcomer's first pick: every sample page is a white A4 sheet with staff lines on it, no blots.
TEST_F(StandInTest, SamplePagesAreWhiteSheetsWithStaffLines) {
  StandIn program(env());
  ProcessManager tools;
  // Thresholding and negating turn dark pixels into 1 and light ones into 0, so a mean is the
  // share of dark pixels. "info:" prints the text asked for by -format instead of writing a
  // picture. On failure -1.0 comes back, which lies outside each range tested below.
  auto measure = [&](const std::string& image, std::vector<std::string> steps) {
    std::vector<std::string> args{image, "-colorspace", "Gray", "-threshold", "50%", "-negate"};
    args.insert(args.end(), steps.begin(), steps.end());
    args.emplace_back("info:");
    auto out = tools.execute({.program = "/usr/bin/convert", .args = args, .cwd = {}, .env = {}, .raw = false});
    EXPECT_TRUE(out) << (out ? "" : out.error());
    return out ? std::stod(out.value().stdout_text) : -1.0;
  };
  auto reply = program.request("prepare_files", {{"file_paths",
                                                   {(samples / "twinkle.pdf").string(), (samples / "ode-to-joy.png").string(),
                                                    (samples / "ode-to-joy.jpg").string()}}}).back();
  ASSERT_EQ(reply["ok"], true) << reply;
  ASSERT_EQ(reply["data"]["pages"].size(), 4u);
  for (const auto& page : reply["data"]["pages"]) {
    auto image = page["imagePath"].get<std::string>();
    SCOPED_TRACE(page["originalPath"].get<std::string>());
    double dark = measure(image, {"-format", "%[fx:mean]"});
    // Pixel rows dark across at least 40 % of the width: the lines of the staves.
    double line_rows = measure(image, {"-scale", "1x!", "-threshold", "40%", "-format", "%[fx:mean*h]"});
    double shape = measure(image, {"-format", "%[fx:h/w]"});
    // Both ends matter: an empty sheet falls below 0.2 % dark pixels, and large blots rise above 5
    // %.
    EXPECT_GT(dark, 0.002);
    EXPECT_LT(dark, 0.05);
    EXPECT_GE(line_rows, 5);
    EXPECT_LE(line_rows, 40);
    // Height over width of A4 is about 1.414, so a sheet lying on its side, at about 0.707, fails.
    EXPECT_NEAR(shape, 297.0 / 210.0, 0.02);
  }
}

TEST_F(StandInTest, ErrorRepliesNameWhatIsMissing) {
  StandIn program(env());
  program.request("init");
  auto missing = (home_ / "nowhere.png").string();
  // A missing file must give a reply with "ok" false and leave the program running, since the same
  // one is used again below.
  auto reply = program.reply("prepare_files", {{"file_paths", {missing}}});
  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(reply["error"], "文件不存在: " + missing);

  auto lonely = home_ / "lonely.png";
  // Only the picture is copied, without the files that lie beside it among the samples, so
  // recognition has no prepared result to return.
  fs::copy_file(samples / "ode-to-joy.png", lonely);
  reply = program.reply("recognize", {{"image_paths", {lonely.string()}}, {"title", ""}, {"beam_size", 1}});
  EXPECT_EQ(reply["ok"], false);
  EXPECT_THAT(reply["error"].get<std::string>(), HasSubstr("未安装识别模型"));
}

TEST_F(StandInTest, FaultModeExitsWithCodeOneOnACommand) {
  auto e = env();
  e.emplace_back("OMR_STANDIN_FAULT", "exit-on:ping");
  StandIn program(e);
  // Uses request() and not reply(), which would record a failure: the program exits instead of
  // answering, and the Terminated event ends the wait.
  program.request("ping");
  ASSERT_TRUE(program.log().wait_end());
  EXPECT_EQ(program.log().events().back().code, 1);
}

}  // namespace
}  // namespace lumora::plugins::shell
