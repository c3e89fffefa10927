/*
 * Checks how AnthropicAdapter turns a conversation into a request and a reply stream into events.
 * One group of tests calls the static converters and error classifiers directly and compares JSON
 * trees or ProviderError fields, with no network involved. The fixture tests work against a
 * loopback fake: a reply is scripted, a stream is opened and drained with Collect, and then the
 * event sequence, the recorded requests or the log records are checked. One fake serves the whole
 * suite through a static pointer, so it is reset before each test, and a reply has to be scripted
 * before the stream's first Next sends the request.
 */
#include "providers/llm/anthropic_adapter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "providers/llm/adapter_test_support.h"
#include "providers/llm/testing.h"

namespace velmora::llm {
namespace {

using ::testing::ElementsAre;
using testing_support::Collect;
using testing_support::Collected;

// Throws on malformed text, so a typo in an expected literal fails the test instead of comparing
// against an empty value.
nlohmann::json P(std::string_view text) { return nlohmann::json::parse(text); }
// Re-parses the adapter's ordered_json into plain json, whose object members are kept sorted.
// Comparisons therefore ignore member order, while the order of array elements (messages, content
// blocks, tools) still counts.
nlohmann::json J(const AnthropicAdapter::Json& v) {
  return nlohmann::json::parse(base::DumpJSON(v));
}

// 8 + 6 = 14 bytes, which is two past a multiple of three, so the expected base64 text has 20
// characters and ends in a single '='.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";

// One request that passes through every part of the body at once. The two system messages lie
// apart in the input, yet are joined into one "system" block and leave no gap in "messages". The
// PDF leaves no trace, and the image block comes before the text of its message.
TEST(ModelAdaptersAnthropic, GoldenRequest) {
  std::vector<Message> messages = {
      {.role = "system", .content = "You are terse."},
      {.role = "user", .content = "Read a.txt"},
      {.role = "assistant",
       .content = "Reading.",
       .tool_calls = {{.id = "toolu_1",
                       .name = "read_file",
                       .arguments = {R"({"path":"a.txt"})"}}}},
      {.role = "tool", .tool_result = ToolResultData{.tool_call_id = "toolu_1", .result = "hello"}},
      {.role = "system", .content = "Answer in English."},
      {.role = "user",
       .content = "Now this",
       .attachments = {{.name = "a.png", .mime_type = " Image/PNG ", .data = kPNG},
                       {.name = "b.pdf", .mime_type = "application/pdf", .data = "%PDF"}}},
  };
  // The three tools differ in how complete their schemas are: one with members beyond type,
  // properties and required, one with neither properties nor a description, and one whose schema
  // is an array rather than an object.
  StreamOptions opts{
      .model = "claude-sonnet-4-20250514",
      .tools = {
          {.name = "read_file",
           .description = "Read a file",
           .input_schema =
               {R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"],"additionalProperties":false,"$schema":"x"})"}},
          {.name = "now", .input_schema = {R"({"type":"object"})"}},
          {.name = "broken", .description = "d", .input_schema = {"[1]"}}}};

  auto body = J(AnthropicAdapter::buildRequest(messages, opts));
  // The cache mark sits on the text block of the first two conversation messages, not on the
  // tool_use block beside it, and once more on the system block. The media type goes out exactly
  // as given, although " Image/PNG " is recognised as an image regardless of its case and spaces.
  // Of a schema only type, properties and required survive; a missing "required" becomes null, and
  // a schema that is not an object becomes an empty object schema.
  auto want = P(R"({
    "model": "claude-sonnet-4-20250514",
    "max_tokens": 4096,
    "messages": [
      {"role": "user", "content": [
        {"type": "text", "text": "Read a.txt", "cache_control": {"type": "ephemeral"}}]},
      {"role": "assistant", "content": [
        {"type": "text", "text": "Reading.", "cache_control": {"type": "ephemeral"}},
        {"type": "tool_use", "id": "toolu_1", "name": "read_file", "input": {"path": "a.txt"}}]},
      {"role": "user", "content": [
        {"type": "tool_result", "tool_use_id": "toolu_1",
         "content": [{"type": "text", "text": "hello"}], "is_error": false}]},
      {"role": "user", "content": [
        {"type": "image", "source": {"type": "base64", "media_type": " Image/PNG ",
                                     "data": "iVBORw0KGgpwaXhlbHM="}},
        {"type": "text", "text": "Now this"}]}
    ],
    "system": [{"type": "text", "text": "You are terse.\n\nAnswer in English.",
                "cache_control": {"type": "ephemeral"}}],
    "tools": [
      {"name": "read_file", "description": "Read a file",
       "input_schema": {"type": "object", "properties": {"path": {"type": "string"}},
                        "required": ["path"]}},
      {"name": "now", "description": "", "input_schema": {"type": "object", "required": null}},
      {"name": "broken", "description": "d", "input_schema": {"type": "object", "required": null}}
    ]
  })");
  // Compares the whole body, so an extra member fails as surely as a missing one.
  EXPECT_EQ(body, want) << body.dump(2);
}

// Covers messages that convert to nothing, to less than they hold, or without a cache mark. The
// marks go by position in the conversation, not by what is emitted: an empty assistant message
// takes position 1 and produces no output, so "a" at position 2 is marked and "b" at position 3 is
// not.
TEST(ModelAdaptersAnthropic, ConversionEdges) {
  struct Case {
    std::string name;
    std::vector<Message> messages;
    std::string want_messages;  // JSON
  };
  // A position can also be used up without a visible mark: tool results, tool calls and images
  // carry none in these cases, and the mark is not passed on to a later message. An image with no
  // data counts as no image, so its message falls back to the lone empty text.
  std::vector<Case> cases = {
      {"an empty assistant message counts toward the cache marks",
       {{.role = "assistant"}, {.role = "user", .content = "a"}, {.role = "user", .content = "b"}},
       R"([{"role":"user","content":[{"type":"text","text":"a","cache_control":{"type":"ephemeral"}}]},
           {"role":"user","content":[{"type":"text","text":"b"}]}])"},
      {"system and unknown roles do not count",
       {{.role = "system", .content = "s"},
        {.role = "narrator", .content = "x"},
        {.role = "user", .content = "a"},
        {.role = "user", .content = "b"},
        {.role = "user", .content = "c"}},
       R"([{"role":"user","content":[{"type":"text","text":"a","cache_control":{"type":"ephemeral"}}]},
           {"role":"user","content":[{"type":"text","text":"b","cache_control":{"type":"ephemeral"}}]},
           {"role":"user","content":[{"type":"text","text":"c"}]}])"},
      {"a failed tool shows its error; consecutive results stay separate messages",
       {{.role = "tool",
         .tool_result = ToolResultData{.tool_call_id = "t1", .result = "ok", .error = "boom"}},
        {.role = "tool", .tool_result = ToolResultData{.tool_call_id = "t2", .result = "fine"}},
        {.role = "tool"}},
       R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"boom"}],"is_error":true}]},
           {"role":"user","content":[{"type":"tool_result","tool_use_id":"t2","content":[{"type":"text","text":"fine"}],"is_error":false}]}])"},
      {"a tool that printed nothing has no content block",
       {{.role = "tool", .tool_result = ToolResultData{.tool_call_id = "t1"}}},
       R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","is_error":false}]}])"},
      {"an empty user text is kept alone, dropped beside an image",
       {{.role = "user"},
        {.role = "user", .attachments = {{.name = "a.png", .mime_type = "image/png", .data = "x"}}},
        {.role = "user", .attachments = {{.name = "e.png", .mime_type = "image/png"}}}},
       R"([{"role":"user","content":[{"type":"text","text":"","cache_control":{"type":"ephemeral"}}]},
           {"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":"eA=="}}]},
           {"role":"user","content":[{"type":"text","text":""}]}])"},
      {"tool inputs that are not an object go back as {}",
       {{.role = "assistant",
         .tool_calls = {{.id = "a", .name = "n"},
                        {.id = "b", .name = "n", .arguments = {"[1,2]"}},
                        {.id = "c", .name = "n", .arguments = {R"({"k":[1]})"}}}}},
       R"([{"role":"assistant","content":[
            {"type":"tool_use","id":"a","name":"n","input":{}},
            {"type":"tool_use","id":"b","name":"n","input":{}},
            {"type":"tool_use","id":"c","name":"n","input":{"k":[1]}}]}])"},
  };
  for (const auto& c : cases) {
    // Required by the signature; the joined system text itself is checked through the "system"
    // member in GoldenRequest.
    std::string system;
    EXPECT_EQ(J(AnthropicAdapter::convertMessages(c.messages, system)), P(c.want_messages))
        << c.name;
  }
}

// The output budget falls back to 4096 when it is unset or negative, while any positive value
// tried here, even 1, goes out unchanged. The temperature appears only when the options carry one.
TEST(ModelAdaptersAnthropic, RequestOptions) {
  std::vector<Message> msgs = {{.role = "user", .content = "hi"}};
  struct Case {
    StreamOptions opts;
    std::string want;  // the members besides model and messages
  };
  std::vector<Case> cases = {
      {{.model = "m"}, R"({"max_tokens":4096})"},
      {{.model = "m", .max_tokens = -3}, R"({"max_tokens":4096})"},
      {{.model = "m", .max_tokens = 8192}, R"({"max_tokens":8192})"},
      {{.model = "m", .max_tokens = 1, .temperature = 0.25},
       R"({"max_tokens":1,"temperature":0.25})"},
  };
  for (const auto& c : cases) {
    auto body = J(AnthropicAdapter::buildRequest(msgs, c.opts));
    // With model and messages removed, the comparison covers all that is left, so it also proves
    // that "system", "tools" and "stream" are absent when there is nothing to put in them.
    body.erase("model");
    body.erase("messages");
    EXPECT_EQ(body, P(c.want)) << c.want;
  }
}

// Classification rests on the error's text alone, so the order of the checks matters: a text
// holding both "unauthorized" and 429 must come out as authentication, which is not retryable.
TEST(ModelAdaptersAnthropic, NormalizeError) {
  struct Case {
    std::string text;
    std::string category;
    int status;
    bool retryable;
  };
  // The status is that of the matched class, not always the number in the text: 502 and 503 both
  // report 500, while 504 and 529 keep their own. "Gateway Timeout" yields 504 without any digits,
  // and a text that matches nothing gets status 0 and is not retried.
  std::vector<Case> cases = {
      {"401 Unauthorized: {\"error\":{\"type\":\"authentication_error\"}}", "authentication", 401,
       false},
      {"Invalid API Key", "authentication", 401, false},
      {"unauthorized and 429 at once", "authentication", 401, false},
      {"429 Too Many Requests: {}", "rate_limit", 429, true},
      {"Rate limit reached", "rate_limit", 429, true},
      {"prompt is too long: 210000 tokens", "context_length", 400, false},
      {"too many images", "context_length", 400, false},
      {"exceeds the context length", "context_length", 400, false},
      {"529 : {\"error\":{\"type\":\"overloaded_error\",\"message\":\"Overloaded\"}}",
       "server_error", 529, true},
      {"504 Gateway Timeout: upstream", "server_error", 504, true},
      {"Gateway Timeout", "server_error", 504, true},
      {"500 Internal Server Error: {}", "server_error", 500, true},
      {"502 Bad Gateway", "server_error", 500, true},
      {"503 Service Unavailable", "server_error", 500, true},
      {"Server Error", "server_error", 500, true},
      {"internal error", "server_error", 500, true},
      {"invalid model name", "invalid_request", 400, false},
      {"Bad Request", "invalid_request", 400, false},
      {"status 400", "invalid_request", 400, false},
      {"something else", "unknown", 0, false},
      // The client's address is not what is classified: a port holding 500
      // or 429 says nothing about the failure.
      {R"(Post "http://127.0.0.1:45001/v1/messages": Connection refused)", "unknown", 0, false},
      {R"(Post "http://127.0.0.1:42900/v1/messages": idle read timeout after 30s)", "unknown", 0,
       false},
  };
  for (const auto& c : cases) {
    auto err = base::Error::New(c.text);
    ProviderError pe = AnthropicAdapter::normalizeError(err);
    EXPECT_EQ(pe.category, c.category) << c.text;
    EXPECT_EQ(pe.status_code, c.status) << c.text;
    EXPECT_EQ(pe.retryable, c.retryable) << c.text;
    // Lower-casing serves the matching only; the message keeps its original spelling.
    EXPECT_EQ(pe.message, c.text);
    EXPECT_EQ(pe.provider, "anthropic");
    // Must stop the test on failure, since the next check dereferences the optional.
    ASSERT_TRUE(pe.raw.has_value());
    // The original error stays attached as the same error, so callers can still test for its cause
    // after normalisation.
    EXPECT_TRUE(pe.raw->SameAs(err));
    EXPECT_FALSE(pe.retry_after.has_value());
  }
  // The printed form puts the provider in front and the status and retry flag behind the untouched
  // message.
  EXPECT_EQ(AnthropicAdapter::normalizeError(base::Error::New("401 Unauthorized: bad key")).Text(),
            "anthropic: 401 Unauthorized: bad key (status=401, retryable=false)");
}

// An error event has no HTTP status, so category and status must follow from its type and message:
// "overloaded_error" alone gives 529. The message can outweigh the type, as "prompt is too long"
// turns an invalid_request_error into context_length.
TEST(ModelAdaptersAnthropic, StreamErrorEvents) {
  struct Case {
    std::string data;
    std::string category;
    int status;
    bool retryable;
    std::string message;
  };
  // The last two rows have no type or message to show, one for want of an "error" object and one
  // because the data is not JSON. Both still produce a usable error with the bare text "stream
  // error".
  std::vector<Case> cases = {
      {R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
       "server_error", 529, true, "stream error: overloaded_error: Overloaded"},
      {R"({"type":"error","error":{"type":"rate_limit_error","message":"slow down"}})",
       "rate_limit", 429, true, "stream error: rate_limit_error: slow down"},
      {R"({"type":"error","error":{"type":"api_error","message":"oops"}})", "server_error", 500,
       true, "stream error: api_error: oops"},
      {R"({"type":"error","error":{"type":"invalid_request_error","message":"prompt is too long"}})",
       "context_length", 400, false, "stream error: invalid_request_error: prompt is too long"},
      {R"({"type":"error"})", "unknown", 0, false, "stream error"},
      {"not json", "unknown", 0, false, "stream error"},
  };
  for (const auto& c : cases) {
    ProviderError pe = AnthropicAdapter::streamError(c.data);
    EXPECT_EQ(pe.category, c.category) << c.data;
    EXPECT_EQ(pe.status_code, c.status) << c.data;
    EXPECT_EQ(pe.retryable, c.retryable) << c.data;
    EXPECT_EQ(pe.message, c.message) << c.data;
  }
}

TEST(ModelAdaptersAnthropic, MissingKey) {
  auto a = NewAnthropicAdapter("");
  // Stops here if an adapter was built, because a successful result has no error to read below.
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "anthropic: API key is required (status=400, retryable=false)");
}

// ---- Streams against the loopback fake ---------------------------------------

class ModelAdaptersAnthropicStream : public ::testing::Test {
 protected:
  // Starts the fake once for all tests of the fixture. If that fails, the assertion returns from
  // this function only and fake_ stays null, which SetUp checks for.
  static void SetUpTestSuite() {
    auto f = testing::ModelAPIsFake::Start();
    ASSERT_TRUE(f) << f.error().message();
    // Ownership passes to the raw static pointer; TearDownTestSuite is where it is deleted.
    fake_ = f->release();
  }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(fake_, nullptr);
    // Tests count the recorded requests and index the first one, so nothing may carry over from
    // the test before.
    ASSERT_TRUE(fake_->Reset());
    // The base URL ends in a slash here, while TextWithUsageAndTheRequestOnTheWire passes it
    // without one; both forms have to reach the scripted reply.
    auto a = NewAnthropicAdapter("sk-test", {WithAnthropicBaseURL(fake_->BaseURL() + "/"),
                                             WithAnthropicLogger(logs_.Logger())});
    ASSERT_TRUE(a) << a.error().message();
    adapter_ = std::move(*a);
  }

  // Scripts one answer, opens a stream and drains it to the end. When it returns, the request has
  // been sent and can be read from the fake, so a test may ignore the result and look at the
  // request alone.
  Collected Run(const nlohmann::json& answer,
                StreamOptions opts = {.model = "claude-sonnet-4-20250514"},
                std::vector<Message> msgs = {{.role = "user", .content = "hi"}}) {
    // EXPECT rather than ASSERT, because an ASSERT macro can only be used in a function returning
    // void. That is why the failed stream needs its own early return below before it is
    // dereferenced.
    EXPECT_TRUE(fake_->Script(answer));
    auto stream = adapter_->Stream(base::Context::Background(), msgs, opts);
    EXPECT_TRUE(stream) << stream.error().message();
    if (!stream) return {};
    return Collect(**stream);
  }

  static inline testing::ModelAPIsFake* fake_ = nullptr;
  testing_support::RecordingLog logs_;
  std::unique_ptr<AnthropicAdapter> adapter_;
};

TEST_F(ModelAdaptersAnthropicStream, TextWithUsageAndTheRequestOnTheWire) {
  // A recorder of its own, so the exact log checks at the end see only this adapter's records. The
  // new adapter replaces adapter_ because Run uses that member.
  testing_support::RecordingLog logs;
  auto a = NewAnthropicAdapter(
      "sk-test", {WithAnthropicBaseURL(fake_->BaseURL()), WithAnthropicLogger(logs.Logger())});
  ASSERT_TRUE(a);
  adapter_ = std::move(*a);
  // The ping and the thinking block must not surface in the result: one thinking piece and three
  // text pieces go in, three tokens come out, and the content is "Hello" without "hmm".
  auto got = Run({{"script", "anthropic_message"},
                  {"id", "msg_01"},
                  {"ping", true},
                  {"input_tokens", 12},
                  {"output_tokens", 7},
                  {"blocks", {{{"thinking", {"hmm"}}}, {{"text", {"Hel", "lo", ""}}}}}});
  EXPECT_EQ(got.Kinds(), "token,token,token,complete");
  EXPECT_TRUE(got.ended);
  auto done = got.Complete();
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, (CompleteData{.message_id = "msg_01",
                                 .content = "Hello",
                                 .input_tokens = 12,
                                 .output_tokens = 7,
                                 .usage = Usage{.prompt_tokens = 12, .completion_tokens = 7}}));

  auto reqs = fake_->Requests();
  // Guards the indexing of reqs[0] and shows that the whole reply came from a single request.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["path"], "/v1/messages");
  EXPECT_EQ(reqs[0]["headers"]["x-api-key"], "sk-test");
  EXPECT_EQ(reqs[0]["headers"]["anthropic-version"], "2023-06-01");
  EXPECT_EQ(reqs[0]["headers"]["content-type"], "application/json");
  // The key travels in x-api-key only.
  EXPECT_FALSE(reqs[0]["headers"].contains("authorization"));
  // The fake records the body as a string, so it needs a parse of its own.
  auto body = P(reqs[0]["body"].get<std::string>());
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["max_tokens"], 4096);
  EXPECT_FALSE(body.contains("temperature"));  // Claude: the service's default

  // The outer ElementsAre allows exactly one record of this name, the inner one fixes its
  // attributes and their order.
  EXPECT_THAT(logs.Named("stream starting"),
              ElementsAre(ElementsAre("provider=anthropic", "model=claude-sonnet-4-20250514",
                                      "message_count=1", "has_tools=false")));
  EXPECT_THAT(logs.Named("stream complete"),
              ElementsAre(ElementsAre("provider=anthropic", "model=claude-sonnet-4-20250514",
                                      "input_tokens=12", "output_tokens=7")));
}

// No temperature is set in the options, yet one is sent for this model, unlike the Claude request
// above, which has none.
TEST_F(ModelAdaptersAnthropicStream, DefaultTemperatureOfTheModelFamily) {
  Run({{"script", "anthropic_message"}, {"blocks", {{{"text", {"x"}}}}}},
      {.model = "qwen3-coder", .max_tokens = 8192});
  auto reqs = fake_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  auto body = P(reqs[0]["body"].get<std::string>());
  // Exact equality works because the value is read back from JSON as a double. Narrowing it to
  // float on the way would break this check.
  EXPECT_EQ(body["temperature"], 0.55);
  EXPECT_EQ(body["max_tokens"], 8192);
}

TEST_F(ModelAdaptersAnthropicStream, ToolCallsAssembledFromPieces) {
  // Text of block 0 streams around the input pieces of block 1; a piece for
  // a block that never started is ignored; a call without input pieces has
  // an empty input; calls come whole, in block order, before the end.
  nlohmann::json events = nlohmann::json::array({
      {{"type", "message_start"}, {"message", {{"id", "m"}, {"usage", {{"input_tokens", 3}}}}}},
      {{"type", "content_block_start"},
       {"index", 0},
       {"content_block", {{"type", "text"}, {"text", ""}}}},
      {{"type", "content_block_start"},
       {"index", 1},
       {"content_block",
        {{"type", "tool_use"},
         {"id", "toolu_A"},
         {"name", "read_file"},
         {"input", nlohmann::json::object()}}}},
      {{"type", "content_block_delta"},
       {"index", 1},
       {"delta", {{"type", "input_json_delta"}, {"partial_json", "{\"pa"}}}},
      {{"type", "content_block_delta"},
       {"index", 0},
       {"delta", {{"type", "text_delta"}, {"text", "A"}}}},
      {{"type", "content_block_delta"},
       {"index", 7},
       {"delta", {{"type", "input_json_delta"}, {"partial_json", "zzz"}}}},
      {{"type", "content_block_delta"},
       {"index", 1},
       {"delta", {{"type", "input_json_delta"}, {"partial_json", "th\":\"a.txt\"}"}}}},
      {{"type", "content_block_delta"},
       {"index", 0},
       {"delta", {{"type", "text_delta"}, {"text", "B"}}}},
      {{"type", "content_block_stop"}, {"index", 0}},
      {{"type", "content_block_stop"}, {"index", 1}},
      {{"type", "content_block_start"},
       {"index", 2},
       {"content_block",
        {{"type", "tool_use"},
         {"id", "toolu_B"},
         {"name", "now"},
         {"input", nlohmann::json::object()}}}},
      {{"type", "content_block_stop"}, {"index", 2}},
      {{"type", "message_delta"},
       {"delta", {{"stop_reason", "tool_use"}}},
       {"usage", {{"output_tokens", 9}}}},
      {{"type", "message_delta"},
       {"delta", nlohmann::json::object()},
       {"usage", {{"output_tokens", 0}}}},
      {{"type", "message_stop"}},
  });
  auto got = Run({{"script", "anthropic_events"}, {"events", events}});
  EXPECT_EQ(got.Kinds(), "token,token,tool_call,tool_call,complete");
  // Inputs are compared as raw text: the pieces {"pa and th":"a.txt"} are joined unchanged. The
  // call without pieces yields an empty string, not the {} its start event carried;
  // ConversionEdges shows that a call without arguments goes back to the service as {}.
  EXPECT_EQ(got.ToolCalls(),
            (std::vector<ToolCallData>{
                {.id = "toolu_A", .name = "read_file", .input = R"({"path":"a.txt"})"},
                {.id = "toolu_B", .name = "now", .input = ""}}));
  auto done = got.Complete();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->content, "AB");
  // The input count comes from message_start, the output count from message_delta.
  EXPECT_EQ(done->input_tokens, 3);
  EXPECT_EQ(done->output_tokens, 9);  // a later 0 keeps the earlier count
}

// However a reply breaks off, the text received so far has come as tokens, exactly one error
// follows, and no complete event appears.
TEST_F(ModelAdaptersAnthropicStream, EndingsThatAreNotACompletion) {
  struct Case {
    std::string name;
    nlohmann::json answer;
    std::string kinds;
    std::string text;
    std::string category;
    std::string message;
  };
  // The token limit has the category "execution", apart from the service's own failures. In the
  // error-event row the tool input {} is already whole, yet the call must not appear. The last row
  // sends a raw frame, and the error names the event taken from its "event:" line, as the data
  // cannot be parsed.
  std::vector<Case> cases = {
      {"stopped at the token limit inside a tool call",
       {{"script", "anthropic_message"},
        {"stop_reason", "max_tokens"},
        {"blocks",
         {{{"text", {"Long ", "answer"}}},
          {{"tool_use",
            {{"id", "t"}, {"name", "write_file"}, {"input", {"{\"content\": \"abc"}}}}}}}},
       "token,token,error",
       "Long answer",
       "execution",
       "response stopped at the output token limit"},
      {"stopped at the token limit in text",
       {{"script", "anthropic_message"},
        {"stop_reason", "max_tokens"},
        {"blocks", {{{"text", {"cut"}}}}}},
       "token,error",
       "cut",
       "execution",
       "response stopped at the output token limit"},
      {"an error event inside the stream",
       {{"script", "anthropic_message"},
        {"blocks",
         {{{"text", {"par"}}}, {{"tool_use", {{"id", "t"}, {"name", "n"}, {"input", {"{}"}}}}}}},
        {"error", {{"type", "overloaded_error"}, {"message", "Overloaded"}}}},
       "token,error",
       "par",
       "server_error",
       "stream error: overloaded_error: Overloaded"},
      {"the body ends before message_stop",
       {{"script", "anthropic_message"}, {"no_stop", true}, {"blocks", {{{"text", {"half"}}}}}},
       "token,error",
       "half",
       "unknown",
       "stream ended before the reply was complete"},
      {"an event that is not JSON",
       {{"frames", {"event: message_start\ndata: {not json\n\n"}}},
       "error",
       "",
       "unknown",
       "malformed message_start event in stream"},
  };
  for (const auto& c : cases) {
    auto got = Run(c.answer);
    EXPECT_EQ(got.Kinds(), c.kinds) << c.name;
    EXPECT_EQ(got.Text(), c.text) << c.name;
    // Holds even for a call whose input had fully arrived, so calls have to be held back until the
    // reply is known to have ended well.
    EXPECT_TRUE(got.ToolCalls().empty()) << c.name;
    auto err = got.Error();
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err->category, c.category) << c.name;
    EXPECT_EQ(err->message, c.message) << c.name;
    EXPECT_EQ(err->provider, "anthropic") << c.name;
    EXPECT_TRUE(got.ended) << c.name;
  }
}

// The error text is built from the status line and the body and then classified like any other.
// The 504 row shows why the status must be in it: its body, "upstream timed out", has no number.
// In the 400 row the body decides, giving context_length rather than invalid_request.
TEST_F(ModelAdaptersAnthropicStream, HTTPErrorsArriveAsTheErrorEvent) {
  struct Case {
    int status;
    std::string body;
    std::string category;
    int code;
    bool retryable;
  };
  std::vector<Case> cases = {
      {401,
       R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})",
       "authentication", 401, false},
      {429, R"({"type":"error","error":{"type":"rate_limit_error","message":"slow down"}})",
       "rate_limit", 429, true},
      {500, R"({"type":"error","error":{"type":"api_error","message":"Internal server error"}})",
       "server_error", 500, true},
      {504, "upstream timed out", "server_error", 504, true},
      {529, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
       "server_error", 529, true},
      {400,
       R"({"type":"error","error":{"type":"invalid_request_error","message":"prompt is too long"}})",
       "context_length", 400, false},
  };
  for (const auto& c : cases) {
    auto got = Run({{"status", c.status}, {"body", c.body}});
    EXPECT_EQ(got.Kinds(), "error") << c.status;
    auto err = got.Error();
    ASSERT_TRUE(err) << c.status;
    EXPECT_EQ(err->category, c.category) << c.status;
    EXPECT_EQ(err->status_code, c.code) << c.status;
    EXPECT_EQ(err->retryable, c.retryable) << c.status;
    // The service's body has to stay in the message word for word, since it holds the actual
    // reason.
    EXPECT_NE(err->message.find(c.body), std::string::npos) << err->message;
  }
  auto got = Run({{"status", 401}, {"body", R"({"error":"bad key"})"}});
  ASSERT_TRUE(got.Error());
  EXPECT_EQ(got.Error()->Text(),
            R"(anthropic: 401 Unauthorized: {"error":"bad key"} (status=401, retryable=false))");
}

TEST_F(ModelAdaptersAnthropicStream, NothingIsSentBeforeTheFirstNext) {
  // Scripts and opens the stream by hand, as Run would drain it at once and leave no moment to
  // look at the request count in between.
  ASSERT_TRUE(fake_->Script({{"script", "anthropic_message"}, {"blocks", {{{"text", {"x"}}}}}}));
  auto stream = adapter_->Stream(base::Context::Background(), {{.role = "user", .content = "hi"}},
                                 {.model = "m"});
  ASSERT_TRUE(stream);
  EXPECT_EQ(fake_->Requests().size(), 0u);
  // Collect makes the first Next call, which sends the request; the later calls read on from the
  // same reply, so the count ends at 1.
  EXPECT_EQ(Collect(**stream).Text(), "x");
  EXPECT_EQ(fake_->Requests().size(), 1u);
}

// Relies on nothing listening on port 1 of the loopback address.
TEST_F(ModelAdaptersAnthropicStream, UnreachableEndpointIsAnErrorEvent) {
  auto a = NewAnthropicAdapter(
      "k", {WithAnthropicBaseURL("http://127.0.0.1:1"), WithAnthropicLogger(logs_.Logger())});
  ASSERT_TRUE(a);
  auto stream = (*a)->Stream(base::Context::Background(), {}, {.model = "m"});
  ASSERT_TRUE(stream);  // the call could start; the failure is the stream's
  auto got = Collect(**stream);
  EXPECT_EQ(got.Kinds(), "error");
  ASSERT_TRUE(got.Error());
  EXPECT_EQ(got.Error()->category, "unknown");
  // The address stays in the message for the reader, though it plays no part in the category.
  EXPECT_NE(got.Error()->message.find("127.0.0.1:1"), std::string::npos);
}

// Cancelling must wake a read that is already blocked, end the stream with an error and close the
// connection, all before the stream object is destroyed.
TEST_F(ModelAdaptersAnthropicStream, CancelledWhileTheServiceIsSilent) {
  ASSERT_TRUE(fake_->Script({{"script", "anthropic_message"},
                             {"blocks", {{{"text", {"a", "b", "c"}}}}},
                             {"stall_after", 3}}));
  // The thread below takes its own copy of cancel through an init-capture, while ctx is what the
  // stream watches.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto stream = adapter_->Stream(ctx, {{.role = "user", .content = "hi"}}, {.model = "m"});
  ASSERT_TRUE(stream);
  // Taking one token first makes sure that the request is under way, so the cancellation meets a
  // running transfer and not an unsent request.
  auto first = (*stream)->Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->token, "a");
  // The next read blocks on the silent service until the context ends.
  std::thread canceller([&, cancel = cancel] {
    // Gives Collect time to enter the blocking read before the context ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
  });
  auto got = Collect(**stream);
  // Has to run before anything can leave the test: destroying a thread that is still joinable
  // terminates the program, so no ASSERT may stand between its creation and this line.
  canceller.join();
  // Only the error is left, because the token "a" was already taken by the Next call above.
  EXPECT_EQ(got.Kinds(), "error");
  auto err = got.Error();
  ASSERT_TRUE(err);
  // Unlike an unclassified failure, a cancellation is marked retryable, and its text has no status
  // part.
  EXPECT_EQ(err->Text(), "anthropic: context cancelled (retryable=true)");
  ASSERT_TRUE(err->raw);
  // The cause must remain recognisable behind the provider error, so that a caller can tell a
  // cancellation from a failure of the service.
  EXPECT_TRUE(base::Is(*err->raw, base::ErrCanceled));
  EXPECT_TRUE(got.ended);
  // The transfer is gone: the fake sees its client leave while the stream
  // object still exists.
  int active = -1;
  // The fake notices the closed connection with some delay, so this polls up to 200 times at 10
  // ms, about 2 seconds, and stops at the first 0. Starting from -1 keeps an unread count from
  // passing as 0.
  for (int i = 0; i < 200 && (active = fake_->ActiveStreams()) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(active, 0);
}

// The connection breaks in mid-reply here, whereas the no_stop row above lets the body end early.
// Either way the token already received is kept and an error follows; the message and category are
// left open in this test.
TEST_F(ModelAdaptersAnthropicStream, CutConnectionIsAnError) {
  auto got = Run({{"script", "anthropic_message"},
                  {"blocks", {{{"text", {"a", "b", "c"}}}}},
                  {"cut_after", 3}});
  EXPECT_EQ(got.Kinds(), "token,error");
  ASSERT_TRUE(got.Error());
  EXPECT_EQ(got.Error()->provider, "anthropic");
}

}  // namespace
}  // namespace velmora::llm
