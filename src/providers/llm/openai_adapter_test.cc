/*
 * Drives the adapter over real HTTP against a scripted local fake and compares what comes out with
 * lists of text lines. A test scripts an answer, builds an adapter pointed at the fake, opens a
 * stream and drains it, and `describe` turns events into comparable strings. The fake also records
 * the requests it gets, so the same run can check path, headers and body. Scripting has to come
 * before the first `Next`, because that call sends the POST. One fake serves the whole suite and
 * is reset before each test, so neither answers nor recorded requests carry over.
 */
#include "providers/llm/openai_adapter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/log/testing.h"
#include "providers/llm/factory.h"
#include "providers/llm/providers.h"
#include "providers/llm/testing.h"

namespace velmora::llm {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// One event as a line of text, so a whole stream compares as a list.
std::string describe(const Event& e) {
  // Each case dereferences the payload that belongs to its type, so an event whose type and
  // payload disagree breaks the test here. Error lines leave out message and provider; tests that
  // care about those read the raw events.
  switch (e.type) {
    case EventType::kToken:
      return "token:" + e.token;
    case EventType::kThinking:
      return "thinking:" + e.thinking;
    case EventType::kToolCall:
      return "tool:" + e.tool_call->id + "/" + e.tool_call->name + "/" + e.tool_call->input;
    case EventType::kComplete: {
      const CompleteData& c = *e.complete;
      // A usage object with a missing count prints -1 for it and an absent usage object prints
      // "none", so neither can pass for a real zero, which prints "0+0".
      std::string usage = c.usage ? std::to_string(c.usage->prompt_tokens.value_or(-1)) + "+" +
                                        std::to_string(c.usage->completion_tokens.value_or(-1))
                                  : "none";
      // Token counts appear twice on purpose: the event's own fields first, then the usage object.
      // A final usage chunk of 12 and 2 gives ".../12/2/12+2", which shows that both places agree.
      return "complete:" + c.message_id + "/" + c.content + "/" + std::to_string(c.input_tokens) +
             "/" + std::to_string(c.output_tokens) + "/" + usage;
    }
    case EventType::kError:
      return "error:" + e.error->category + "/" + std::to_string(e.error->status_code) + "/" +
             (e.error->retryable ? "retryable" : "final");
  }
  return "?";
}

// Reads until `Next` returns nothing, so it blocks as long as the stream does. The first call also
// triggers the request. Events are appended to `raw` without clearing it, so pass an empty vector
// when indexing from 0.
std::vector<std::string> drain(EventStream& s, std::vector<Event>* raw = nullptr) {
  std::vector<std::string> out;
  while (auto ev = s.Next()) {
    out.push_back(describe(*ev));
    if (raw) raw->push_back(*ev);
  }
  return out;
}

// Builds a one-choice chunk. `finish` defaults to JSON null, so "finish_reason" is present but
// null until a test names a reason such as "stop".
Json chunk(Json delta, std::string id = "chatcmpl-1", Json finish = nullptr) {
  return {{"id", id},
          {"object", "chat.completion.chunk"},
          {"model", "gpt-4o"},
          {"choices", Json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
}

// Here "choices" is an explicit empty array: empty braces would become JSON null, a different
// input for the parser.
Json usageChunk(int in, int out) {
  return {{"id", "chatcmpl-1"},
          {"choices", Json::array()},
          {"usage", {{"prompt_tokens", in}, {"completion_tokens", out}}}};
}

// A null argument leaves its member out, while "" sends it as an empty string; the cases need both
// forms. `toolFrag(0, nullptr, nullptr, "{}")` yields {"index":0,"function":{"arguments":"{}"}}, a
// continuation that can be matched to its call by index alone.
Json toolFrag(int index, Json id, Json name, Json args) {
  Json f = {{"index", index}, {"function", Json::object()}};
  if (!id.is_null()) f["id"] = id;
  if (!name.is_null()) f["function"]["name"] = name;
  if (!args.is_null()) f["function"]["arguments"] = args;
  return chunk({{"tool_calls", Json::array({f})}});
}

// Keeps every record with the attributes its logger was derived with.
class CaptureWithAttrs : public log::Handler {
 public:
  bool Enabled(log::Level) const override { return true; }
  base::Status Handle(const log::Record& r) override {
    log::Record rec = r;
    // Derived attributes go in front of the record's own, so a lookup on the stored record finds
    // both kinds.
    rec.attrs.insert(rec.attrs.begin(), base_.begin(), base_.end());
    std::lock_guard lock(shared_->mu);
    shared_->records.push_back(std::move(rec));
    return base::Ok();
  }
  std::shared_ptr<log::Handler> WithAttrs(std::vector<log::Attr> attrs) const override {
    // Copying the handler copies the pointer to the record list, not the list. Records logged
    // through a derived logger therefore show up in the handler the test kept, while `base_` grows
    // in the copy alone.
    auto h = std::make_shared<CaptureWithAttrs>(*this);
    h->base_.insert(h->base_.end(), attrs.begin(), attrs.end());
    return h;
  }
  // Returns a copy made under the lock, so the caller can walk it while logging goes on.
  std::vector<log::Record> Records() const {
    std::lock_guard lock(shared_->mu);
    return shared_->records;
  }

 private:
  // Kept behind a shared pointer for two reasons: derived handlers must write to one list, and a
  // mutex member would make the handler uncopyable, which `WithAttrs` relies on.
  struct Shared {
    std::mutex mu;
    std::vector<log::Record> records;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::vector<log::Attr> base_;
};

class ModelAdaptersOpenAI : public ::testing::Test {
 protected:
  // Ownership passes from the result to the raw static pointer, and `TearDownTestSuite` deletes
  // it. If the start fails, the assertion returns early and `fake_` stays null.
  static void SetUpTestSuite() {
    auto f = testing::ModelAPIsFake::Start();
    ASSERT_TRUE(f.has_value()) << f.error().message();
    fake_ = f->release();
  }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  // Tests assert exact request counts, such as one or zero, and those hold only if the fake starts
  // empty.
  void SetUp() override { ASSERT_TRUE(fake_->Reset().has_value()); }

  // Extra options are placed after the two defaults and are applied in order, so a test can pass
  // its own logger and replace the one set here. An empty key also needs
  // `WithOpenAIAllowMissingAPIKey`, or construction fails.
  std::unique_ptr<OpenAIAdapter> adapter(std::vector<OpenAIOption> extra = {},
                                         std::string key = "sk-test") {
    std::vector<OpenAIOption> opts = {WithOpenAIBaseURL(fake_->BaseURL() + "/v1"),
                                      WithOpenAILogger(log::Logger())};
    for (auto& o : extra) opts.push_back(std::move(o));
    auto a = NewOpenAIAdapter(key, opts);
    // EXPECT is used because the fatal ASSERT macros return without a value and so don't compile
    // in a function that returns one.
    EXPECT_TRUE(a.has_value()) << a.error().message();
    return std::move(*a);
  }

  // One scripted answer, one request, the whole stream as text. The answer is queued first; the
  // request itself goes out inside `drain`, not at `Stream`.
  std::vector<std::string> run(const Json& answer, std::vector<Event>* raw = nullptr) {
    EXPECT_TRUE(fake_->Script(answer).has_value());
    auto a = adapter();
    auto s = a->Stream(base::Context::Background(), {{.role = "user", .content = "hi"}},
                       {.model = "gpt-4o"});
    EXPECT_TRUE(s.has_value());
    return drain(**s, raw);
  }

  static testing::ModelAPIsFake* fake_;
};
testing::ModelAPIsFake* ModelAdaptersOpenAI::fake_ = nullptr;

TEST_F(ModelAdaptersOpenAI, StreamHandling) {
  struct Case {
    const char* name;
    // An entry is either an object, which is serialised, or a string, which is sent as it stands.
    // Strings allow input that a JSON value can't hold: broken syntax, a member given twice, or
    // extreme nesting.
    Json chunks;
    std::vector<std::string> want;
  };
  // Without a usage chunk the last line ends in "0/0/0+0", not "none". Empty content gives no
  // token event, so "", "Hel", "lo" yields two tokens and the content "Hello". Tool fragments are
  // joined by index: "", {"path": and "a.txt"} become {"path":"a.txt"}, and a later name without
  // an id is ignored. A finish reason of "length" replaces both the tool call and the complete
  // event with an error, so half-written arguments such as {"text":"unfinis never reach a tool.
  const std::vector<Case> cases = {
      {"text with usage only in the last chunk",
       {chunk({{"role", "assistant"}, {"content", ""}}), chunk({{"content", "Hel"}}),
        chunk({{"content", "lo"}}), chunk(Json::object(), "chatcmpl-1", "stop"), usageChunk(12, 2)},
       {"token:Hel", "token:lo", "complete:chatcmpl-1/Hello/12/2/12+2"}},
      {"a keep-alive chunk gives no message id",
       {{{"id", "ka-1"}, {"model", "keepalive"}, {"choices", Json::array()}},
        chunk({{"content", "x"}}, "chatcmpl-9"),
        chunk({{"content", "y"}}, "chatcmpl-10")},
       {"token:x", "token:y", "complete:chatcmpl-9/xy/0/0/0+0"}},
      {"an id holding keepalive is a keep-alive chunk too",
       {chunk({{"content", "x"}}, "KeepAlive-7"), chunk({{"content", "y"}}, "chatcmpl-2")},
       {"token:x", "token:y", "complete:chatcmpl-2/xy/0/0/0+0"}},
      {"content then reasoning_content in one delta",
       {chunk({{"content", "a"}, {"reasoning_content", "think"}}),
        chunk({{"reasoning_content", 7}})},
       {"token:a", "thinking:think", "complete:chatcmpl-1/a/0/0/0+0"}},
      {"tool call fragments are joined and sent before the complete event",
       {toolFrag(0, "call_1", "read_file", ""), toolFrag(0, nullptr, nullptr, "{\"path\":"),
        toolFrag(0, nullptr, "ignored", "\"a.txt\"}"),
        chunk(Json::object(), "chatcmpl-1", "tool_calls")},
       {"tool:call_1/read_file/{\"path\":\"a.txt\"}", "complete:chatcmpl-1//0/0/0+0"}},
      {"a fragment with a new id restarts its index",
       {toolFrag(0, "call_1", "a", "{\"x\":"), toolFrag(0, "call_2", "b", ""),
        toolFrag(0, nullptr, nullptr, "{}")},
       {"tool:call_2/b/{}", "complete:chatcmpl-1//0/0/0+0"}},
      {"arguments for an index that never had an id are lost",
       {toolFrag(1, nullptr, "x", "{\"a\":1}"), chunk({{"content", "t"}})},
       {"token:t", "complete:chatcmpl-1/t/0/0/0+0"}},
      {"calls come out in index order, whatever order they started in",
       {toolFrag(1, "call_b", "second", "{}"), toolFrag(0, "call_a", "first", ""),
        toolFrag(0, nullptr, nullptr, "{}")},
       {"tool:call_a/first/{}", "tool:call_b/second/{}", "complete:chatcmpl-1//0/0/0+0"}},
      {"a call without arguments has empty input",
       {toolFrag(0, "c", "noargs", nullptr)},
       {"tool:c/noargs/", "complete:chatcmpl-1//0/0/0+0"}},
      {"zero usage keeps earlier counts",
       {chunk({{"content", "a"}}), usageChunk(7, 3), usageChunk(0, 0)},
       {"token:a", "complete:chatcmpl-1/a/7/3/7+3"}},
      {"a reply cut at the token limit is an error, and its tool call never runs",
       {chunk({{"content", "long "}}), toolFrag(0, "call_1", "write", "{\"text\":\"unfinis"),
        chunk(Json::object(), "chatcmpl-1", "length"), usageChunk(10, 4096)},
       {"token:long ", "error:execution/0/final"}},
      {"an error inside the stream ends it with that error",
       {chunk({{"content", "a"}}),
        {{"error", {{"message", "Rate limit reached for requests"}, {"type", "requests"}}}},
        chunk({{"content", "never"}})},
       {"token:a", "error:rate_limit/429/retryable"}},
      {"a null error member is no error",
       {{{"error", nullptr}, {"id", "x"}}, chunk({{"content", "a"}})},
       {"token:a", "complete:x/a/0/0/0+0"}},
      {"a chunk that is not JSON fails the stream",
       {chunk({{"content", "a"}}), "{not json"},
       {"token:a", "error:invalid_request/400/final"}},
      {"a member given twice counts once, the last time",
       {R"({"id":"c","choices":[{"delta":{"content":"first"},"delta":{"content":"second"}}],"usage":{"prompt_tokens":9},"usage":null})"},
       {"token:second", "complete:c/second/0/0/0+0"}},
      {"nesting past the depth bound fails the stream",
       {std::string(R"({"id":"c","x":)") + std::string(20000, '[') + std::string(20000, ']') + "}"},
       {"error:invalid_request/400/final"}},
      {"a fractional index counts as its whole part",
       {R"({"choices":[{"delta":{"tool_calls":[{"index":1.0,"id":"k","function":{"name":"f","arguments":"{}"}}]}}]})"},
       {"tool:k/f/{}", "complete://0/0/0+0"}},
      {"members of the wrong type are skipped",
       {{{"id", 5}, {"choices", {{{"delta", "x"}}, 3, {{"delta", {{"content", 9}}}}}}},
        {{"choices", "no"}, {"usage", {{"prompt_tokens", "9"}}}},
        chunk({{"content", "ok"}})},
       {"token:ok", "complete:chatcmpl-1/ok/0/0/0+0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json frames = Json::array();
    for (const Json& ch : c.chunks) {
      // The blank line ends a server-sent event; without it the parser would run neighbouring
      // frames together.
      frames.push_back("data: " + (ch.is_string() ? ch.get<std::string>() : ch.dump()) + "\n\n");
    }
    // Added to the failing cases too. Their expected lists stop at the error, which shows that
    // later frames, this one included, produce no further event.
    frames.push_back("data: [DONE]\n\n");
    EXPECT_EQ(run({{"status", 200}, {"frames", frames}}), c.want);
  }
}

// The end of the body counts as success if the transfer finished normally and as failure if it was
// cut. A change to how the stream detects its end must keep those two apart.
TEST_F(ModelAdaptersOpenAI, StreamEndingsOtherThanDone) {
  // No [DONE]: the end of the body completes the reply.
  EXPECT_EQ(run({{"status", 200},
                 {"frames", {"data: " + chunk({{"content", "a"}}).dump() + "\n\n", ": ping\n\n"}}}),
            (std::vector<std::string>{"token:a", "complete:chatcmpl-1/a/0/0/0+0"}));
  // A peer that drops the connection mid-body fails the reply.
  std::vector<Event> raw;
  // The role chunk and "a" are the two pieces sent before the cut, so "b" never arrives. Text
  // already received doesn't turn the cut into a completion: the reply ends in an error marked
  // final.
  EXPECT_EQ(run({{"script", "openai_text"}, {"tokens", {"a", "b", "c"}}, {"cut_after", 2}}, &raw),
            (std::vector<std::string>{"token:a", "error:unknown/0/final"}));
  // An event stream with CRLF line ends and comments reads the same.
  EXPECT_EQ(
      run({{"status", 200},
           {"frames", {": hi\r\n\r\ndata: " + chunk({{"content", "z"}}).dump() + "\r\n\r\n"}}}),
      (std::vector<std::string>{"token:z", "complete:chatcmpl-1/z/0/0/0+0"}));
}

// A non-200 answer becomes one error event whose message is "<status> <reason>: <body>", with the
// body unchanged. The category is then read from that text, so wording can outrank the status: the
// 400 that mentions "maximum context length" is context_length, not invalid_request. A 504 matches
// no category and comes out as unknown with status 0.
TEST_F(ModelAdaptersOpenAI, HTTPErrorsAreNormalised) {
  struct Case {
    int status;
    const char* body;
    std::string want;
    std::string want_message;
  };
  const std::vector<Case> cases = {
      {401, R"({"error":{"message":"Incorrect API key provided"}})",
       "error:authentication/401/final",
       R"(401 Unauthorized: {"error":{"message":"Incorrect API key provided"}})"},
      {429, R"({"error":{"message":"slow down"}})", "error:rate_limit/429/retryable",
       R"(429 Too Many Requests: {"error":{"message":"slow down"}})"},
      {500, "oops", "error:server_error/500/retryable", "500 Internal Server Error: oops"},
      {504, "upstream timed out", "error:unknown/0/final",
       "504 Gateway Timeout: upstream timed out"},
      {400, R"({"error":{"message":"This model's maximum context length is 8192"}})",
       "error:context_length/400/final", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    std::vector<Event> raw;
    EXPECT_EQ(run({{"status", c.status}, {"body", c.body}}, &raw),
              (std::vector<std::string>{c.want}));
    // Guards the index below, and shows that nothing follows the error.
    ASSERT_EQ(raw.size(), 1u);
    EXPECT_EQ(raw[0].error->provider, "openai");
    // An empty `want_message` means the text isn't compared for that case.
    if (!c.want_message.empty()) {
      EXPECT_EQ(raw[0].error->message, c.want_message);
    }
  }
  // Here "error" is a plain string instead of an object. The body is quoted as received, so its
  // shape makes no difference to the message.
  std::vector<Event> raw;
  run({{"status", 401}, {"body", "{\"error\":\"bad key\"}"}}, &raw);
  EXPECT_EQ(raw[0].error->Text(),
            "openai: 401 Unauthorized: {\"error\":\"bad key\"} (status=401, retryable=false)");
}

TEST_F(ModelAdaptersOpenAI, NormalizeErrorTable) {
  auto a = adapter();
  struct Case {
    const char* text;
    const char* category;
    int status;
    bool retryable;
  };
  // Order and matching both matter. Text naming both "unauthorized" and 429 is authentication, so
  // that test comes before the rate limit. The status is the category's, not the one in the text:
  // 502 reports 500. Ports 45003 and 5000 contain the digits "500" yet stay unknown, so a bare
  // substring search for the code would break these cases by making a refused connection look like
  // a retryable server error.
  const std::vector<Case> cases = {
      {"429 Too Many Requests", "rate_limit", 429, true},
      {"401 Unauthorized: Incorrect API key provided", "authentication", 401, false},
      {"unauthorized and 429 at once", "authentication", 401, false},
      {"502 Bad Gateway", "server_error", 500, true},
      {"504 Gateway Timeout", "unknown", 0, false},
      {"This Model's MAXIMUM CONTEXT LENGTH is 4096", "context_length", 400, false},
      {"context_length_exceeded", "context_length", 400, false},
      {"flagged by content_filter", "content_filter", 400, false},
      {"Internal Error", "server_error", 500, true},
      {"invalid model", "invalid_request", 400, false},
      {"400 Bad Request", "invalid_request", 400, false},
      {"Post \"http://127.0.0.1:45003/v1/chat/completions\": connect: connection refused",
       "unknown", 0, false},
      {"Post \"http://127.0.0.1:5000/v1/chat/completions\": context canceled", "unknown", 0, false},
      {"something else", "unknown", 0, false},
  };
  for (const auto& c : cases) {
    base::Error err = base::Error::New(c.text);
    ProviderError pe = a->normalizeError(err);
    EXPECT_EQ(pe.category, c.category) << c.text;
    EXPECT_EQ(pe.status_code, c.status) << c.text;
    EXPECT_EQ(pe.retryable, c.retryable) << c.text;
    EXPECT_EQ(pe.message, c.text);
    // The original error must stay attached as the same object, so callers can still test what
    // caused it.
    EXPECT_TRUE(pe.raw && pe.raw->SameAs(err));
    EXPECT_FALSE(pe.retry_after.has_value());
  }
}

TEST_F(ModelAdaptersOpenAI, GoldenRequest) {
  ASSERT_TRUE(fake_->Script({{"script", "openai_text"}, {"tokens", {"ok"}}}).has_value());
  // The same header twice checks that the later value replaces the earlier one instead of being
  // sent beside it.
  auto a = adapter({WithOpenAIHeader("X-Extra", "1"), WithOpenAIHeader("X-Extra", "2")});
  // Nine messages go in and seven come out: the tool message without a result and the unknown role
  // are dropped. Images become data URLs placed before the text, so "PNGDATA" is sent as base64
  // UE5HREFUQQ==. The PDF is left out, and a message with no image left keeps plain string
  // content. For tool results the id comes from the result data, not the message's own field, and
  // an error text wins over the result: "boom" is sent, not "ok".
  std::vector<Message> conv = {
      {.role = "system", .content = "You are terse."},
      {.role = "system", .content = "Second rules."},
      {.role = "user",
       .content = "look",
       .attachments = {{.name = "a.png", .mime_type = "image/png", .data = "PNGDATA"},
                       {.name = "b.pdf", .mime_type = "application/pdf", .data = "%PDF"}}},
      {.role = "user",
       .content = "pdf only",
       .attachments = {{.name = "b.pdf", .mime_type = "application/pdf", .data = "%PDF"}}},
      {.role = "assistant",
       .content = "",
       .tool_calls = {{.id = "call_1", .name = "read_file", .arguments = {R"({"path":"a"})"}}}},
      {.role = "tool",
       .tool_call_id = "ignored",
       .name = "ignored",
       .tool_result = ToolResultData{.tool_call_id = "call_1", .result = "ok", .error = "boom"}},
      {.role = "tool", .tool_result = ToolResultData{.tool_call_id = "call_2", .result = "fine"}},
      {.role = "tool", .content = "no result: dropped"},
      {.role = "narrator", .content = "dropped"},
  };
  // A schema that isn't a JSON object, like [1,2], is treated as if there were none: "parameters"
  // is omitted but the tool is still offered. Title and annotations don't reach the request, and
  // an empty description is sent as "".
  std::vector<Tool> tools = {
      {.name = "read_file",
       .title = "Read",
       .description = "Reads a file",
       .input_schema =
           {R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"]})"},
       .annotations = {R"({"readOnlyHint":true})"}},
      {.name = "bad_schema", .description = "", .input_schema = {"[1,2]"}},
      {.name = "no_schema", .description = "d"},
  };
  auto s = a->Stream(base::Context::Background(), conv,
                     {.model = "gpt-4o", .tools = tools, .max_tokens = 100});
  ASSERT_TRUE(s.has_value());
  // The events don't matter here, but reading them is what makes the request go out.
  drain(**s);
  Json reqs = fake_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["path"], "/v1/chat/completions");
  EXPECT_EQ(reqs[0]["headers"]["authorization"], "Bearer sk-test");
  EXPECT_EQ(reqs[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(reqs[0]["headers"]["x-extra"], "2");
  // The fake records the body as text. Parsing it makes the comparison one of values, so the order
  // in which the adapter writes members doesn't matter.
  Json body = Json::parse(reqs[0]["body"].get<std::string>());
  // The match is exact, so an extra member fails as surely as a missing one. No "temperature" is
  // expected because none was given and this model gets no default.
  Json want = Json::parse(R"({
    "model": "gpt-4o",
    "messages": [
      {"role": "system", "content": "You are terse."},
      {"role": "system", "content": "Second rules."},
      {"role": "user", "content": [
        {"type": "image_url", "image_url": {"url": "data:image/png;base64,UE5HREFUQQ=="}},
        {"type": "text", "text": "look"}]},
      {"role": "user", "content": "pdf only"},
      {"role": "assistant", "content": "", "tool_calls": [
        {"id": "call_1", "type": "function", "function": {"name": "read_file", "arguments": "{\"path\":\"a\"}"}}]},
      {"role": "tool", "tool_call_id": "call_1", "content": "boom"},
      {"role": "tool", "tool_call_id": "call_2", "content": "fine"}
    ],
    "stream_options": {"include_usage": true},
    "max_tokens": 100,
    "tools": [
      {"type": "function", "function": {"name": "read_file", "description": "Reads a file",
        "parameters": {"type": "object", "properties": {"path": {"type": "string"}}, "required": ["path"]}}},
      {"type": "function", "function": {"name": "bad_schema", "description": ""}},
      {"type": "function", "function": {"name": "no_schema", "description": "d"}}
    ],
    "stream": true
  })");
  EXPECT_EQ(body, want) << body.dump(2);
}

TEST_F(ModelAdaptersOpenAI, ModelRules) {
  auto a = adapter();
  std::vector<Message> conv = {{.role = "system", .content = ""}, {.role = "user", .content = "q"}};
  struct Case {
    const char* model;
    int64_t max_tokens;
    std::optional<double> temperature;
    Json want_subset;  // members that must be there
    std::vector<const char*> absent;
  };
  // The o-series takes its limit as "max_completion_tokens" and gets no temperature, even when the
  // caller sets 0.2. Other models use "max_tokens". A limit of 0 means unset and sends neither
  // member. With no temperature given, qwen3-coder falls back to its default of 0.55, while gpt-4o
  // sends none.
  const std::vector<Case> cases = {
      {"o3-mini", 4096, 0.2, {{"max_completion_tokens", 4096}}, {"max_tokens", "temperature"}},
      {"O4-mini", 10, std::nullopt, {{"max_completion_tokens", 10}}, {"max_tokens", "temperature"}},
      {"o1",
       0,
       std::nullopt,
       Json::object(),
       {"max_tokens", "max_completion_tokens", "temperature"}},
      {"gpt-4o",
       0,
       std::nullopt,
       {{"stream_options", {{"include_usage", true}}}},
       {"max_tokens", "max_completion_tokens", "temperature", "tools"}},
      {"gpt-4o", 50, 0.3, {{"max_tokens", 50}, {"temperature", 0.3}}, {"max_completion_tokens"}},
      {"qwen3-coder", 0, std::nullopt, {{"temperature", 0.55}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    StreamOptions opts{.model = c.model, .max_tokens = c.max_tokens, .temperature = c.temperature};
    // `buildParams` expects the temperature to be resolved already, so a direct caller has to fill
    // in the model's default first.
    if (!opts.temperature) opts.temperature = GetDefaultTemperature(c.model);
    // Dumping and parsing again converts the adapter's ordered JSON into the type used for
    // comparison here.
    Json p = Json::parse(a->buildParams(conv, opts).dump());
    // Indexing a missing member inserts null instead of throwing, so an absent member shows up as
    // a failed comparison with its name.
    for (auto& [k, v] : c.want_subset.items()) EXPECT_EQ(p[k], v) << k;
    for (const char* k : c.absent) EXPECT_FALSE(p.contains(k)) << k;
    bool o = isOSeriesModel(c.model);
    // O-series models get the system prompt under the role "developer". An empty system message is
    // kept, not dropped.
    EXPECT_EQ(p["messages"][0], (Json{{"role", o ? "developer" : "system"}, {"content", ""}}));
  }
  EXPECT_FALSE(isOSeriesModel("gpt-4o"));
  // "go1" contains "o1" but doesn't begin with it, so the match must be on the prefix.
  EXPECT_FALSE(isOSeriesModel("go1"));
}

TEST_F(ModelAdaptersOpenAI, CredentialsAndAttributionHeaders) {
  // No key allowed: no authorization header at all.
  ASSERT_TRUE(fake_->Script({{"script", "openai_text"}}).has_value());
  auto keyless = adapter({WithOpenAIAllowMissingAPIKey(), WithOpenAIProviderName("local")}, "");
  // The temporary result owns the stream and lives until the end of the full expression, so the
  // reference handed to `drain` stays valid throughout.
  drain(**keyless->Stream(base::Context::Background(), {}, {.model = "m"}));
  // OpenRouter sends neither attribution header.
  ASSERT_TRUE(fake_->Script({{"script", "openai_text"}}).has_value());
  auto router =
      NewOpenRouterAdapter("or-key", {WithOpenRouterBaseURL(fake_->BaseURL() + "/api/v1")});
  ASSERT_TRUE(router.has_value());
  EXPECT_EQ((*router)->Provider(), "openrouter");
  drain(**(*router)->Stream(base::Context::Background(), {}, {.model = "m"}));
  Json reqs = fake_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_FALSE(reqs[0]["headers"].contains("authorization"));
  // An empty conversation is still sent as an empty array, not as null or a missing member.
  EXPECT_EQ(Json::parse(reqs[0]["body"].get<std::string>())["messages"], Json::array());
  EXPECT_EQ(reqs[1]["path"], "/api/v1/chat/completions");
  EXPECT_EQ(reqs[1]["headers"]["authorization"], "Bearer or-key");
  EXPECT_FALSE(reqs[1]["headers"].contains("http-referer"));
  EXPECT_FALSE(reqs[1]["headers"].contains("x-title"));

  // A missing key is reported when the adapter is built, before any stream exists, and the message
  // carries the configured provider name.
  auto no_key = NewOpenAIAdapter("", {WithOpenAIProviderName("groq")});
  ASSERT_FALSE(no_key.has_value());
  EXPECT_EQ(no_key.error().message(), "groq: API key is required (status=400, retryable=false)");
  auto router_no_key = NewOpenRouterAdapter("", {WithOpenRouterBaseURL("http://x")});
  ASSERT_FALSE(router_no_key.has_value());
  EXPECT_EQ(router_no_key.error().message(),
            "openrouter: API key is required (status=400, retryable=false)");
  auto default_router = NewOpenRouterAdapter("k");
  ASSERT_TRUE(default_router.has_value());
  EXPECT_EQ((*default_router)->BaseURL(), FindProviderDef("openrouter")->base_url);
}

// Pins down that opening a stream is free of network traffic, and that a context cancelled before
// the first read prevents the request altogether.
TEST_F(ModelAdaptersOpenAI, StreamSendsNothingUntilRead) {
  auto a = adapter();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto s = a->Stream(ctx, {{.role = "user", .content = "hi"}}, {.model = "gpt-4o"});
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(fake_->Requests().size(), 0u);
  cancel();
  std::vector<Event> raw;
  EXPECT_EQ(drain(**s, &raw), (std::vector<std::string>{"error:execution/0/retryable"}));
  // The status is 0 for a cancellation, and the text then leaves the status out instead of
  // printing "status=0".
  EXPECT_EQ(raw[0].error->Text(), "openai: context cancelled (retryable=true)");
  EXPECT_TRUE(raw[0].error->raw && base::Is(*raw[0].error->raw, base::ErrCanceled));
  EXPECT_EQ(fake_->Requests().size(), 0u);
}

TEST_F(ModelAdaptersOpenAI, CancellationEndsAStalledTransfer) {
  // The peer sends the role chunk and "a", then goes quiet with the connection open, so the second
  // `Next` has nothing to return and must wait.
  ASSERT_TRUE(fake_->Script({{"script", "openai_text"}, {"tokens", {"a", "b"}}, {"stall_after", 2}})
                  .has_value());
  auto a = adapter();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto s = a->Stream(ctx, {{.role = "user", .content = "hi"}}, {.model = "gpt-4o"});
  ASSERT_TRUE(s.has_value());
  auto first = (*s)->Next();  // the role chunk gives nothing; "a" is the first event
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(describe(*first), "token:a");
  EXPECT_EQ(fake_->ActiveStreams(), 1);
  auto started = std::chrono::steady_clock::now();
  // The lambda holds its own copy of the cancel function. The `jthread` joins when it is
  // destroyed, so the thread can't outlive this test even if an assertion returns early.
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(50ms);  // let Next block on the silent peer
    cancel();
  });
  auto ev = (*s)->Next();
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(describe(*ev), "error:execution/0/retryable");
  // The cancellation is reported once; after the error event the stream is over.
  EXPECT_FALSE((*s)->Next().has_value());
  // The delay is recorded for reference, with no limit asserted, so a slow machine doesn't fail
  // the test.
  RecordProperty(
      "cancel_to_return_ms",
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  // The transfer is gone: the fake sees its client leave.
  int active = -1;
  // Polls for up to about 2 seconds (200 waits of 10 ms), since the fake notices the disconnect a
  // little later. The stream `s` is still alive here, so it is the cancellation, not the
  // destructor, that closes the connection.
  for (int i = 0; i < 200 && (active = fake_->ActiveStreams()) != 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(active, 0);
}

TEST_F(ModelAdaptersOpenAI, CancellationWinsOverQueuedEvents) {
  // One chunk with two choices queues two tokens at once.
  Json two = {{"id", "c"},
              {"choices",
               {{{"index", 0}, {"delta", {{"content", "x"}}}},
                {{"index", 1}, {"delta", {{"content", "y"}}}}}}};
  ASSERT_TRUE(fake_
                  ->Script({{"status", 200},
                            {"frames", {"data: " + two.dump() + "\n\n", "data: [DONE]\n\n"}}})
                  .has_value());
  auto a = adapter();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto s = a->Stream(ctx, {}, {.model = "gpt-4o"});
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(describe(*(*s)->Next()), "token:x");
  cancel();
  // "y" has already been parsed and queued, yet the cancelled context is checked first: neither
  // "y" nor a complete event comes out.
  EXPECT_EQ(drain(**s), (std::vector<std::string>{"error:execution/0/retryable"}));
}

TEST_F(ModelAdaptersOpenAI, AnUnreachableEndpointIsAnErrorEvent) {
  auto a = NewOpenAIAdapter(
      "k", {WithOpenAIBaseURL("http://127.0.0.1:1/v1"), WithOpenAILogger(log::Logger())});
  ASSERT_TRUE(a.has_value());
  auto s = (*a)->Stream(base::Context::Background(), {}, {.model = "gpt-4o"});
  // Opening succeeds even though the endpoint can't be reached. Callers must look for the failure
  // among the events.
  ASSERT_TRUE(s.has_value());
  std::vector<Event> raw;
  EXPECT_EQ(drain(**s, &raw), (std::vector<std::string>{"error:unknown/0/final"}));
  EXPECT_NE(raw[0].error->message.find("connection refused"), std::string::npos)
      << raw[0].error->message;
}

TEST_F(ModelAdaptersOpenAI, StreamsOfOneAdapterAreIndependent) {
  // Answers are handed out in the order requests arrive, and a request goes out at a stream's
  // first `Next`. The order of the first reads below, not that of the `Stream` calls, decides
  // which stream gets "A".
  ASSERT_TRUE(fake_->Script({{"script", "openai_text"}, {"tokens", {"a1", "a2"}}, {"id", "A"}})
                  .has_value());
  ASSERT_TRUE(fake_->Script({{"script", "openai_text"}, {"tokens", {"b1", "b2"}}, {"id", "B"}})
                  .has_value());
  auto a = adapter();
  auto s1 = a->Stream(base::Context::Background(), {}, {.model = "gpt-4o"});
  auto s2 = a->Stream(base::Context::Background(), {}, {.model = "gpt-4o"});
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(describe(*(*s1)->Next()), "token:a1");  // s1 takes the first answer
  EXPECT_EQ(describe(*(*s2)->Next()), "token:b1");
  // Reading the streams in turn and then draining each shows that text and message id are kept per
  // stream: "a1a2" has no trace of "b1".
  EXPECT_EQ(drain(**s1), (std::vector<std::string>{"token:a2", "complete:A/a1a2/0/0/0+0"}));
  EXPECT_EQ(drain(**s2), (std::vector<std::string>{"token:b2", "complete:B/b1b2/0/0/0+0"}));
}

TEST_F(ModelAdaptersOpenAI, LogsStartAndCompletion) {
  ASSERT_TRUE(fake_
                  ->Script({{"script", "openai_text"},
                            {"tokens", {"a"}},
                            {"usage", {{"prompt_tokens", 3}, {"completion_tokens", 1}}}})
                  .has_value());
  auto capture = std::make_shared<CaptureWithAttrs>();
  // The capturing logger comes after the helper's default and so takes its place.
  auto a = adapter({WithOpenAILogger(log::Logger(capture)), WithOpenAIProviderName("groq")});
  drain(**a->Stream(base::Context::Background(), {{.role = "user", .content = "q"}},
                    {.model = "m", .tools = {{.name = "t"}}}));
  auto recs = capture->Records();
  // Exactly two records for a normal reply: no log line per token, and none from elsewhere in the
  // adapter.
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].message, "stream starting");
  EXPECT_EQ(recs[1].message, "stream complete");
  const log::Value* provider = log::testing::Attr(recs[0], "provider");
  ASSERT_NE(provider, nullptr);
  EXPECT_EQ(provider->string(), "groq");
  EXPECT_TRUE(log::testing::Attr(recs[0], "has_tools")->boolean());
  // The logged count is the reply's "completion_tokens", here 1, and not the 3 prompt tokens.
  EXPECT_EQ(log::testing::Attr(recs[1], "output_tokens")->int64(), 1);
  EXPECT_EQ(log::testing::Attr(recs[1], "finish_reason")->string(), "stop");
}

}  // namespace
}  // namespace velmora::llm
