// The model fake's fixtures read by the providers' official Node clients
// (tests/fakes/sdk-check) and by our adapters must give the same text, tool
// calls and token counts: a fixture that only our parsers accept would make
// every other adapter test meaningless.
//
// Skips, saying why, when node or the client packages are not installed
// (scripts/install-deps.sh installs them).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/subprocess.h"
#include "providers/llm/adapter_test_support.h"
#include "providers/llm/anthropic_adapter.h"
#include "providers/llm/google_adapter.h"
#include "providers/llm/openai_adapter.h"
#include "providers/llm/testing.h"

namespace velmora::llm {
namespace {

using nlohmann::json;
using testing_support::Collect;
using testing_support::Collected;

// Both check.mjs and the node_modules tree that SetUp probes are looked up under this directory,
// so the packages tested for are the ones installed next to the script.
const std::string kSDKDir = std::string(VELMORA_FAKES_DIR) + "/sdk-check";

// What a reader understood of one answer, in the form check.mjs prints.
json OurReading(const Collected& got, bool ids) {
  // The result starts as a success with no calls, and only an error event turns ok to false. The
  // key names must stay those check.mjs prints, because the test compares text, tool_calls and
  // usage as JSON values with no mapping in between.
  json out = {{"ok", true}, {"text", got.Text()}, {"tool_calls", json::array()}};
  for (const auto& c : got.ToolCalls()) {
    // Arguments are compared as parsed JSON, so spacing and key order do not matter: the joined
    // text {"path": "a.txt"} equals {"path":"a.txt"}. A call without argument text counts as an
    // empty object. Text that does not parse gives a discarded value instead of an exception, so
    // it shows up as a failed comparison.
    json input = c.input.empty() ? json::object() : json::parse(c.input, nullptr, false);
    json call = {{"name", c.name}, {"input", input}};
    // Left out, not set to an empty string, when the client reports no ids: whole call objects are
    // compared, so one extra key would make equal calls differ.
    if (ids) call["id"] = c.id;
    out["tool_calls"].push_back(call);
  }
  // Usage is recorded only with a completion. A reply that ended in an error, such as one cut at
  // the token limit, carries no counts to compare.
  if (auto done = got.Complete()) {
    out["usage"] = {{"input", done->input_tokens}, {"output", done->output_tokens}};
  } else if (auto err = got.Error()) {
    out["ok"] = false;
    out["error"] = err->message;
  }
  return out;
}

struct Provider {
  std::string name;  // check.mjs's provider argument
  std::string model;
  std::string path;  // appended to the fake's base URL for both readers
  bool ids;          // the client reports the service's tool call ids
  std::function<std::unique_ptr<Adapter>(const std::string& base_url)> make;
  // Matched exactly, case included, against the stop field check.mjs prints: "MAX_TOKENS" for
  // Gemini but "max_tokens" for Anthropic.
  std::vector<std::string> limit_stops;  // stop reasons of a reply cut at the limit
};

// A row's name must be one check.mjs accepts and must equal the provider of its fixtures; its
// client package belongs in SetUp's list.
std::vector<Provider> Providers() {
  // Each factory captures its own copy of the logger, since the factories are called after this
  // function has returned and a reference would dangle.
  log::Logger quiet;
  return {
      {"anthropic",
       "claude-sonnet-4-20250514",
       "",
       true,
       [quiet](const std::string& url) -> std::unique_ptr<Adapter> {
         return std::move(
             *NewAnthropicAdapter("k", {WithAnthropicBaseURL(url), WithAnthropicLogger(quiet)}));
       },
       {"max_tokens"}},
      {"openai",
       "gpt-4o",
       "/v1",
       true,
       [quiet](const std::string& url) -> std::unique_ptr<Adapter> {
         return std::move(
             *NewOpenAIAdapter("k", {WithOpenAIBaseURL(url), WithOpenAILogger(quiet)}));
       },
       {"length"}},
      {"gemini",
       "gemini-2.5-pro",
       "",
       false,
       [quiet](const std::string& url) -> std::unique_ptr<Adapter> {
         return std::move(
             *NewGoogleAdapter("k", {WithGoogleBaseURL(url), WithGoogleLogger(quiet)}));
       },
       {"MAX_TOKENS"}},
  };
}

struct Fixture {
  // Must equal a Provider::name exactly. The test passes over fixtures of other providers without
  // a word, so a misspelt name means the fixture is never read.
  std::string provider;
  std::string name;
  json answer;
};

// Some argument splits fall in the middle of a JSON key, as in {"pa followed by th": "a.txt"}, so
// a reader agrees only if it joins the pieces before parsing them. The "now" calls cover tools
// that take no arguments.
std::vector<Fixture> Fixtures() {
  return {
      {"anthropic", "text, thinking, ping and usage",
       json::parse(R"({"script":"anthropic_message","ping":true,"input_tokens":12,"output_tokens":7,
                      "blocks":[{"thinking":["hm"]},{"text":["Hel","lo ","wörld"]}]})")},
      {"anthropic", "tool calls split into pieces",
       json::parse(R"({"script":"anthropic_message","input_tokens":3,"output_tokens":9,
                      "blocks":[{"text":["Reading."]},
                                {"tool_use":{"id":"toolu_1","name":"read_file","input":["{\"pa","th\": \"a.txt\"}"]}},
                                {"tool_use":{"id":"toolu_2","name":"now","input":[]}}]})")},
      {"anthropic", "stopped at the token limit",
       json::parse(
           R"({"script":"anthropic_message","stop_reason":"max_tokens","blocks":[{"text":["cut sh"]}]})")},
      {"anthropic", "an error inside the stream",
       json::parse(R"({"script":"anthropic_message","blocks":[{"text":["par"]}],
                      "error":{"type":"overloaded_error","message":"Overloaded"}})")},
      {"openai", "text with a keep-alive chunk, reasoning and usage in the last chunk",
       json::parse(R"({"script":"openai_text","keepalive":true,"reasoning":["think"],
                      "tokens":["Hel","lo"],"usage":{"prompt_tokens":5,"completion_tokens":2}})")},
      {"openai", "tool calls split into fragments",
       json::parse(R"({"script":"openai_text","tokens":["Calling."],
                      "tool_calls":[{"id":"call_1","name":"read_file","arguments":["{\"path\"",":\"a.txt\"}"]},
                                    {"id":"call_2","name":"now","arguments":["{}"]}],
                      "usage":{"prompt_tokens":8,"completion_tokens":3}})")},
      {"openai", "stopped at the token limit",
       json::parse(R"({"script":"openai_text","tokens":["cut"],"finish_reason":"length"})")},
      {"openai", "an error inside the stream", json::parse(R"({"script":"openai_chunks","chunks":[
                      {"id":"c","object":"chat.completion.chunk","model":"gpt-4o","choices":[{"index":0,"delta":{"content":"par"}}]},
                      {"error":{"message":"upstream overloaded","type":"server_error"}}]})")},
      {"gemini", "text with usage in the last chunk",
       json::parse(
           R"({"script":"gemini_text","tokens":["Hel","lo"],"prompt_tokens":4,"output_tokens":2})")},
      {"gemini", "function calls", json::parse(R"({"script":"gemini_text","tokens":["Calling."],
                      "function_calls":[{"name":"read_file","args":{"path":"a.txt"}},{"name":"now"}],
                      "prompt_tokens":6,"output_tokens":3})")},
      {"gemini", "stopped at the token limit",
       json::parse(R"({"script":"gemini_text","tokens":["cut"],"finish_reason":"MAX_TOKENS"})")},
  };
}

class ModelAdaptersSDKCrossCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // RunCommand can fail outright or return an unsuccessful exit status, and both count as node
    // being absent. A skip in SetUp also keeps the test body from running, which matters because
    // fake_ is still null at this point.
    auto probe = base::RunCommand(base::Context::Background(), {.argv = {"node", "--version"}});
    if (!probe || !probe->status.Success()) {
      GTEST_SKIP() << "node is not installed: the official clients cannot be run "
                      "(scripts/install-deps.sh installs it)";
    }
    // Checked before the fake is started, so a skipped run launches no Python process.
    for (const char* pkg : {"@anthropic-ai/sdk", "openai", "@google/genai"}) {
      if (!std::filesystem::exists(kSDKDir + "/node_modules/" + pkg + "/package.json")) {
        GTEST_SKIP() << "npm package " << pkg << " is not installed in " << kSDKDir
                     << " (scripts/install-deps.sh installs it)";
      }
    }
    auto f = testing::ModelAPIsFake::Start();
    ASSERT_TRUE(f) << f.error().message();
    fake_ = std::move(*f);
  }

  // check.mjs's reading of one answer; nullopt (with the reason) when the
  // client could not be loaded.
  base::Result<json> SDKReading(const Provider& p) {
    // The child gets the same URL and model as our adapter. Its exit status is needed below, so it
    // has finished before the test queues the answer for our own reading.
    auto r = base::RunCommand(
        base::Context::Background(),
        {.argv = {"node", kSDKDir + "/check.mjs", p.name, fake_->BaseURL() + p.path, p.model}});
    if (!r) return base::Fail(r.error());
    // Exit code 3 is kept apart from other failures: the test recognises it by the "client
    // missing" prefix and skips, while any other error fails the test. The prefix here and the one
    // tested there must change together.
    if (r->status.code == 3) return base::Fail(base::Errorf("client missing: {}", r->err));
    if (!r->status.Success()) {
      return base::Fail(base::Errorf("check.mjs exited {}: {}", r->status.code, r->err));
    }
    auto j = json::parse(r->out, nullptr, false);
    if (j.is_discarded()) return base::Fail(base::Errorf("check.mjs printed {}", r->out));
    return j;
  }

  std::unique_ptr<testing::ModelAPIsFake> fake_;
};

TEST_F(ModelAdaptersSDKCrossCheck, OfficialClientsReadTheFixturesAsWeDo) {
  for (const Provider& p : Providers()) {
    // One adapter serves all fixtures of its provider, so state carried over from one stream could
    // show up in the next comparison.
    auto adapter = p.make(fake_->BaseURL() + p.path);
    for (const Fixture& f : Fixtures()) {
      if (f.provider != p.name) continue;
      SCOPED_TRACE(p.name + ": " + f.name);

      // Each reader makes its own request, so the same answer is queued once before each of the
      // two readings.
      ASSERT_TRUE(fake_->Script(f.answer));
      auto sdk = SDKReading(p);
      if (!sdk && sdk.error().message().starts_with("client missing")) {
        // Ends the whole test, not just this fixture, so the providers after this one are not
        // compared either.
        GTEST_SKIP() << sdk.error().message();
      }
      ASSERT_TRUE(sdk) << sdk.error().message();

      ASSERT_TRUE(fake_->Script(f.answer));
      auto stream = adapter->Stream(base::Context::Background(),
                                    {{.role = "user", .content = "hi"}}, {.model = p.model});
      ASSERT_TRUE(stream) << stream.error().message();
      json ours = OurReading(Collect(**stream), p.ids);

      // A missing stop field reads as an empty string, which is in no limit_stops list, so such a
      // reply is not treated as cut.
      std::string stop = sdk->value("stop", "");
      bool cut = std::find(p.limit_stops.begin(), p.limit_stops.end(), stop) != p.limit_stops.end();
      if (!(*sdk)["ok"].get<bool>()) {
        // The client refused the answer: so must we, after the same text.
        EXPECT_FALSE(ours["ok"].get<bool>()) << ours.dump();
        continue;
      }
      // Compared before the cut case is split off, so a truncated reply must still carry the same
      // partial text and calls as the client saw.
      EXPECT_EQ(ours["text"], (*sdk)["text"]);
      EXPECT_EQ(ours["tool_calls"], (*sdk)["tool_calls"]);
      if (cut) {
        // The client hands over a cut reply as it is; we end it with the
        // token-limit error instead of a completion.
        EXPECT_FALSE(ours["ok"].get<bool>());
        EXPECT_EQ(ours.value("error", ""), "response stopped at the output token limit");
        continue;
      }
      EXPECT_TRUE(ours["ok"].get<bool>()) << ours.dump();
      // Indexing a missing usage key yields null, which counts as empty, so token counts are
      // compared only when the client reported some.
      if (!(*sdk)["usage"].empty()) {
        EXPECT_EQ(ours["usage"], (*sdk)["usage"]);
      }
    }
  }
}

}  // namespace
}  // namespace velmora::llm
