// Direct-model turns through the real velmora-runner: the runner dialled into
// the fake gateway, the model fake on loopback speaking each of the three
// stream formats. A turn dispatched by the gateway must come back as
// "turn/update" notifications numbered 1, 2, ... and exactly one
// "turn/lifecycle", whatever the model does: answer, call a tool the runner
// does not have, stall until the turn is cancelled, refuse the key, or drop
// the connection mid-stream.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "fake_gateway_driver.h"
#include "providers/llm/testing.h"

namespace velmora {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using testing::FakeGateway;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::RunnerProcess;
using ::testing::StartsWith;
using Json = nlohmann::json;

constexpr const char* kAPIKey = "test-key-5b1e";

// One model reply, to be written in a provider's stream format by the fake's
// own generators.
struct Reply {
  std::vector<std::string> tokens;
  std::string tool;  // a call of this tool with {"path":"a.txt"}
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  bool stall_after_first_token = false;  // then silent until the client leaves
  bool cut_after_first_token = false;    // then the connection drops mid-body
};

// The answer object makes the fake send `frames_before_first_token` frames
// ahead of the first token; the stall and the cut count from there.
Json Interrupted(Json answer, const Reply& r, int frames_before_first_token) {
  if (r.stall_after_first_token) answer["stall_after"] = frames_before_first_token + 1;
  if (r.cut_after_first_token) answer["cut_after"] = frames_before_first_token + 1;
  return answer;
}

Json OpenAIAnswer(const Reply& r) {
  Json a = {{"script", "openai_text"},
            {"tokens", r.tokens},
            {"usage", {{"prompt_tokens", r.input_tokens}, {"completion_tokens", r.output_tokens}}}};
  if (!r.tool.empty()) {
    a["tool_calls"] = Json::array(
        {{{"id", "call_1"}, {"name", r.tool}, {"arguments", {"{\"path\":", "\"a.txt\"}"}}}});
  }
  return Interrupted(a, r, 1);  // the role chunk
}

Json AnthropicAnswer(const Reply& r) {
  Json blocks = Json::array();
  if (!r.tokens.empty()) blocks.push_back({{"text", r.tokens}});
  if (!r.tool.empty()) {
    blocks.push_back(
        {{"tool_use",
          {{"id", "toolu_1"}, {"name", r.tool}, {"input", {"{\"path\":", "\"a.txt\"}"}}}}});
  }
  Json a = {{"script", "anthropic_message"},
            {"blocks", blocks},
            {"input_tokens", r.input_tokens},
            {"output_tokens", r.output_tokens}};
  return Interrupted(a, r, 2);  // message_start and the text block's start
}

Json GeminiAnswer(const Reply& r) {
  Json a = {{"script", "gemini_text"},
            {"tokens", r.tokens},
            {"prompt_tokens", r.input_tokens},
            {"output_tokens", r.output_tokens}};
  if (!r.tool.empty()) {
    a["function_calls"] = Json::array({{{"name", r.tool}, {"args", {{"path", "a.txt"}}}}});
  }
  return Interrupted(a, r, 0);
}

struct Format {
  std::string provider;  // the table row, and the adapter spec's protocol
  std::string model;
  Json (*answer)(const Reply&);
  Json unauthorized_body;
  // Where the request must arrive, and the header that carries the key.
  std::string path;
  std::string key_header;
  std::string key_value;
};

void PrintTo(const Format& f, std::ostream* os) { *os << f.provider; }

std::vector<Format> Formats() {
  return {
      {"openai",
       "gpt-4o",
       OpenAIAnswer,
       {{"error", {{"message", "Incorrect API key provided"}, {"type", "invalid_request_error"}}}},
       "/chat/completions",
       "authorization",
       std::string("Bearer ") + kAPIKey},
      {"anthropic",
       "claude-sonnet-4-20250514",
       AnthropicAnswer,
       {{"type", "error"},
        {"error", {{"type", "authentication_error"}, {"message", "invalid x-api-key"}}}},
       "/v1/messages",
       "x-api-key",
       kAPIKey},
      {"google",
       "gemini-2.5-pro",
       GeminiAnswer,
       {{"error",
         {{"code", 401}, {"message", "API key not valid"}, {"status", "UNAUTHENTICATED"}}}},
       "/v1beta/models/gemini-2.5-pro:streamGenerateContent",
       "x-goog-api-key",
       kAPIKey},
  };
}

// Every string anywhere inside `j`, so a check does not depend on where each
// provider's request format puts a tool result.
void CollectStrings(const Json& j, std::vector<std::string>& out) {
  if (j.is_string()) {
    out.push_back(j.get<std::string>());
  } else if (j.is_structured()) {
    for (const auto& v : j) CollectStrings(v, out);
  }
}

bool AnyStringHas(const Json& j, const std::string& text) {
  std::vector<std::string> all;
  CollectStrings(j, all);
  for (const auto& s : all) {
    if (s.find(text) != std::string::npos) return true;
  }
  return false;
}

// What the gateway heard of one turn.
struct TurnSeen {
  std::vector<Json> updates;  // "turn/update" params, in arrival order
  Json lifecycle;             // "turn/lifecycle" params; null when none came

  std::vector<std::string> Types() const {
    std::vector<std::string> out;
    for (const auto& u : updates) out.push_back(u.value("type", ""));
    return out;
  }
};

class RunnerDirectTurnE2E : public ::testing::TestWithParam<Format> {
 protected:
  void SetUp() override {
    auto fake = llm::testing::ResetSharedModelAPIsFake();
    ASSERT_TRUE(fake) << fake.error().message();
    model_ = *fake;
    ASSERT_TRUE(gw_.Start());
    ASSERT_TRUE(runner_.Start({"--engine-url", gw_.URL(), "--runner-id", "r-direct"}));
    ASSERT_FALSE(gw_.Next("hello").is_null());
    ASSERT_TRUE(runner_.WaitForStderr("runner connected"));
  }

  void TearDown() override {
    if (!runner_.child) return;
    runner_.Signal(SIGINT);
    EXPECT_EQ(runner_.Wait().status, 0);
  }

  void Script(const Reply& r) { ASSERT_TRUE(model_->Script(GetParam().answer(r))); }

  void Dispatch(const std::string& turn_id) {
    const Format& f = GetParam();
    gw_.Send({{"jsonrpc", "2.0"},
              {"method", "turn/dispatch"},
              {"params",
               {{"turn_id", turn_id},
                {"chat_id", "chat_e2e"},
                {"root_chat_id", "chat_e2e"},
                {"provider", f.provider},
                {"model", f.model},
                {"messages", {{{"role", "user"}, {"content", "please read a.txt"}}}},
                {"byok_key", kAPIKey},
                {"provider_family", "llm"},
                {"llm_adapter",
                 {{"provider", f.provider},
                  {"protocol", f.provider},
                  {"base_url", model_->BaseURL()}}}}}});
  }

  // Reads the turn's notifications up to its lifecycle.
  TurnSeen ReadTurn(const std::string& turn_id) {
    TurnSeen seen;
    Json lc = gw_.NextWhere([&](const Json& ev) {
      if (ev.value("event", "") != "message") return false;
      const Json& m = ev["message"];
      if (!m.contains("params") || !m["params"].is_object()) return false;
      if (m["params"].value("turn_id", "") != turn_id) return false;
      std::string method = m.value("method", "");
      if (method == "turn/update") seen.updates.push_back(m["params"]);
      return method == "turn/lifecycle";
    });
    if (!lc.is_null()) seen.lifecycle = lc["message"]["params"];
    return seen;
  }

  // Waits for the first "turn/update" of the turn and returns it.
  Json FirstUpdate(const std::string& turn_id) {
    Json ev = gw_.NextWhere([&](const Json& ev) {
      if (ev.value("event", "") != "message") return false;
      const Json& m = ev["message"];
      return m.value("method", "") == "turn/update" && m.contains("params") &&
             m["params"].is_object() && m["params"].value("turn_id", "") == turn_id;
    });
    return ev.is_null() ? ev : ev["message"]["params"];
  }

  // Once the reply to a request sent now is back, everything the runner sent
  // ahead of that reply has been read (one connection, in order): by then
  // the turn must have sent exactly one lifecycle and nothing after it.
  void ExpectNothingAfterTheLifecycle(const std::string& turn_id) {
    gw_.Send({{"jsonrpc", "2.0"},
              {"id", 900},
              {"method", "turn/steer"},
              {"params",
               {{"chat_id", "chat_e2e"},
                {"turn_id", turn_id},
                {"process_id", "p"},
                {"attempt_id", "a"},
                {"prompt", "x"}}}});
    ASSERT_FALSE(gw_.Reply(900).is_null());
    int lifecycles = 0;
    bool after = false;
    for (const Json& m : gw_.SeenMessages()) {
      if (!m.contains("params") || !m["params"].is_object() ||
          m["params"].value("turn_id", "") != turn_id) {
        continue;
      }
      std::string method = m.value("method", "");
      if (method == "turn/lifecycle") {
        ++lifecycles;
        after = true;
      } else if (method == "turn/update") {
        EXPECT_FALSE(after) << "update after the lifecycle: " << m.dump();
      }
    }
    EXPECT_EQ(lifecycles, 1);
  }

  // Bounded wait for the fake to see its streamed answers' clients gone.
  bool StreamsGone() {
    for (int i = 0; i < 200; ++i) {
      if (model_->ActiveStreams() == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  static void ExpectSeqFromOne(const TurnSeen& seen) {
    for (size_t i = 0; i < seen.updates.size(); ++i) {
      EXPECT_EQ(seen.updates[i].value("seq", int64_t{-1}), static_cast<int64_t>(i + 1))
          << seen.updates[i].dump();
    }
  }

  llm::testing::ModelAPIsFake* model_ = nullptr;  // shared by every test of the program
  FakeGateway gw_;
  RunnerProcess runner_;
};

TEST_P(RunnerDirectTurnE2E, StreamsNumberedTokensAndCompletesWithTheModelsCounts) {
  Script({.tokens = {"Hel", "lo, ", "world"}, .input_tokens = 11, .output_tokens = 7});
  Dispatch("turn-text");
  TurnSeen seen = ReadTurn("turn-text");
  ASSERT_FALSE(seen.lifecycle.is_null());

  EXPECT_THAT(seen.Types(), ElementsAre("token", "token", "token"));
  ExpectSeqFromOne(seen);
  std::string text;
  for (const auto& u : seen.updates) text += u.value("token", "");
  EXPECT_EQ(text, "Hello, world");
  EXPECT_EQ(seen.lifecycle, Json({{"turn_id", "turn-text"},
                                  {"status", "completed"},
                                  {"input_tokens", 11},
                                  {"output_tokens", 7}}));
  ExpectNothingAfterTheLifecycle("turn-text");

  // The dispatch's key, model and endpoint reached the model API.
  Json requests = model_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "POST");
  EXPECT_EQ(requests[0]["path"], GetParam().path);
  EXPECT_EQ(requests[0]["headers"].value(GetParam().key_header, ""), GetParam().key_value);
  Json body = Json::parse(requests[0]["body"].get<std::string>(), nullptr, false);
  ASSERT_FALSE(body.is_discarded());
  EXPECT_TRUE(AnyStringHas(body, "please read a.txt")) << body.dump();
}

TEST_P(RunnerDirectTurnE2E, AToolTheRunnerLacksGoesBackAsTheToolErrorAndTheNextRoundCompletes) {
  Script(
      {.tokens = {"Let me write."}, .tool = "write_file", .input_tokens = 10, .output_tokens = 5});
  Script({.tokens = {"I cannot write files here."}, .input_tokens = 20, .output_tokens = 6});
  Dispatch("turn-tool");
  TurnSeen seen = ReadTurn("turn-tool");
  ASSERT_FALSE(seen.lifecycle.is_null());

  ASSERT_THAT(seen.Types(), ElementsAre("token", "tool_call", "tool_result", "token"));
  ExpectSeqFromOne(seen);
  const std::string want_error = R"(runner: execute "write_file": tool not found)";
  const Json& call = seen.updates[1];
  const Json& result = seen.updates[2];
  EXPECT_EQ(call["tool_name"], "write_file");
  EXPECT_FALSE(call.value("tool_call_id", "").empty());
  EXPECT_EQ(call["tool_input"], Json({{"path", "a.txt"}}));
  EXPECT_EQ(result["tool_call_id"], call["tool_call_id"]);
  EXPECT_EQ(result.value("tool_error", ""), want_error);
  EXPECT_FALSE(result.contains("tool_result"));
  EXPECT_EQ(seen.updates[3]["token"], "I cannot write files here.");
  EXPECT_EQ(seen.lifecycle, Json({{"turn_id", "turn-tool"},
                                  {"status", "completed"},
                                  {"input_tokens", 30},
                                  {"output_tokens", 11}}));
  ExpectNothingAfterTheLifecycle("turn-tool");

  // The runner offered no tools; the model's second request carries its own
  // call and the error as that call's result.
  Json requests = model_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  Json first = Json::parse(requests[0]["body"].get<std::string>(), nullptr, false);
  Json second = Json::parse(requests[1]["body"].get<std::string>(), nullptr, false);
  ASSERT_FALSE(first.is_discarded());
  ASSERT_FALSE(second.is_discarded());
  EXPECT_FALSE(first.contains("tools")) << first.dump();
  EXPECT_TRUE(AnyStringHas(second, want_error)) << second.dump();
  EXPECT_TRUE(AnyStringHas(second, "Let me write.")) << second.dump();
  EXPECT_THAT(requests[1]["body"].get<std::string>(), HasSubstr("write_file"));
}

TEST_P(RunnerDirectTurnE2E, CancelDuringAStalledStreamEndsTheTurnCancelled) {
  Script({.tokens = {"Hel", "never sent"}, .stall_after_first_token = true});
  Dispatch("turn-cancel");
  Json first = FirstUpdate("turn-cancel");
  ASSERT_FALSE(first.is_null());
  EXPECT_EQ(first.value("token", ""), "Hel");
  EXPECT_EQ(first.value("seq", 0), 1);

  // A cancel of some other turn changes nothing; the turn's own ends it.
  gw_.Send({{"jsonrpc", "2.0"}, {"method", "turn/cancel"}, {"params", {{"turn_id", "other"}}}});
  gw_.Send(
      {{"jsonrpc", "2.0"}, {"method", "turn/cancel"}, {"params", {{"turn_id", "turn-cancel"}}}});
  TurnSeen seen = ReadTurn("turn-cancel");
  ASSERT_FALSE(seen.lifecycle.is_null());
  EXPECT_THAT(seen.updates, IsEmpty());  // nothing beyond the first token
  EXPECT_EQ(seen.lifecycle, Json({{"turn_id", "turn-cancel"}, {"status", "cancelled"}}));
  ExpectNothingAfterTheLifecycle("turn-cancel");
  // The runner hung up on the model API.
  EXPECT_TRUE(StreamsGone());
}

TEST_P(RunnerDirectTurnE2E, UnauthorizedEndsTheTurnFailedWithTheProviderErrorText) {
  ASSERT_TRUE(model_->Script({{"status", 401},
                              {"headers", {{"Content-Type", "application/json"}}},
                              {"body", GetParam().unauthorized_body.dump()}}));
  Dispatch("turn-401");
  TurnSeen seen = ReadTurn("turn-401");
  ASSERT_FALSE(seen.lifecycle.is_null());
  EXPECT_THAT(seen.updates, IsEmpty());
  EXPECT_EQ(seen.lifecycle.value("status", ""), "failed");
  std::string error = seen.lifecycle.value("error", "");
  EXPECT_THAT(error, StartsWith(GetParam().provider + ": "));
  EXPECT_THAT(error, EndsWith(" (status=401, retryable=false)"));
  EXPECT_THAT(error, Not(HasSubstr(kAPIKey)));
  EXPECT_FALSE(seen.lifecycle.contains("input_tokens"));
  ExpectNothingAfterTheLifecycle("turn-401");
}

TEST_P(RunnerDirectTurnE2E, AModelStreamCutMidwayEndsTheTurnFailed) {
  Script({.tokens = {"Hel", "lost"},
          .input_tokens = 3,
          .output_tokens = 2,
          .cut_after_first_token = true});
  Dispatch("turn-cut");
  TurnSeen seen = ReadTurn("turn-cut");
  ASSERT_FALSE(seen.lifecycle.is_null());
  ASSERT_THAT(seen.Types(), ElementsAre("token"));
  EXPECT_EQ(seen.updates[0]["token"], "Hel");
  ExpectSeqFromOne(seen);
  EXPECT_EQ(seen.lifecycle.value("status", ""), "failed") << seen.lifecycle.dump();
  // The transport's error, in the provider's words.
  EXPECT_THAT(seen.lifecycle.value("error", ""), StartsWith(GetParam().provider + ": "));
  ExpectNothingAfterTheLifecycle("turn-cut");
}

INSTANTIATE_TEST_SUITE_P(Formats, RunnerDirectTurnE2E, ::testing::ValuesIn(Formats()),
                         [](const ::testing::TestParamInfo<Format>& info) {
                           return info.param.provider;
                         });

}  // namespace
}  // namespace velmora
