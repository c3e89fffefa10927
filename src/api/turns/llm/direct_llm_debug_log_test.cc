/*
 * Exercises the debug log against real files in temporary directories. The first tests drive the
 * logger directly and check the exact line text, file modes, error prefixes and concurrent
 * appends. The later ones go through the switch and the free functions, with a fake configuration
 * store and a log captured in a string. A fixed clock makes whole lines comparable.
 */
#include "api/turns/llm/direct_llm_debug_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/json.h"
#include "base/log/handlers.h"
#include "base/log/writer.h"
#include "base/strings.h"
#include "base/testing.h"

namespace velmora::api {
namespace {

// Returns -1 when the file cannot be examined, which matches no real mode, so a missing file fails
// the comparison. The mask drops the file type bits and keeps the permissions.
int Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return st.st_mode & 0777;
}

// A file that cannot be opened gives an empty vector, so callers compare the line count before
// they index.
std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Counts its reads so a test can tell a fresh lookup from a cached answer.
struct FakeAppConfig : AppConfigStore {
  AppConfigResponse GetAppConfig(const base::Context&) override {
    ++reads;
    AppConfigResponse r;
    r.enable_llm_debug = on;
    return r;
  }
  base::Result<AppConfigResponse> UpdateAppConfig(const base::Context&,
                                                  const UpdateAppConfigRequest&) override {
    return AppConfigResponse{};
  }
  void SetProviderConfigured(const base::Context&, const std::string&, bool) override {}
  bool on = false;
  int reads = 0;
};

// 1,800,000,000 seconds after the epoch is 2027-01-15T08:00:00Z. The extra 120 microseconds are
// 0.000120 s, which should print as `.00012` with the trailing zero dropped.
const auto kAt = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000) +
                                                       std::chrono::microseconds(120));

TEST(DirectLLMDebugLog, RecordsAppendedAsPrivateJSONLines) {
  base::testing::TempDir dir;
  // Two directory levels are missing, so the mode checks below cover an intermediate directory as
  // well as the last one.
  const std::string path = dir.File("logs/nested/velmora-llm-debug.test.log.jsonl");
  DirectLLMDebugLogger logger(path, [] { return kAt; });
  // The angle brackets and ampersand are there to show that the line is written without HTML
  // escaping.
  llmrunner::DebugRequest req{.chat_id = "c",
                              .turn_id = "t",
                              .provider_name = "openai",
                              .model = "m",
                              .system_prompt = "<sys> & more"};
  req.messages = llmrunner::DebugMessages({{.role = "system", .content = "<sys> & more"}});
  ASSERT_TRUE(logger.writeRequest(req).has_value());
  // 5,000,000,000 input tokens exceed the 32-bit maximum of 4,294,967,295, so a narrowed counter
  // would change the expected line. `type` and `timestamp` are left empty for the logger to fill.
  ASSERT_TRUE(logger
                  .writeResponse({.chat_id = "c",
                                  .turn_id = "t",
                                  .provider_name = "openai",
                                  .model = "m",
                                  .outcome = "completed",
                                  .content = "hi",
                                  .content_bytes = 2,
                                  .input_tokens = 5000000000,
                                  .tool_call_count = 1,
                                  .parts = R"([{"type":"text","text":"hi"}])"})
                  .has_value());
  EXPECT_EQ(Mode(dir.File("logs")), 0700);
  EXPECT_EQ(Mode(dir.File("logs/nested")), 0700);
  EXPECT_EQ(Mode(path), 0600);
  auto lines = Lines(path);
  ASSERT_EQ(lines.size(), 2u);
  // `rfind` with position 0 can match only at the start, so a result of 0 means that the line
  // begins with this text.
  EXPECT_EQ(
      lines[0].rfind(R"({"type":"direct_llm_request","timestamp":"2027-01-15T08:00:00.00012Z",)"
                     R"("round":1,"chat_id":"c",)",
                     0),
      0u)
      << lines[0];
  EXPECT_NE(lines[0].find(R"("system_prompt":"<sys> & more","tools":null,"messages":[)"),
            std::string::npos);
  // Comparing the whole line fixes the key order, shows that empty ids and zero counters are still
  // written, and shows `parts` as a nested array.
  EXPECT_EQ(lines[1],
            R"({"type":"direct_llm_response","timestamp":"2027-01-15T08:00:00.00012Z","round":1,)"
            R"("chat_id":"c","session_id":"","turn_id":"t","provider_type":"llm",)"
            R"("provider_name":"openai","model":"m","outcome":"completed","content":"hi",)"
            R"("content_bytes":2,"input_tokens":5000000000,"output_tokens":0,)"
            R"("cache_read_tokens":0,"cache_write_tokens":0,"reasoning_tokens":0,)"
            R"("tool_call_count":1,"parts":[{"type":"text","text":"hi"}]})");
  // Appending keeps what is there.
  ASSERT_TRUE(logger.writeJSON(nlohmann::ordered_json{{"x", 1}}).has_value());
  EXPECT_EQ(Lines(path).size(), 3u);
}

TEST(DirectLLMDebugLog, NoPathWritesNothingAndErrorsNameTheStep) {
  base::testing::TempDir dir;
  // Two spaces are trimmed to nothing, so the write succeeds without a file.
  EXPECT_TRUE(DirectLLMDebugLogger("  ").writeJSON({{"a", 1}}).has_value());
  // A regular file stands where a parent directory is needed, so the directory step fails before
  // any open.
  dir.Write("file", "x");
  auto st = DirectLLMDebugLogger(dir.File("file/sub/log.jsonl")).writeJSON({{"a", 1}});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message().rfind("create LLM debug log directory: ", 0), 0u);
  // Here the parent exists but the log path itself is a directory, which cannot be opened for
  // writing, so the failure moves on to the open step.
  std::filesystem::create_directory(dir.File("isdir"));
  st = DirectLLMDebugLogger(dir.File("isdir")).writeJSON({{"a", 1}});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message().rfind("open LLM debug log: ", 0), 0u);
}

TEST(DirectLLMDebugLog, ConcurrentWritersKeepLinesWhole) {
  base::testing::TempDir dir;
  const std::string path = dir.File("log.jsonl");
  DirectLLMDebugLogger a(path), b(path);  // two loggers share no mutex
  // Records of 64 KiB make it likely that an append split into several writes would mix with
  // another thread's line.
  const std::string big(64 * 1024, 'y');
  {
    // The threads join when this block ends, so the file is complete before it is read.
    std::vector<std::jthread> threads;
    for (auto* l : {&a, &b, &a, &b}) {
      threads.emplace_back([l, &big] {
        // A fatal assertion in the lambda ends only that thread's loop; the line count below would
        // then also fall short.
        for (int i = 0; i < 25; ++i) ASSERT_TRUE(l->writeJSON({{"content", big}}).has_value());
      });
    }
  }
  auto lines = Lines(path);
  // Four threads write 25 records each, which gives 100 lines. Mixed records would show as a wrong
  // count or as a line that does not parse.
  ASSERT_EQ(lines.size(), 100u);
  for (const auto& line : lines) ASSERT_TRUE(base::ParseJSON(line).has_value());
}

TEST(DirectLLMDebugLog, SwitchAndDefaultLocation) {
  base::Context ctx = base::Context::Background();
  EXPECT_FALSE(shouldWriteDirectLLMDebug(ctx, nullptr));
  FakeAppConfig cfg;
  EXPECT_FALSE(shouldWriteDirectLLMDebug(ctx, &cfg));
  cfg.on = true;
  EXPECT_TRUE(shouldWriteDirectLLMDebug(ctx, &cfg));
  // The call with a null store never reached the fake, so only the two calls with `cfg` count.
  EXPECT_EQ(cfg.reads, 2);  // read afresh each time

  base::testing::TempDir home;
  {
    base::testing::ScopedEnvVars env({{"VELMORA_ENV", "test"}, {"HOME", home.path()}});
    auto logger = newDefaultDirectLLMDebugLogger();
    EXPECT_EQ(logger->path(), home.File(".velmora-test/logs/velmora-llm-debug.test.log.jsonl"));
    // Nothing is created until a record is written.
    EXPECT_FALSE(std::filesystem::exists(home.File(".velmora-test/logs")));
  }
  // With no environment name the path cannot be resolved, and the logger gets an empty one instead
  // of an error.
  base::testing::ScopedEnv unset("VELMORA_ENV", nullptr);
  EXPECT_EQ(newDefaultDirectLLMDebugLogger()->path(), "");
}

TEST(DirectLLMDebugLog, HandlerWritesOnlyWhenSwitchedOnAndOnlyWarns) {
  base::testing::TempDir dir;
  base::Context ctx;
  // Warnings are collected as text in `out`, so the test can check both their content and their
  // absence.
  log::StringWriter out;
  log::Logger log(std::make_shared<log::JSONHandler>(out, log::Level::kDebug));
  FakeAppConfig cfg;
  const std::string path = dir.File("logs/debug.jsonl");
  DirectLLMDebugLogger logger(path);
  llmrunner::DebugRequest req{.chat_id = "c", .turn_id = "t", .provider_name = "openai"};

  // Off: no file and no directory.
  writeDirectLLMDebugRequest(ctx, &cfg, &logger, log, req);
  writeDirectLLMDebugResponse(ctx, &cfg, &logger, log, {.chat_id = "c"});
  // A missing store counts as switched off, even with a usable logger.
  writeDirectLLMDebugRequest(ctx, nullptr, &logger, log, req);
  EXPECT_FALSE(std::filesystem::exists(dir.File("logs")));

  cfg.on = true;
  writeDirectLLMDebugRequest(ctx, &cfg, &logger, log, req);
  writeDirectLLMDebugResponse(ctx, &cfg, &logger, log,
                              {.chat_id = "c", .outcome = "empty_response"});
  auto lines = Lines(path);
  // The request was written first, so index 1 is the response.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find(R"("outcome":"empty_response")"), std::string::npos);
  // Successful writes leave no trace in the application log.
  EXPECT_EQ(out.str(), "");

  // A write that fails is a warning with the turn's attributes, nothing more.
  dir.Write("blocked", "x");
  // `blocked` is a regular file, so creating the log's parent directory fails for both records.
  DirectLLMDebugLogger broken(dir.File("blocked/debug.jsonl"));
  writeDirectLLMDebugRequest(ctx, &cfg, &broken, log, req);
  writeDirectLLMDebugResponse(ctx, &cfg, &broken, log, {.chat_id = "c", .turn_id = "t"});
  std::string logged = out.str();
  EXPECT_NE(logged.find("failed to write LLM debug log"), std::string::npos);
  EXPECT_NE(logged.find("failed to write LLM debug response log"), std::string::npos);
  // Only the request carries this provider name; the response leaves it empty, so the match comes
  // from the request's warning.
  EXPECT_NE(logged.find(R"("provider_name":"openai")"), std::string::npos);
  EXPECT_NE(logged.find(R"("turn_id":"t")"), std::string::npos);
  EXPECT_NE(logged.find("create LLM debug log directory"), std::string::npos);

  // Without a logger of its own the default location is used.
  base::testing::TempDir home;
  // The default path is built from these variables when the call runs, so they must be set first.
  // Pointing `HOME` at a temporary directory keeps the record out of the real one.
  base::testing::ScopedEnvVars env({{"VELMORA_ENV", "test"}, {"HOME", home.path()}});
  writeDirectLLMDebugRequest(ctx, &cfg, nullptr, log, req);
  // Just one line, since the earlier records went to explicitly given paths.
  EXPECT_EQ(Lines(home.File(".velmora-test/logs/velmora-llm-debug.test.log.jsonl")).size(), 1u);
}

}  // namespace
}  // namespace velmora::api
