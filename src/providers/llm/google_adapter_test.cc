/*
 * Checks the Gemini adapter in two layers. The static mapping functions are called directly with
 * literal input, and their JSON or error fields are compared with values written out beside it.
 * The stream tests send real requests to a loopback fake: the fake is scripted with an answer,
 * Stream is called, the events are drained into a Collected, and their kinds, text and last event
 * are compared. The fake is shared by the whole suite and reset before each test, while the
 * adapter and the recorded log belong to one test.
 */
#include "providers/llm/google_adapter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "providers/llm/adapter_test_support.h"
#include "providers/llm/testing.h"

namespace velmora::llm {
namespace {

using testing_support::Collect;
using testing_support::Collected;

// The plain json type keeps object keys sorted, so two values compare equal whatever order their
// members were written in. Malformed text throws, which makes a typo in an expectation fail the
// test.
nlohmann::json GoogleP(std::string_view text) { return nlohmann::json::parse(text); }
// The adapter's ordered_json takes member order into account when compared. Going through text
// turns it into the sorted type, so the tests pin the members and values of a payload but not
// their order.
nlohmann::json GoogleJ(const GoogleAdapter::Json& v) {
  return nlohmann::json::parse(base::DumpJSON(v));
}

// Runs one conversation through the whole mapping. The two system messages leave the contents
// although they stand apart, the PDF is dropped while the image is kept and put before the text,
// and messages that yield no part (a tool message without a result, an empty user message) leave
// no entry. A tool message with neither result nor error gets a stock sentence as its text.
TEST(ModelAdaptersGoogle, GoldenRequest) {
  std::vector<Message> messages = {
      {.role = "system", .content = "A"},
      {.role = "user",
       .content = "look",
       .attachments = {{.name = "a.png", .mime_type = "image/png", .data = "png"},
                       {.name = "b.pdf", .mime_type = "application/pdf", .data = "%PDF"}}},
      {.role = "assistant",
       .content = "Calling.",
       .tool_calls = {{.id = "c1", .name = "read_file", .arguments = {R"({"path":"a.txt"})"}},
                      {.id = "c2", .name = "now", .arguments = {"{}"}}}},
      {.role = "tool", .tool_result = ToolResultData{.tool_call_id = "c1", .result = "hello"}},
      {.role = "tool", .tool_result = ToolResultData{.tool_call_id = "c2", .error = "boom"}},
      {.role = "tool", .tool_result = ToolResultData{.tool_call_id = "c3"}},
      {.role = "tool"},
      {.role = "system", .content = "B"},
      {.role = "user"},
      {.role = "user", .attachments = {{.name = "c.png", .mime_type = "image/png", .data = "x"}}},
  };
  // The three tools cover three schema outcomes: one is filtered down to the accepted members, one
  // has no properties and so loses its "parameters", and one is not JSON and loses them too,
  // though the tool itself is still declared.
  StreamOptions opts{
      .model = "gemini-2.5-pro",
      .tools =
          {{.name = "read_file",
            .description = "Read a file",
            .input_schema =
                {R"({"type":"object","properties":{"path":{"type":["string","null"],"format":"uri"}},"required":["path"],"additionalProperties":false})"}},
           {.name = "now",
            .description = "",
            .input_schema = {R"({"type":"object","properties":{}})"}},
           {.name = "bare", .input_schema = {"not json"}}},
      .max_tokens = 1000,
      .temperature = 1.0};
  // buildPayload is static and needs no key or connection. It takes the temperature as given, so
  // the test sets it here; the default is filled in earlier, on the way through Stream.
  auto body = GoogleJ(GoogleAdapter::buildPayload(messages, opts));
  // Attachment bytes are base64: "png" becomes "cG5n" and the single byte "x" becomes "eA==" with
  // padding. The call "now" has no "args" because its arguments are an empty object. The
  // temperature may be written as 1, since integers and floats compare by value.
  auto want = GoogleP(R"({
    "system_instruction": {"parts": [{"text": "A\n\nB"}]},
    "contents": [
      {"role": "user", "parts": [
        {"inlineData": {"mimeType": "image/png", "data": "cG5n"}},
        {"text": "look"}]},
      {"role": "model", "parts": [
        {"text": "Calling."},
        {"functionCall": {"name": "read_file", "args": {"path": "a.txt"}}},
        {"functionCall": {"name": "now"}}]},
      {"role": "model", "parts": [
        {"functionResponse": {"name": "c1", "response": {"content": {"text": "hello"}}}}]},
      {"role": "model", "parts": [
        {"functionResponse": {"name": "c2", "response": {"content": {"text": "Error: boom"}}}}]},
      {"role": "model", "parts": [
        {"functionResponse": {"name": "c3", "response": {"content": {"text": "Tool call completed."}}}}]},
      {"role": "user", "parts": [{"inlineData": {"mimeType": "image/png", "data": "eA=="}}]}
    ],
    "tools": {"functionDeclarations": [
      {"name": "read_file", "description": "Read a file",
       "parameters": {"type": "object", "properties": {"path": {"type": "string"}},
                      "required": ["path"]}},
      {"name": "now", "description": ""},
      {"name": "bare", "description": ""}
    ]},
    "generationConfig": {"maxOutputTokens": 1000, "temperature": 1}
  })");
  EXPECT_EQ(body, want) << body.dump(2);
}

// Covers what is left out and what is sent as null: "contents" stays in the body even when there
// is nothing to put in it, whereas the system instruction, tools and generation config vanish when
// empty.
TEST(ModelAdaptersGoogle, PayloadEdges) {
  struct Case {
    std::string name;
    std::vector<Message> messages;
    StreamOptions opts;
    std::string want;
  };
  // In the last case the arguments are absent, an array, and broken JSON. Each call survives with
  // its name alone, so bad arguments do not fail the request. The assistant message after them has
  // neither text nor calls and adds no entry, and a max_tokens of -1 counts as unset, which leaves
  // no generation config at all.
  std::vector<Case> cases = {
      {"only system messages: contents null, no generation config",
       {{.role = "system", .content = "s"}},
       {.model = "m"},
       R"({"system_instruction":{"parts":[{"text":"s"}]},"contents":null})"},
      {"no messages at all", {}, {.model = "m"}, R"({"contents":null})"},
      {"an empty user text without an image gives no content",
       {{.role = "user"}, {.role = "user", .content = "x"}},
       {.model = "m", .temperature = 0.5},
       R"({"contents":[{"role":"user","parts":[{"text":"x"}]}],"generationConfig":{"temperature":0.5}})"},
      {"arguments that are not a non-empty object are left out",
       {{.role = "assistant",
         .tool_calls = {{.name = "a"},
                        {.name = "b", .arguments = {"[1]"}},
                        {.name = "c", .arguments = {"{"}}}},
        {.role = "assistant"}},
       {.model = "m", .max_tokens = -1},
       R"({"contents":[{"role":"model","parts":[{"functionCall":{"name":"a"}},{"functionCall":{"name":"b"}},{"functionCall":{"name":"c"}}]}]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GoogleJ(GoogleAdapter::buildPayload(c.messages, c.opts)), GoogleP(c.want)) << c.name;
  }
}

// The filter works on member names and on the JSON type of their values, and descends into nested
// schemas. Names under "properties" are the user's own and are kept whatever they are.
TEST(ModelAdaptersGoogle, FilterSchemaForGoogle) {
  struct Case {
    std::string in;
    std::string want;
  };
  // A list of types shrinks to its first string other than "null": ["null",3,"integer"] gives
  // "integer", and ["null"] alone falls back to "string". A container of the wrong JSON type, such
  // as "items" as a list or "properties" as a list, is dropped whole. A boolean in the place of a
  // schema passes through unchanged, both in "anyOf" and under "properties".
  std::vector<Case> cases = {
      {R"({"type":["string","null"],"format":"date-time"})", R"({"type":"string"})"},
      {R"({"type":["null"]})", R"({"type":"string"})"},
      {R"({"type":["null",3,"integer"]})", R"({"type":"integer"})"},
      {R"({"type":"object","properties":{"n":{"type":"integer","minimum":1}},"additionalProperties":false,"$schema":"http://json-schema.org/draft-07/schema#"})",
       R"({"type":"object","properties":{"n":{"type":"integer"}}})"},
      {R"({"anyOf":[{"type":"string","pattern":"^a"},true]})",
       R"({"anyOf":[{"type":"string"},true]})"},
      {R"({"allOf":{"type":"string"}})", R"({})"},
      {R"({"type":"array","items":[{"type":"string"}]})", R"({"type":"array"})"},
      {R"({"type":"array","items":{"type":"string","maxLength":3}})",
       R"({"type":"array","items":{"type":"string"}})"},
      {R"({"properties":[1,2]})", R"({})"},
      {R"({"properties":{"a":true,"b":{"properties":{"c":{"default":1,"enum":[1,2]}}}}})",
       R"({"properties":{"a":true,"b":{"properties":{"c":{"enum":[1,2]}}}}})"},
      {R"({"required":["a"],"description":"d","nullable":true,"enum":["x"],"title":"t","const":1})",
       R"({"required":["a"],"description":"d","nullable":true,"enum":["x"]})"},
  };
  for (const auto& c : cases) {
    // Parsed into the ordered type because that is what the filter takes. The assertion comes
    // before the dereference, so a bad input literal stops the test here.
    auto in = base::ParseOrderedJSON(c.in);
    ASSERT_TRUE(in) << c.in;
    EXPECT_EQ(GoogleJ(GoogleAdapter::filterSchemaForGoogle(*in)), GoogleP(c.want)) << c.in;
  }
}

// The category comes from the HTTP status, and for 400 from the message text as well. The code
// reported can differ from the one received: 403 and a 400 about the key both become 401, and
// statuses without a category of their own become 0.
TEST(ModelAdaptersGoogle, HandleErrorResponse) {
  struct Case {
    int status;
    std::string body;
    std::string category;
    int code;
    bool retryable;
    std::string message;
  };
  // Code 0 and status "X" are the same in each body built here, so these cases show that the
  // classification rests on the HTTP status and the message, not on those two members.
  auto body = [](std::string msg) {
    return nlohmann::json{{"error", {{"code", 0}, {"message", msg}, {"status", "X"}}}}.dump();
  };
  // Status 400 splits three ways by wording: a bad key is "authentication", a token count or
  // length complaint is "context_length", and the rest is "invalid_request". When the body holds
  // no usable message (HTML, an empty string, a number), the message is built from the status and
  // the body, as in "HTTP 502: <html>Bad Gateway</html>".
  std::vector<Case> cases = {
      {400, body("API key not valid. Please pass a valid API key."), "authentication", 401, false,
       "API key not valid. Please pass a valid API key."},
      {400, body("The input token count (1200000) exceeds the maximum"), "context_length", 400,
       false, "The input token count (1200000) exceeds the maximum"},
      {400, body("Request payload too long"), "context_length", 400, false,
       "Request payload too long"},
      {400, body("Invalid JSON payload"), "invalid_request", 400, false, "Invalid JSON payload"},
      {401, body("no"), "authentication", 401, false, "no"},
      {403, body("forbidden"), "authentication", 401, false, "forbidden"},
      {429, body("quota"), "rate_limit", 429, true, "quota"},
      {500, body("internal"), "server_error", 500, true, "internal"},
      {502, body("bad gateway"), "server_error", 502, true, "bad gateway"},
      {503, body("The model is overloaded."), "server_error", 503, true,
       "The model is overloaded."},
      {504, body("deadline"), "server_error", 504, true, "deadline"},
      {404, body("models/nope is not found"), "unknown", 0, false, "models/nope is not found"},
      {502, "<html>Bad Gateway</html>", "server_error", 502, true,
       "HTTP 502: <html>Bad Gateway</html>"},
      {400, R"({"error":{"message":""}})", "invalid_request", 400, false,
       R"(HTTP 400: {"error":{"message":""}})"},
      {418, R"({"error":{"message":7}})", "unknown", 0, false,
       R"(HTTP 418: {"error":{"message":7}})"},
  };
  for (const auto& c : cases) {
    ProviderError pe = GoogleAdapter::handleErrorResponse(c.status, c.body);
    EXPECT_EQ(pe.category, c.category) << c.status << " " << c.body;
    EXPECT_EQ(pe.status_code, c.code) << c.status << " " << c.body;
    EXPECT_EQ(pe.retryable, c.retryable) << c.status << " " << c.body;
    EXPECT_EQ(pe.message, c.message) << c.status << " " << c.body;
    EXPECT_EQ(pe.provider, "google");
    // An HTTP answer has no underlying base::Error to carry, unlike the errors that normalizeError
    // makes.
    EXPECT_FALSE(pe.raw.has_value());
  }
}

// Transport errors are told apart by their text alone, so a change in the wording of the HTTP
// client can move an error to another category. The phrases must be found behind a "Post <url>:"
// prefix too.
TEST(ModelAdaptersGoogle, NormalizeError) {
  struct Case {
    std::string text;
    std::string category;
    std::string message;
    bool retryable;
  };
  // Cancellation and a passed deadline give the same error. A refused connection and an unknown
  // host both become "connection failed", which hides the address. Text that matches nothing keeps
  // its wording and is not retryable.
  std::vector<Case> cases = {
      {R"(Post "http://127.0.0.1:9/v1beta/models/m:streamGenerateContent?alt=sse": context canceled)",
       "execution", "request cancelled", true},
      {"context deadline exceeded", "execution", "request cancelled", true},
      {R"(Post "http://127.0.0.1:9/x": Failed to connect to 127.0.0.1 port 9: Connection refused)",
       "server_error", "connection failed", true},
      {R"(Post "https://nowhere.invalid/x": no such host)", "server_error", "connection failed",
       true},
      {"sse: line too long", "unknown", "sse: line too long", false},
  };
  for (const auto& c : cases) {
    // Kept in a variable because the identity check on raw below needs the very error that was
    // passed in.
    auto err = base::Error::New(c.text);
    ProviderError pe = GoogleAdapter::normalizeError(err);
    EXPECT_EQ(pe.category, c.category) << c.text;
    EXPECT_EQ(pe.message, c.message) << c.text;
    EXPECT_EQ(pe.retryable, c.retryable) << c.text;
    EXPECT_EQ(pe.status_code, 0);
    EXPECT_EQ(pe.provider, "google");
    ASSERT_TRUE(pe.raw.has_value());
    EXPECT_TRUE(pe.raw->SameAs(err));
  }
}

// The key is checked when the adapter is created, so the caller gets the error before any request
// exists.
TEST(ModelAdaptersGoogle, MissingKey) {
  auto a = NewGoogleAdapter("");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "google: API key is required (status=400, retryable=false)");
}

// ---- Streams against the loopback fake ---------------------------------------

class ModelAdaptersGoogleStream : public ::testing::Test {
 protected:
  // Starts the fake once for all tests of the suite. If that fails, the assertion leaves this
  // function with fake_ still null, and SetUp then fails each test instead of dereferencing it.
  static void SetUpTestSuite() {
    auto f = testing::ModelAPIsFake::Start();
    ASSERT_TRUE(f) << f.error().message();
    fake_ = f->release();
  }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  // The reset drops what the previous test scripted and recorded; the tests that expect exactly
  // one request depend on it.
  void SetUp() override {
    ASSERT_NE(fake_, nullptr);
    ASSERT_TRUE(fake_->Reset());
    auto a = NewGoogleAdapter(
        "g-key", {WithGoogleBaseURL(fake_->BaseURL()), WithGoogleLogger(logs_.Logger())});
    ASSERT_TRUE(a) << a.error().message();
    adapter_ = std::move(*a);
  }

  // Scripts the answer first, because Stream sends its request before it returns. EXPECT is used
  // since the ASSERT macros return without a value and do not compile in a function that returns
  // one.
  base::Result<std::unique_ptr<EventStream>> Start(const nlohmann::json& answer,
                                                   StreamOptions opts = {.model = "gemini-2.5-pro"},
                                                   std::vector<Message> msgs = {
                                                       {.role = "user", .content = "hi"}}) {
    EXPECT_TRUE(fake_->Script(answer));
    return adapter_->Stream(base::Context::Background(), msgs, opts);
  }

  // Drains the stream to its end. When Stream fails, the test is marked as failed and an empty
  // result is returned, so the missing stream is not dereferenced.
  Collected Run(const nlohmann::json& answer, StreamOptions opts = {.model = "gemini-2.5-pro"}) {
    auto stream = Start(answer, opts);
    EXPECT_TRUE(stream) << stream.error().message();
    if (!stream) return {};
    return Collect(**stream);
  }

  // An owning raw pointer: SetUpTestSuite takes it out of its unique_ptr and TearDownTestSuite
  // deletes it.
  static inline testing::ModelAPIsFake* fake_ = nullptr;
  // Declared before adapter_ and so destroyed after it, which keeps the log alive for as long as
  // the adapter holds a logger obtained from it.
  testing_support::RecordingLog logs_;
  std::unique_ptr<GoogleAdapter> adapter_;
};

bool IsUUIDv4(const std::string& s) {
  // The length is tested first, which makes reading index 14, the version digit, valid.
  if (s.size() != 36 || s[14] != '4') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // One comparison rejects both mistakes: a missing dash at 8, 13, 18 or 23, and a dash anywhere
    // else.
    if (dash != (s[i] == '-')) return false;
    // The cast is needed because isxdigit is undefined for negative values, which a plain char can
    // hold.
    if (!dash && !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

// Follows one ordinary call from the request on the wire to the final event and the log records.
TEST_F(ModelAdaptersGoogleStream, TextWithUsageAndTheRequestOnTheWire) {
  auto got = Run({{"script", "gemini_text"},
                  {"tokens", {"Hel", "lo"}},
                  {"prompt_tokens", 11},
                  {"output_tokens", 4}});
  EXPECT_EQ(got.Kinds(), "token,token,complete");
  EXPECT_TRUE(got.ended);
  auto done = got.Complete();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->content, "Hello");
  EXPECT_EQ(done->input_tokens, 11);
  EXPECT_EQ(done->output_tokens, 4);
  EXPECT_EQ(done->usage, (Usage{.prompt_tokens = 11, .completion_tokens = 4}));
  EXPECT_TRUE(IsUUIDv4(done->message_id)) << done->message_id;

  auto reqs = fake_->Requests();
  // Must hold before reqs[0] is read.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["path"], "/v1beta/models/gemini-2.5-pro:streamGenerateContent");
  // The exact match also shows that the key is not part of the query; it travels in a header.
  EXPECT_EQ(reqs[0]["query"], "alt=sse");
  EXPECT_EQ(reqs[0]["headers"]["x-goog-api-key"], "g-key");
  EXPECT_EQ(reqs[0]["headers"]["content-type"], "application/json");
  auto body = GoogleP(reqs[0]["body"].get<std::string>());
  EXPECT_EQ(body["generationConfig"], GoogleP(R"({"temperature":1})"));  // the gemini default
  EXPECT_EQ(body["contents"], GoogleP(R"([{"role":"user","parts":[{"text":"hi"}]}])"));

  // The outer matcher counts the records and the inner one lists their attributes in order, so a
  // second record or an extra attribute fails the test.
  EXPECT_THAT(logs_.Named("stream starting"), ::testing::ElementsAre(::testing::ElementsAre(
                                                  "provider=google", "model=gemini-2.5-pro",
                                                  "message_count=1", "has_tools=false")));
  EXPECT_THAT(logs_.Named("stream complete"), ::testing::ElementsAre(::testing::ElementsAre(
                                                  "provider=google", "model=gemini-2.5-pro",
                                                  "input_tokens=11", "output_tokens=4")));
}

TEST_F(ModelAdaptersGoogleStream, TheRequestIsSentBeforeStreamReturns) {
  auto stream = Start({{"script", "gemini_text"}, {"tokens", {"x"}}});
  ASSERT_TRUE(stream);
  // Read before the first Next, so the request cannot have been triggered by reading the stream.
  EXPECT_EQ(fake_->Requests().size(), 1u);
  EXPECT_EQ(Collect(**stream).Text(), "x");
}

// Text of all candidates is handed out, not just that of the first: two tokens with two candidates
// each give "a", "a", "b", "b". The final content is the same concatenation.
TEST_F(ModelAdaptersGoogleStream, CandidatesAndFunctionCalls) {
  auto got = Run(GoogleP(R"({"script": "gemini_text", "tokens": ["a", "b"], "candidates": 2,
                       "function_calls": [
                         {"name": "read_file", "args": {"path": "x<y", "b": 1, "a": {"z": 1, "y": 2}}},
                         {"name": "now"}, {"name": "now"}]})"));
  EXPECT_EQ(got.Kinds(), "token,token,token,token,tool_call,tool_call,tool_call,complete");
  EXPECT_EQ(got.Text(), "aabb");
  auto calls = got.ToolCalls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].name, "read_file");
  // Re-encoded: sorted keys, the markup characters escaped.
  EXPECT_EQ(calls[0].input, R"({"a":{"y":2,"z":1},"b":1,"path":"x\u003cy"})");
  // A call without "args" yields an empty JSON object rather than an empty string, so the input
  // can still be parsed.
  EXPECT_EQ(calls[1].input, "{}");
  EXPECT_EQ(calls[2].input, "{}");
  // The two "now" calls are identical in name and input; their ids are what tells them apart.
  std::set<std::string> ids;
  for (const auto& c : calls) {
    EXPECT_TRUE(IsUUIDv4(c.id)) << c.id;
    ids.insert(c.id);
  }
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(got.Complete()->content, "aabb");
}

TEST_F(ModelAdaptersGoogleStream, LinesThatAreNotPayloads) {
  // Lines are dropped in two ways. A line without the exact prefix "data: " (blank included), an
  // empty payload and "[DONE]" pass silently, while broken JSON, a wrong "candidates" type and a
  // top-level array are logged. None of them ends the stream, as the text "kept" after them shows.
  std::vector<nlohmann::json> chunks = {
      "data:{\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"no blank\"}]}}]}\r\n\r\n",
      "data: [DONE]\r\n",
      "\r\n",
      "event: message\r\n",
      ": comment\n",
      "data: \n",
      "data: {broken json\n",
      "data: {\"candidates\":\"not a list\"}\n",
      "data: [1,2]\n",
      {{"candidates", {{{"content", {{"parts", {{{"text", "kept"}}}}}}}}}},
      "data: {\"usageMetadata\":{\"promptTokenCount\":3}}\n",
  };
  auto got = Run({{"script", "gemini_chunks"}, {"chunks", chunks}});
  EXPECT_EQ(got.Kinds(), "token,complete");
  EXPECT_EQ(got.Text(), "kept");
  // A usage object replaces both counts, an absent one with 0.
  EXPECT_EQ(got.Complete()->input_tokens, 3);
  EXPECT_EQ(got.Complete()->output_tokens, 0);
  auto warned = logs_.Named("failed to parse SSE data");
  // One record each for the broken JSON, the candidates that are not a list, and the array.
  ASSERT_EQ(warned.size(), 3u);
  EXPECT_THAT(warned[0], ::testing::Contains("data={broken json"));
}

TEST_F(ModelAdaptersGoogleStream, PayloadShapes) {
  // Each payload alone, then a clean end: what comes out, and whether the
  // payload was skipped as not matching the payload's shape.
  struct Case {
    std::string payload;
    std::string kinds;
    std::string text;
    int64_t input;
    int64_t output;
    bool skipped;
  };
  // A null counts as an absent member, and unknown members are ignored. A known member of the
  // wrong type discards the whole payload. The last case shows that nothing is handed out early:
  // its text "a" is complete and valid, yet the trailing word makes the line invalid and no token
  // appears.
  std::vector<Case> cases = {
      {R"({"candidates":[{"content":{"parts":[{"text":"a"},{"text":"b"}]}}]})",
       "token,token,complete", "ab", 0, 0, false},
      {R"({"candidates":[null,{"content":null},{"content":{"parts":null}},{"content":{"parts":[null,{"text":null},{"text":"x"}]}}]})",
       "token,complete", "x", 0, 0, false},
      {R"({"candidates":null,"usageMetadata":{"promptTokenCount":7,"candidatesTokenCount":null,"totalTokenCount":7}})",
       "complete", "", 7, 0, false},
      {R"({"candidates":[{"content":{"parts":[{"text":"t","thought":true,"extra":[1,{"a":[]}]}],"role":"model"},"safetyRatings":[{"x":1.5}],"index":0}],"modelVersion":"v","usageMetadata":{"promptTokenCount":1,"candidatesTokenCount":2,"promptTokensDetails":[{"modality":"TEXT"}]}})",
       "token,complete", "t", 1, 2, false},
      // A function call beside text: decoded in full, same order.
      {R"({"candidates":[{"content":{"parts":[{"text":"a"},{"functionCall":{"name":"f","args":{"k":1}}},{"text":"b"}]},"finishReason":"STOP"}]})",
       "token,tool_call,token,complete", "ab", 0, 0, false},
      {R"({"candidates":[{"content":{"parts":[{"functionCall":null,"text":"n"}]}}]})",
       "token,complete", "n", 0, 0, false},
      {R"({"error":null,"candidates":[{"content":{"parts":[{"text":"e"}]}}]})", "token,complete",
       "e", 0, 0, false},
      // Members of the wrong type: the payload is skipped.
      {R"({"candidates":{"content":{}}})", "complete", "", 0, 0, true},
      {R"({"candidates":["x"]})", "complete", "", 0, 0, true},
      {R"({"candidates":[[]]})", "complete", "", 0, 0, true},
      {R"({"candidates":[{"content":[]}]})", "complete", "", 0, 0, true},
      {R"({"candidates":[{"content":{"parts":{"text":"a"}}}]})", "complete", "", 0, 0, true},
      {R"({"candidates":[{"content":{"parts":[{"text":5}]}}]})", "complete", "", 0, 0, true},
      {R"({"candidates":[{"content":{"parts":[7]}}]})", "complete", "", 0, 0, true},
      {R"({"candidates":[{"finishReason":1}]})", "complete", "", 0, 0, true},
      {R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"f","args":[1]}}]}}]})",
       "complete", "", 0, 0, true},
      {R"({"usageMetadata":{"promptTokenCount":1.5}})", "complete", "", 0, 0, true},
      {R"({"usageMetadata":[]})", "complete", "", 0, 0, true},
      {R"({"error":"busy"})", "complete", "", 0, 0, true},
      {R"("just text")", "complete", "", 0, 0, true},
      {R"({"candidates":[{"content":{"parts":[{"text":"a"}]}}]} trailing)", "complete", "", 0, 0,
       true},
  };
  for (const auto& c : cases) {
    // A new log and adapter per case, so that the number of warnings counted below belongs to this
    // payload alone.
    testing_support::RecordingLog logs;
    auto a = NewGoogleAdapter(
        "k", {WithGoogleBaseURL(fake_->BaseURL()), WithGoogleLogger(logs.Logger())});
    ASSERT_TRUE(a);
    ASSERT_TRUE(fake_->Script({{"frames", {"data: " + c.payload + "\r\n\r\n"}}}));
    auto stream = (*a)->Stream(base::Context::Background(), {}, {.model = "gemini-2.5-pro"});
    ASSERT_TRUE(stream) << c.payload;
    auto got = Collect(**stream);
    EXPECT_EQ(got.Kinds(), c.kinds) << c.payload;
    EXPECT_EQ(got.Text(), c.text) << c.payload;
    ASSERT_TRUE(got.Complete()) << c.payload;
    EXPECT_EQ(got.Complete()->input_tokens, c.input) << c.payload;
    EXPECT_EQ(got.Complete()->output_tokens, c.output) << c.payload;
    EXPECT_EQ(logs.Named("failed to parse SSE data").size(), c.skipped ? 1u : 0u) << c.payload;
  }
}

// A 200 answer that ends without any payload is a normal, empty reply and not an error. No finish
// reason is needed for a completion.
TEST_F(ModelAdaptersGoogleStream, EmptyBodyCompletes) {
  auto got = Run({{"frames", nlohmann::json::array()}});
  EXPECT_EQ(got.Kinds(), "complete");
  EXPECT_EQ(got.Complete()->content, "");
  EXPECT_EQ(got.Complete()->input_tokens, 0);
}

TEST_F(ModelAdaptersGoogleStream, LineCap) {
  // A line with its line end must fit in 1 MiB: exactly the cap passes, one
  // byte more ends the call.
  const std::string head = R"(data: {"candidates":[{"content":{"parts":[{"text":")";
  const std::string tail = "\"}]}}]}\n";
  // Pads the text so that the whole line, "\n" included, has `total` bytes. With 51 bytes of head
  // and 8 of tail, the cap of 1048576 leaves 1048517 letters. `total` must be at least head plus
  // tail, or the unsigned subtraction wraps.
  auto line = [&](size_t total) {
    return head + std::string(total - head.size() - tail.size(), 'x') + tail;
  };
  auto fits = Run({{"frames", {line(kGoogleMaxLineBytes)}}});
  EXPECT_EQ(fits.Kinds(), "token,complete");
  EXPECT_EQ(fits.Text().size(), kGoogleMaxLineBytes - head.size() - tail.size());

  // Unlike a payload that does not parse, an overlong line is not skipped: the call ends with an
  // error and no completion follows.
  auto over = Run({{"frames", {line(kGoogleMaxLineBytes + 1)}}});
  EXPECT_EQ(over.Kinds(), "error");
  ASSERT_TRUE(over.Error());
  EXPECT_EQ(over.Error()->category, "unknown");
  EXPECT_EQ(over.Error()->message, "sse: line too long");
}

// In each case the stream ends with a single error event and no completion. Tokens handed out
// before the failure stay handed out, so a caller can hold partial text when the error arrives.
TEST_F(ModelAdaptersGoogleStream, EndingsThatAreNotACompletion) {
  struct Case {
    std::string name;
    nlohmann::json answer;
    std::string kinds;
    std::string text;
    std::string category;
    std::string message;
  };
  // At the token limit the text has already gone out, but the function call is withheld, as its
  // arguments may be incomplete. The error object in the stream is classified like an HTTP answer
  // with its code: 503 gives "server_error". The cut connection has an empty expected message
  // because that text comes from the transport.
  std::vector<Case> cases = {
      {"stopped at the token limit",
       {{"script", "gemini_text"},
        {"tokens", {"Long ", "answer"}},
        {"finish_reason", "MAX_TOKENS"}},
       "token,token,error",
       "Long answer",
       "execution",
       "response stopped at the output token limit"},
      {"a function call of a reply cut at the limit is not handed out",
       {{"script", "gemini_text"},
        {"tokens", {"x"}},
        {"function_calls", {{{"name", "write_file"}, {"args", {{"content", "abc"}}}}}},
        {"finish_reason", "MAX_TOKENS"}},
       "token,error",
       "x",
       "execution",
       "response stopped at the output token limit"},
      {"an error object inside the stream",
       {{"script", "gemini_chunks"},
        {"chunks",
         {{{"candidates", {{{"content", {{"parts", {{{"text", "par"}}}}}}}}}},
          {{"error",
            {{"code", 503},
             {"message", "The model is overloaded."},
             {"status", "UNAVAILABLE"}}}}}}},
       "token,error",
       "par",
       "server_error",
       "The model is overloaded."},
      {"a cut connection",
       {{"script", "gemini_text"}, {"tokens", {"a", "b", "c"}}, {"cut_after", 1}},
       "token,error",
       "a",
       "unknown",
       ""},
  };
  for (const auto& c : cases) {
    auto got = Run(c.answer);
    EXPECT_EQ(got.Kinds(), c.kinds) << c.name;
    EXPECT_EQ(got.Text(), c.text) << c.name;
    EXPECT_TRUE(got.ToolCalls().empty()) << c.name;
    auto err = got.Error();
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err->category, c.category) << c.name;
    // An empty expectation means the message is not compared.
    if (!c.message.empty()) {
      EXPECT_EQ(err->message, c.message) << c.name;
    }
    EXPECT_EQ(err->provider, "google") << c.name;
    EXPECT_TRUE(got.ended) << c.name;
  }
}

TEST_F(ModelAdaptersGoogleStream, ErrorStatusesFailStreamDirectly) {
  struct Case {
    int status;
    std::string body;
    std::string text;
  };
  // The status in the text is the mapped one, not the one received: the 400 about the key prints
  // 401, and the 404, which maps to 0, prints no status at all.
  std::vector<Case> cases = {
      {401, R"({"error":{"code":401,"message":"API key missing","status":"UNAUTHENTICATED"}})",
       "google: API key missing (status=401, retryable=false)"},
      {400, R"({"error":{"code":400,"message":"API key not valid.","status":"INVALID_ARGUMENT"}})",
       "google: API key not valid. (status=401, retryable=false)"},
      {429,
       R"({"error":{"code":429,"message":"Resource exhausted","status":"RESOURCE_EXHAUSTED"}})",
       "google: Resource exhausted (status=429, retryable=true)"},
      {500, R"({"error":{"code":500,"message":"Internal error","status":"INTERNAL"}})",
       "google: Internal error (status=500, retryable=true)"},
      {504, "gateway timeout", "google: HTTP 504: gateway timeout (status=504, retryable=true)"},
      {404, R"({"error":{"code":404,"message":"models/x is not found"}})",
       "google: models/x is not found (retryable=false)"},
  };
  for (const auto& c : cases) {
    auto stream = Start({{"status", c.status}, {"body", c.body}});
    ASSERT_FALSE(stream) << c.status;
    EXPECT_EQ(stream.error().message(), c.text);
  }
  // A 2xx other than 200 is not the stream either.
  auto accepted = Start({{"status", 202}, {"body", "queued"}});
  ASSERT_FALSE(accepted);
  EXPECT_EQ(accepted.error().message(), "google: HTTP 202: queued (retryable=false)");
}

// Nothing is expected to listen on port 1, so the connection is refused. No answer was received,
// hence no status in the message.
TEST_F(ModelAdaptersGoogleStream, UnreachableEndpointFailsStreamDirectly) {
  auto a = NewGoogleAdapter(
      "k", {WithGoogleBaseURL("http://127.0.0.1:1"), WithGoogleLogger(logs_.Logger())});
  ASSERT_TRUE(a);
  auto stream = (*a)->Stream(base::Context::Background(), {}, {.model = "gemini-2.5-pro"});
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().message(), "google: connection failed (retryable=true)");
}

// The fake sends "a" and then keeps the connection open without sending more, so only the
// cancellation can end the wait.
TEST_F(ModelAdaptersGoogleStream, CancelledWhileTheServiceIsSilent) {
  ASSERT_TRUE(
      fake_->Script({{"script", "gemini_text"}, {"tokens", {"a", "b"}}, {"stall_after", 1}}));
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto stream =
      adapter_->Stream(ctx, {{.role = "user", .content = "hi"}}, {.model = "gemini-2.5-pro"});
  ASSERT_TRUE(stream);
  // Taking the first token here makes sure the answer has begun, so the cancellation meets an open
  // stream and not a pending request.
  auto first = (*stream)->Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->token, "a");
  // Cancels from another thread because the test's own thread is blocked inside Collect. The
  // capture copies the function into the thread.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
  });
  auto got = Collect(**stream);
  canceller.join();
  EXPECT_EQ(got.Kinds(), "error");
  ASSERT_TRUE(got.Error());
  // A cancellation during the stream reads "context cancelled"; one before the answer reads
  // "request cancelled".
  EXPECT_EQ(got.Error()->Text(), "google: context cancelled (retryable=true)");
  EXPECT_TRUE(got.ended);
  // The transfer is gone: the fake sees its client leave while the stream
  // object still exists.
  int active = -1;
  // The fake notices the disconnect on its own time, so this polls for up to 200 × 10 ms, about
  // two seconds. The start value of -1 cannot be mistaken for a successful reading.
  for (int i = 0; i < 200 && (active = fake_->ActiveStreams()) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(active, 0);
}

TEST_F(ModelAdaptersGoogleStream, CancelledBeforeTheAnswer) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // Cancelled before the call, so Stream itself fails and there is no stream object to read an
  // error event from.
  cancel();
  ASSERT_TRUE(fake_->Script({{"script", "gemini_text"}, {"tokens", {"a"}}}));
  auto stream = adapter_->Stream(ctx, {}, {.model = "gemini-2.5-pro"});
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().message(), "google: request cancelled (retryable=true)");
  // Clears the scripted answer, which the cancelled call may never have fetched.
  ASSERT_TRUE(fake_->Reset());
}

}  // namespace
}  // namespace velmora::llm
