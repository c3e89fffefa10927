// The turn loop over the real adapters and HTTP client, against the loopback
// model fake: the whole road of a direct-LLM turn short of the runner's
// control connection, for each of the three stream formats.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "providers/llm/factory.h"
#include "providers/llm/testing.h"
#include "runner/turn_loop.h"
#include "runnerproto/message.h"

namespace velmora::runner {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Json = nlohmann::json;
using Record = runnerproto::Message;

constexpr std::string_view kTurnID = "turn_http";
constexpr std::string_view kResult = "RESULT-7f3a";

// One model reply, written in each provider's stream format.
struct Reply {
  std::vector<std::string> tokens;
  std::string tool;  // a call of this tool with {"path":"a.txt"}, the arguments in two pieces
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  bool cut_at_limit = false;    // the provider stopped at the output token limit
  int stall_after_tokens = -1;  // >= 0: go silent after that many tokens
};

std::string SSE(const Json& data, std::string_view event = "") {
  std::string head = event.empty() ? "" : fmt::format("event: {}\n", event);
  return fmt::format("{}data: {}\n\n", head, data.dump());
}

Json OpenAIAnswer(const Reply& r) {
  Json a = {{"script", "openai_text"},
            {"tokens", r.tokens},
            {"usage", {{"prompt_tokens", r.input_tokens}, {"completion_tokens", r.output_tokens}}}};
  if (!r.tool.empty()) {
    a["tool_calls"] = Json::array(
        {{{"id", "call_1"}, {"name", r.tool}, {"arguments", {"{\"path\":", "\"a.txt\"}"}}}});
  }
  if (r.cut_at_limit) a["finish_reason"] = "length";
  // The role chunk comes before the first token.
  if (r.stall_after_tokens >= 0) a["stall_after"] = 1 + r.stall_after_tokens;
  return a;
}

Json AnthropicAnswer(const Reply& r) {
  std::vector<std::string> frames;
  frames.push_back(SSE({{"type", "message_start"},
                        {"message",
                         {{"id", "msg_1"},
                          {"type", "message"},
                          {"role", "assistant"},
                          {"model", "claude-x"},
                          {"content", Json::array()},
                          {"stop_reason", nullptr},
                          {"usage", {{"input_tokens", r.input_tokens}, {"output_tokens", 1}}}}}},
                       "message_start"));
  frames.push_back(SSE({{"type", "content_block_start"},
                        {"index", 0},
                        {"content_block", {{"type", "text"}, {"text", ""}}}},
                       "content_block_start"));
  for (const std::string& t : r.tokens) {
    frames.push_back(SSE({{"type", "content_block_delta"},
                          {"index", 0},
                          {"delta", {{"type", "text_delta"}, {"text", t}}}},
                         "content_block_delta"));
  }
  frames.push_back(SSE({{"type", "content_block_stop"}, {"index", 0}}, "content_block_stop"));
  if (!r.tool.empty()) {
    frames.push_back(SSE(
        {{"type", "content_block_start"},
         {"index", 1},
         {"content_block",
          {{"type", "tool_use"}, {"id", "toolu_1"}, {"name", r.tool}, {"input", Json::object()}}}},
        "content_block_start"));
    for (std::string piece : {"{\"path\":", "\"a.txt\"}"}) {
      frames.push_back(SSE({{"type", "content_block_delta"},
                            {"index", 1},
                            {"delta", {{"type", "input_json_delta"}, {"partial_json", piece}}}},
                           "content_block_delta"));
    }
    frames.push_back(SSE({{"type", "content_block_stop"}, {"index", 1}}, "content_block_stop"));
  }
  std::string stop = r.cut_at_limit ? "max_tokens" : !r.tool.empty() ? "tool_use" : "end_turn";
  frames.push_back(SSE({{"type", "message_delta"},
                        {"delta", {{"stop_reason", stop}, {"stop_sequence", nullptr}}},
                        {"usage", {{"output_tokens", r.output_tokens}}}},
                       "message_delta"));
  frames.push_back(SSE({{"type", "message_stop"}}, "message_stop"));
  Json a = {
      {"status", 200}, {"headers", {{"Content-Type", "text/event-stream"}}}, {"frames", frames}};
  // message_start and the text block's start come before the first token.
  if (r.stall_after_tokens >= 0) a["stall_after"] = 2 + r.stall_after_tokens;
  return a;
}

Json GeminiAnswer(const Reply& r) {
  std::vector<std::string> frames;
  for (const std::string& t : r.tokens) {
    frames.push_back(
        SSE({{"candidates",
              {{{"content", {{"role", "model"}, {"parts", {{{"text", t}}}}}}, {"index", 0}}}}}));
  }
  std::string finish = r.cut_at_limit ? "MAX_TOKENS" : "STOP";
  Json parts = Json::array();
  if (!r.tool.empty()) {
    parts.push_back({{"functionCall", {{"name", r.tool}, {"args", {{"path", "a.txt"}}}}}});
  }
  Json last = {{"candidates",
                {{{"content", {{"role", "model"}, {"parts", parts}}},
                  {"finishReason", finish},
                  {"index", 0}}}},
               {"usageMetadata",
                {{"promptTokenCount", r.input_tokens},
                 {"candidatesTokenCount", r.output_tokens},
                 {"totalTokenCount", r.input_tokens + r.output_tokens}}}};
  frames.push_back(SSE(last));
  Json a = {
      {"status", 200}, {"headers", {{"Content-Type", "text/event-stream"}}}, {"frames", frames}};
  if (r.stall_after_tokens >= 0) a["stall_after"] = r.stall_after_tokens;
  return a;
}

struct Protocol {
  std::string provider;  // the table row NewAdapter picks
  Json (*answer)(const Reply&);
  Json unauthorized_body;
  // Gemini sends its request and checks the status before Stream returns, so
  // a refused request is a call that could not start.
  bool status_checked_at_start;
};

void PrintTo(const Protocol& p, std::ostream* os) { *os << p.provider; }

std::vector<Protocol> Protocols() {
  return {
      {"openai",
       OpenAIAnswer,
       {{"error", {{"message", "Incorrect API key provided"}, {"type", "invalid_request_error"}}}}},
      {"anthropic",
       AnthropicAnswer,
       {{"type", "error"},
        {"error", {{"type", "authentication_error"}, {"message", "invalid x-api-key"}}}}},
      {"google",
       GeminiAnswer,
       {{"error",
         {{"code", 401}, {"message", "API key not valid"}, {"status", "UNAUTHENTICATED"}}}},
       true},
  };
}

// read_file answers kResult; any other tool is unknown to this runner.
class FileTools : public ToolExecutor {
 public:
  std::vector<llm::Tool> Tools() override {
    return {
        {.name = "read_file",
         .description = "Read a file",
         .input_schema = {
             R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"]})"}}};
  }
  base::Result<std::string> Execute(const base::Context&, std::string_view name,
                                    std::string_view input) override {
    inputs.push_back(std::string(input));
    if (name != "read_file") return base::Fail(base::Errorf("unknown tool: {}", name));
    return std::string(kResult);
  }
  std::vector<std::string> inputs;
};

std::string Wire(const Record& r) {
  return fmt::format("{} {}", runnerproto::MessageTypeName(r),
                     base::DumpJSONNoHTMLEscape(runnerproto::MessageParams(r)));
}

class DirectTurnLoopOverHTTP : public ::testing::TestWithParam<Protocol> {
 protected:
  void SetUp() override {
    auto fake = llm::testing::ResetSharedModelAPIsFake();
    ASSERT_TRUE(fake) << fake.error().message();
    fake_ = *fake;
    auto a = llm::NewAdapter(
        {.provider = GetParam().provider, .api_key = "test-key", .base_url = fake_->BaseURL()});
    ASSERT_TRUE(a.has_value()) << a.error().message();
    adapter_ = std::move(*a);
  }

  void Script(const Reply& r) { ASSERT_TRUE(fake_->Script(GetParam().answer(r))); }

  base::Status Run(const base::Context& ctx, const EmitFunc& emit) {
    runnerproto::DispatchTurn turn{
        .turn_id = std::string(kTurnID),
        .provider = GetParam().provider,
        .model = "model-x",
        .messages = std::vector<llm::Message>{{.role = "user", .content = "read a.txt"}},
        .provider_family = "llm"};
    return ExecuteTurnWithTools(ctx, *adapter_, &tools_, emit, turn);
  }

  llm::testing::ModelAPIsFake* fake_ = nullptr;  // shared by every test of the program
  std::unique_ptr<llm::Adapter> adapter_;
  FileTools tools_;
};

TEST_P(DirectTurnLoopOverHTTP, AToolRoundThenAnAnswerCompletesWithTheSummedCounts) {
  Script({.tokens = {"Let me look."}, .tool = "read_file", .input_tokens = 10, .output_tokens = 5});
  Script({.tokens = {"Hel", "lo"}, .input_tokens = 20, .output_tokens = 3});
  std::vector<Record> records;
  ASSERT_TRUE(Run(base::Context::Background(), [&](Record r) { records.push_back(std::move(r)); }));

  ASSERT_EQ(records.size(), 6u);
  std::vector<runnerproto::TurnEvent> events;
  for (size_t i = 0; i + 1 < records.size(); ++i) {
    ASSERT_TRUE(std::holds_alternative<runnerproto::TurnEvent>(records[i])) << Wire(records[i]);
    events.push_back(std::get<runnerproto::TurnEvent>(records[i]));
    EXPECT_EQ(events.back().seq, static_cast<int64_t>(i + 1));
    EXPECT_EQ(events.back().turn_id, kTurnID);
  }
  EXPECT_EQ(events[0].type, "token");
  EXPECT_EQ(events[0].token, "Let me look.");
  EXPECT_EQ(events[1].type, "tool_call");
  EXPECT_EQ(events[1].tool_name, "read_file");
  EXPECT_FALSE(events[1].tool_call_id.empty());
  auto input = base::ParseJSON(events[1].tool_input.text);
  ASSERT_TRUE(input.has_value()) << events[1].tool_input.text;
  EXPECT_EQ(*input, Json({{"path", "a.txt"}}));
  EXPECT_EQ(events[2].type, "tool_result");
  EXPECT_EQ(events[2].tool_call_id, events[1].tool_call_id);
  EXPECT_EQ(events[2].tool_result, kResult);
  EXPECT_EQ(events[3].token, "Hel");
  EXPECT_EQ(events[4].token, "lo");
  EXPECT_EQ(Wire(records[5]), Wire(runnerproto::TurnLifecycle{.turn_id = std::string(kTurnID),
                                                              .status = "completed",
                                                              .input_tokens = 30,
                                                              .output_tokens = 8}));

  // The tool ran with the arguments as the model assembled them, and the
  // model's second request carried the call and its result.
  ASSERT_EQ(tools_.inputs.size(), 1u);
  EXPECT_EQ(base::ParseJSON(tools_.inputs[0]).value_or(Json()), Json({{"path", "a.txt"}}));
  Json requests = fake_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  std::string second = requests[1]["body"].get<std::string>();
  EXPECT_THAT(second, HasSubstr(std::string(kResult)));
  EXPECT_THAT(second, HasSubstr("read_file"));
  EXPECT_THAT(second, HasSubstr("Let me look."));
}

TEST_P(DirectTurnLoopOverHTTP, AToolTheRunnerLacksGoesBackAsTheToolResultsError) {
  Script({.tool = "write_file", .input_tokens = 10, .output_tokens = 5});
  Script({.tokens = {"I cannot write files."}, .input_tokens = 20, .output_tokens = 6});
  std::vector<Record> records;
  ASSERT_TRUE(Run(base::Context::Background(), [&](Record r) { records.push_back(std::move(r)); }));

  ASSERT_EQ(records.size(), 4u);
  const auto& result = std::get<runnerproto::TurnEvent>(records[1]);
  EXPECT_EQ(result.type, "tool_result");
  EXPECT_EQ(result.tool_result, "");
  EXPECT_EQ(result.tool_error, "unknown tool: write_file");
  EXPECT_EQ(std::get<runnerproto::TurnEvent>(records[2]).token, "I cannot write files.");
  EXPECT_EQ(std::get<runnerproto::TurnLifecycle>(records[3]).status, "completed");
  Json requests = fake_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_THAT(requests[1]["body"].get<std::string>(), HasSubstr("unknown tool: write_file"));
}

TEST_P(DirectTurnLoopOverHTTP, AReplyCutAtTheTokenLimitFailsAfterItsText) {
  Script({.tokens = {"Once upon"},
          .tool = "read_file",
          .input_tokens = 10,
          .output_tokens = 4096,
          .cut_at_limit = true});
  std::vector<Record> records;
  ASSERT_TRUE(Run(base::Context::Background(), [&](Record r) { records.push_back(std::move(r)); }));

  ASSERT_EQ(records.size(), 2u) << (records.empty() ? "" : Wire(records.back()));
  EXPECT_EQ(std::get<runnerproto::TurnEvent>(records[0]).token, "Once upon");
  const auto& lc = std::get<runnerproto::TurnLifecycle>(records[1]);
  EXPECT_EQ(lc.status, "failed");
  EXPECT_THAT(lc.error, HasSubstr("response stopped at the output token limit"));
  // The call the limit cut off was never run.
  EXPECT_TRUE(tools_.inputs.empty());
}

TEST_P(DirectTurnLoopOverHTTP, UnauthorizedFailsWithTheProviderErrorText) {
  ASSERT_TRUE(fake_->Script({{"status", 401},
                             {"headers", {{"Content-Type", "application/json"}}},
                             {"body", GetParam().unauthorized_body.dump()}}));
  std::vector<Record> records;
  base::Status st =
      Run(base::Context::Background(), [&](Record r) { records.push_back(std::move(r)); });

  ASSERT_EQ(records.size(), 1u);
  const auto& lc = std::get<runnerproto::TurnLifecycle>(records[0]);
  EXPECT_EQ(lc.status, "failed");
  EXPECT_THAT(lc.error, StartsWith(GetParam().provider + ": "));
  EXPECT_THAT(lc.error, EndsWith("(status=401, retryable=false)"));
  if (GetParam().status_checked_at_start) {
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "runner: stream: " + lc.error);
  } else {
    EXPECT_TRUE(st.has_value()) << st.error().message();
  }
}

TEST_P(DirectTurnLoopOverHTTP, CancelDuringASilentStreamEndsCancelled) {
  Script({.tokens = {"Hel", "never"}, .stall_after_tokens = 1});
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::latch first_token(1);
  std::jthread canceller([&first_token, cancel = cancel] {
    first_token.wait();
    cancel();
  });
  std::vector<Record> records;
  EXPECT_TRUE(Run(ctx, [&](Record r) {
    records.push_back(std::move(r));
    if (records.size() == 1) first_token.count_down();
  }));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(std::get<runnerproto::TurnEvent>(records[0]).token, "Hel");
  EXPECT_EQ(Wire(records[1]), Wire(runnerproto::TurnLifecycle{.turn_id = std::string(kTurnID),
                                                              .status = "cancelled"}));
}

INSTANTIATE_TEST_SUITE_P(Formats, DirectTurnLoopOverHTTP, ::testing::ValuesIn(Protocols()),
                         [](const ::testing::TestParamInfo<Protocol>& info) {
                           return info.param.provider;
                         });

}  // namespace
}  // namespace velmora::runner
