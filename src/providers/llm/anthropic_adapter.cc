// The Anthropic Messages adapter: request conversion, the event mapping of
// the stream and the classification of failures.
#include "providers/llm/anthropic_adapter.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "base/base64.h"
#include "base/json.h"
#include "base/strings.h"
#include "providers/llm/error_text.h"
#include "providers/llm/factory.h"
#include "providers/llm/json_scan.h"
#include "providers/llm/providers.h"
#include "providers/llm/sse_event_stream.h"

namespace velmora::llm {
namespace {

// Used for the metadata lookup, the logger's attribute and the provider field of errors, so all of
// them name the provider alike.
constexpr std::string_view kProvider = "anthropic";

using Json = AnthropicAdapter::Json;

Json ephemeral() { return Json{{"type", "ephemeral"}}; }

// The mark asks the service to cache the prompt up to and including this block. Callers must keep
// the number of marks small, as a request may carry only four.
Json textBlock(const std::string& text, bool cache_mark) {
  Json b = {{"type", "text"}, {"text", text}};
  if (cache_mark) b["cache_control"] = ephemeral();
  return b;
}

// The tool-use input the service accepts: the call's arguments when they are
// a JSON object. A call streamed without any input piece (a tool that takes
// no arguments) or with broken arguments goes back as {}, since the service
// refuses a tool_use block whose input is not an object.
Json toolUseInput(const RawJSON& arguments) {
  if (arguments.empty()) return Json::object();
  // Text that does not parse and valid JSON of another type, such as [1], end up the same way, as
  // an empty object.
  auto v = base::ParseOrderedJSON(arguments.text);
  if (!v || !v->is_object()) return Json::object();
  return std::move(*v);
}

// A row matches when any of its needles occurs in the lowercased error text, so needles must be
// lower case. Order matters: "too many requests" must meet the rate limit row before "too many" in
// the context length row, and "invalid api key" must come before plain "invalid".
struct ErrorRule {
  std::array<std::string_view, 3> needles;
  std::string_view category;
  // The status reported for the row, not one read from the text: an error that mentions 502 is
  // reported as 500.
  int status;
  bool retryable;
};

// First matching row wins.
constexpr std::array<ErrorRule, 9> kErrorRules = {{
    {{"authentication", "invalid api key", "unauthorized"}, kCategoryAuthentication, 401, false},
    {{"rate limit", "too many requests", "429"}, kCategoryRateLimit, 429, true},
    {{"too long", "too many", "context length"}, kCategoryContextLength, 400, false},
    {{"overloaded", "", ""}, kCategoryServerError, 529, true},
    {{"gateway timeout", "504", ""}, kCategoryServerError, 504, true},
    {{"500", "502", "503"}, kCategoryServerError, 500, true},
    {{"server error", "internal error", ""}, kCategoryServerError, 500, true},
    {{"invalid", "bad request", ""}, kCategoryInvalidRequest, 400, false},
    {{"400", "", ""}, kCategoryInvalidRequest, 400, false},
}};

// The error types of the service's error object, with the status the service
// documents for each, so an error inside a stream is classified like the same
// failure arriving as an HTTP answer.
struct StreamErrorType {
  // Compared for equality, unlike the needles above.
  std::string_view type;
  std::string_view category;
  int status;
  bool retryable;
};
// Types that are not listed keep what the text rules found. For example, "stream error:
// invalid_request_error" contains "invalid" and becomes an invalid request with status 400.
constexpr std::array<StreamErrorType, 5> kStreamErrorTypes = {{
    {"authentication_error", kCategoryAuthentication, 401, false},
    {"rate_limit_error", kCategoryRateLimit, 429, true},
    {"overloaded_error", kCategoryServerError, 529, true},
    {"api_error", kCategoryServerError, 500, true},
    {"timeout_error", kCategoryServerError, 504, true},
}};

// Returns an empty string for a non-object, a missing key or a value that is not a string, so
// callers need no checks of their own.
std::string strMember(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Returns a reference into obj, which must outlive it, or to one shared null value. Lookups can
// therefore be chained without testing each step.
const nlohmann::json& member(const nlohmann::json& obj, std::string_view key) {
  static const nlohmann::json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

// The members of a stream event the adapter reads, scanned without building
// the event's document (one of these per token). A member of another JSON
// type than expected reads as absent.
struct EventFields {
  // Stays false for valid JSON of another kind, such as a bare array, which OnRecord then refuses.
  bool object = false;  // the record is a JSON object
  std::string type;
  // An event without an index reads as block 0.
  int64_t index = 0;
  std::string message_id;
  // Zero also stands for absent, so the stream only takes over counts above zero.
  int64_t input_tokens = 0;   // message.usage.input_tokens
  int64_t output_tokens = 0;  // usage.output_tokens
  std::string delta_type;
  std::string text;
  std::string partial_json;
  std::string stop_reason;
  std::string block_type;
  std::string block_id;
  std::string block_name;
};

// A SAX handler that tracks its place in path_ and stores only wanted values. For
// {"delta":{"text":"Hi"}}, the key "delta" becomes kDelta, the object opens under that code,
// "text" inside it becomes kDeltaText, and the string callback then fills f.text. The callbacks
// here return true, so parsing runs on and syntax errors late in the record are still found.
class EventScan : public JSONScan {
 public:
  explicit EventScan(EventFields& f) : f_(f) {}

  bool key(json::string_t& k) {
    // Keys inside an array map to kOther, so a "type" or "text" of some array element cannot
    // overwrite the event's own.
    path_.Key(path_.InArray() ? ScanPath::kOther : child(path_.Container(), k));
    return true;
  }
  bool start_object(std::size_t) {
    if (path_.AtTop()) {
      f_.object = true;
      path_.OpenObject(ScanPath::kRoot);
    } else {
      // A nested object takes the code of the member it is stored under. An unknown member opens
      // as kOther, and everything below it is then ignored as well.
      path_.OpenObject(path_.Member());
    }
    return true;
  }
  bool start_array(std::size_t) {
    path_.OpenArray(ScanPath::kOther);
    return true;
  }
  bool end_object() {
    path_.Close();
    return true;
  }
  bool end_array() {
    path_.Close();
    return true;
  }
  // Moving out of v spares a copy per token; the parser hands over a mutable string for this
  // purpose. If a key occurs twice, the later value wins.
  bool string(json::string_t& v) {
    switch (path_.Member()) {
      case kType:
        f_.type = std::move(v);
        break;
      case kMessageID:
        f_.message_id = std::move(v);
        break;
      case kDeltaType:
        f_.delta_type = std::move(v);
        break;
      case kDeltaText:
        f_.text = std::move(v);
        break;
      case kPartialJSON:
        f_.partial_json = std::move(v);
        break;
      case kStopReason:
        f_.stop_reason = std::move(v);
        break;
      case kBlockType:
        f_.block_type = std::move(v);
        break;
      case kBlockID:
        f_.block_id = std::move(v);
        break;
      case kBlockName:
        f_.block_name = std::move(v);
        break;
      default:
        break;
    }
    return true;
  }
  // The parser reports negative integers here and the others through number_unsigned, so both must
  // reach setInt.
  bool number_integer(json::number_integer_t v) {
    setInt(v);
    return true;
  }
  bool number_unsigned(json::number_unsigned_t v) {
    // A value beyond the signed range is skipped and leaves the field's default, since the cast
    // could not represent it.
    if (v <= static_cast<json::number_unsigned_t>(INT64_MAX)) setInt(static_cast<int64_t>(v));
    return true;
  }

 private:
  // The codes share one int with ScanPath::kRoot and ScanPath::kOther and must stay distinct from
  // both. A code serves both as the member just read and as the container opened under it.
  enum : int {
    kType = 1,
    kIndex,
    kMessage,
    kUsage,
    kDelta,
    kBlock,
    kMessageID,
    kMessageUsage,
    kInputTokens,
    kOutputTokens,
    kDeltaType,
    kDeltaText,
    kPartialJSON,
    kStopReason,
    kBlockType,
    kBlockID,
    kBlockName,
  };

  // The parent decides what a name means: "type" is kType at the root, kDeltaType in the delta and
  // kBlockType in the content block. Likewise, input tokens are read only from the message's usage
  // and output tokens only from the root's usage. A new field needs a code, a line here and a case
  // in string() or setInt().
  static int child(int parent, std::string_view k) {
    switch (parent) {
      case ScanPath::kRoot:
        if (k == "type") return kType;
        if (k == "index") return kIndex;
        if (k == "delta") return kDelta;
        if (k == "usage") return kUsage;
        if (k == "message") return kMessage;
        if (k == "content_block") return kBlock;
        break;
      case kMessage:
        if (k == "id") return kMessageID;
        if (k == "usage") return kMessageUsage;
        break;
      case kMessageUsage:
        if (k == "input_tokens") return kInputTokens;
        break;
      case kUsage:
        if (k == "output_tokens") return kOutputTokens;
        break;
      case kDelta:
        if (k == "type") return kDeltaType;
        if (k == "text") return kDeltaText;
        if (k == "partial_json") return kPartialJSON;
        if (k == "stop_reason") return kStopReason;
        break;
      case kBlock:
        if (k == "type") return kBlockType;
        if (k == "id") return kBlockID;
        if (k == "name") return kBlockName;
        break;
      default:
        break;
    }
    return ScanPath::kOther;
  }

  // An integer found where a string is expected matches no case and is dropped.
  void setInt(int64_t v) {
    switch (path_.Member()) {
      case kIndex:
        f_.index = v;
        break;
      case kInputTokens:
        f_.input_tokens = v;
        break;
      case kOutputTokens:
        f_.output_tokens = v;
        break;
      default:
        break;
    }
  }

  EventFields& f_;
  ScanPath path_;
};

// One Messages API call, read on the consumer's thread.
class AnthropicStream final : public SSEEventStream {
 public:
  // The members hold the state of one reply and are not reset, so each call needs a new stream.
  AnthropicStream(base::Context ctx, Opener open, log::Logger logger, std::string model)
      : SSEEventStream(std::move(ctx), std::string(kProvider), {.mode = sse::Mode::kEvents},
                       std::move(open)),
        logger_(std::move(logger)),
        model_(std::move(model)) {}

 protected:
  // Runs once per record and keeps the reply's state in the members. Text goes out as it arrives,
  // while a tool call is built up by block index from start through deltas to stop, then waits for
  // the message's stop reason.
  void OnRecord(const sse::Event& record) override {
    EventFields f;
    EventScan scan(f);
    // The object test is needed besides the parse result, because a bare number or array is valid
    // JSON too.
    if (!nlohmann::json::sax_parse(record.data, &scan) || !f.object) {
      End(Event::Error(normalizeText(fmt::format("malformed {} event in stream",
                                                 record.event.empty() ? "an" : record.event))));
      return;
    }
    std::string& type = f.type;
    // Falls back to the SSE event name when the data has no string "type".
    if (type.empty()) type = record.event;

    if (type == "content_block_delta") {
      if (f.delta_type == "text_delta") {
        // The append must come before the move below, which empties f.text. The joined text
        // becomes the content of the completion event.
        text_ += f.text;
        out(Event::Token(std::move(f.text)));
      } else if (f.delta_type == "input_json_delta") {
        // Pieces for an index that no tool_use block has opened are ignored. A piece is only a
        // fragment of JSON, so it is joined here and not parsed.
        auto it = tools_.find(f.index);
        if (it != tools_.end()) it->second.arguments += f.partial_json;
      }
    } else if (type == "message_start") {
      message_id_ = std::move(f.message_id);
      if (f.input_tokens > 0) input_ = f.input_tokens;
    } else if (type == "message_delta") {
      // The service reports a running total, so the value replaces the earlier one and is not
      // added to it.
      if (f.output_tokens > 0) output_ = f.output_tokens;
      // Must be tested before the general release below, which would send the held tool calls of a
      // reply that was cut.
      if (f.stop_reason == "max_tokens") {
        finishCut();
        return;
      }
      // Any other stop reason means the held calls are whole. A message_delta without a reason
      // leaves them held.
      if (!f.stop_reason.empty()) release();
    } else if (type == "content_block_start") {
      if (f.block_type == "tool_use") {
        // Assigning replaces any unfinished call under the same index and starts with empty
        // arguments, which the deltas then fill.
        tools_[f.index] = ToolCallDelta{
            .index = f.index, .id = std::move(f.block_id), .name = std::move(f.block_name)};
      }
    } else if (type == "content_block_stop") {
      auto it = tools_.find(f.index);
      if (it != tools_.end()) {
        // Moved out first, because erase destroys the entry.
        ToolCallDelta d = std::move(it->second);
        tools_.erase(it);
        // Held until the reply's stop reason says the call was not cut.
        holding_ = true;
        // holding_ is already set, so this call itself goes to the held queue. A block without any
        // delta yields an empty input, which toolUseInput later turns into {}.
        out(Event::ToolCall(
            {.id = std::move(d.id), .name = std::move(d.name), .input = std::move(d.arguments)}));
      }
    } else if (type == "message_stop") {
      // Only noted here; the completion event is sent when the body ends.
      saw_stop_ = true;
    } else if (type == "error") {
      // The text that waited behind a tool call is still delivered, ahead of the terminal error,
      // but the calls of a failed reply are not.
      release(/*drop_tool_calls=*/true);
      End(Event::Error(AnthropicAdapter::streamError(record.data)));
    }
    // "ping" and every other type: nothing.
  }

  // The end of the body alone does not prove success; message_stop must have been seen before a
  // completion event is sent.
  void OnEnd() override {
    if (!saw_stop_) {
      // The body ended cleanly but the reply did not: a cut connection or a
      // proxy that gave up. Reporting it as completed would hide the loss.
      release(/*drop_tool_calls=*/true);
      End(Event::Error(normalizeText("stream ended before the reply was complete")));
      return;
    }
    // Needed for a reply that reached message_stop without giving a stop reason; its held events
    // would otherwise be lost before the completion event.
    release();
    logger_.Info("stream complete", {log::String("model", model_), log::Int("input_tokens", input_),
                                     log::Int("output_tokens", output_)});
    Usage usage{.prompt_tokens = input_, .completion_tokens = output_};
    End(Event::Complete({.message_id = message_id_,
                         .content = text_,
                         .input_tokens = input_,
                         .output_tokens = output_,
                         .usage = usage}));
  }

  ProviderError NormalizeError(const base::Error& err) override {
    return AnthropicAdapter::normalizeError(err);
  }

 private:
  // Sends the event now, or keeps it behind a held tool call so stream order
  // is kept.
  void out(Event ev) {
    if (holding_) {
      held_.push_back(std::move(ev));
    } else {
      Emit(std::move(ev));
    }
  }

  // Sends the held events in arrival order and returns to direct sending. With a held tool call
  // followed by the token "x", a plain release emits both in that order, and a dropping one emits
  // only the token. With nothing held it emits nothing.
  void release(bool drop_tool_calls = false) {
    for (auto& ev : held_) {
      if (drop_tool_calls && ev.type == EventType::kToolCall) continue;
      Emit(std::move(ev));
    }
    held_.clear();
    holding_ = false;
  }

  // The service stopped at the output token limit: the text streamed so far
  // stays, a tool call (whole or cut) is not run, and the round fails.
  void finishCut() {
    release(/*drop_tool_calls=*/true);
    logger_.Info("stream stopped at the output token limit",
                 {log::String("model", model_), log::Int("output_tokens", output_)});
    End(Event::Error(TokenLimitError(std::string(kProvider))));
  }

  // Sends locally made texts through the same rule table as transport errors, so both get their
  // category in one place.
  static ProviderError normalizeText(std::string text) {
    return AnthropicAdapter::normalizeError(base::Error::New(std::move(text)));
  }

  log::Logger logger_;
  std::string model_;
  std::string message_id_;
  std::string text_;
  int64_t input_ = 0;
  int64_t output_ = 0;
  // The tool_use blocks that have started but not stopped, by block index, so calls whose pieces
  // interleave stay apart.
  std::map<int64_t, ToolCallDelta> tools_;
  // Between records, held_ has entries exactly while this is true; release() resets both together.
  bool holding_ = false;
  std::deque<Event> held_;
  bool saw_stop_ = false;
};

}  // namespace

// The option owns its copy of the URL and can be applied to more than one configuration. An empty
// URL selects the default endpoint in NewAnthropicAdapter.
AnthropicOption WithAnthropicBaseURL(std::string url) {
  return [url = std::move(url)](AnthropicConfig& c) { c.base_url = url; };
}
AnthropicOption WithAnthropicLogger(log::Logger logger) {
  return [logger = std::move(logger)](AnthropicConfig& c) { c.logger = logger; };
}
// Replaces the adapter's default client options as a whole; the two are not merged.
AnthropicOption WithAnthropicHTTPOptions(http::ClientOptions options) {
  return [options = std::move(options)](AnthropicConfig& c) { c.http = options; };
}

// Fixed values for the whole adapter; no model is consulted.
Capabilities AnthropicAdapter::GetCapabilities() const {
  return {.vision = true,
          .function_calling = true,
          .streaming = true,
          .system_prompt = true,
          .max_context_tokens = 200000};
}

ProviderMetadata AnthropicAdapter::GetMetadata() const {
  return MetadataFromProviderDef(kProvider);
}

// Answers from the metadata's model list and leaves the context unused.
base::Result<std::vector<Model>> AnthropicAdapter::ListModels(const base::Context&) const {
  return GetMetadata().known_models;
}

// Returns the conversation and appends the system messages to system_text, because the service
// takes the system prompt outside the message list. Two system messages "A" and "B" give "A", a
// blank line, then "B". The caller passes in an empty string.
Json AnthropicAdapter::convertMessages(const std::vector<Message>& messages,
                                       std::string& system_text) {
  Json out = Json::array();
  int conversation = 0;  // conversation messages before the current one
  for (const Message& m : messages) {
    // Only the text of the first two conversation messages can carry a cache mark. With the one on
    // the system block, a request has at most three, below the service's limit of four.
    const bool mark = conversation < 2;
    if (m.role == "system") {
      if (!system_text.empty()) system_text += "\n\n";
      system_text += m.content;
      continue;
    }
    if (m.role == "user") {
      Json blocks = Json::array();
      for (const Attachment& a : m.attachments) {
        // Attachments other than images are left out of the request.
        if (!isImageAttachment(a)) continue;
        blocks.push_back({{"type", "image"},
                          {"source",
                           {{"type", "base64"},
                            {"media_type", a.mime_type},
                            {"data", base::Base64Encode(a.data)}}}});
      }
      // The service refuses empty text blocks; beside an image the text is
      // simply left out.
      if (!m.content.empty() || blocks.empty()) blocks.push_back(textBlock(m.content, mark));
      out.push_back({{"role", "user"}, {"content", std::move(blocks)}});
    } else if (m.role == "assistant") {
      Json blocks = Json::array();
      // Empty text is left out, so a turn that only calls tools consists of tool_use blocks alone.
      if (!m.content.empty()) blocks.push_back(textBlock(m.content, mark));
      for (const ToolCall& c : m.tool_calls) {
        blocks.push_back({{"type", "tool_use"},
                          {"id", c.id},
                          {"name", c.name},
                          {"input", toolUseInput(c.arguments)}});
      }
      // A turn with neither text nor calls is dropped, yet it still counts towards the two marked
      // messages.
      if (!blocks.empty()) out.push_back({{"role", "assistant"}, {"content", std::move(blocks)}});
    } else if (m.role == "tool") {
      // The service has no tool role: a result travels as a user message, tied to its call by the
      // tool_use id.
      if (m.tool_result) {
        const ToolResultData& r = *m.tool_result;
        // An error text takes precedence over the result, and its presence alone sets is_error
        // below.
        const std::string& text = r.error.empty() ? r.result : r.error;
        Json block = {{"type", "tool_result"}, {"tool_use_id", r.tool_call_id}};
        // A tool that printed nothing gets no content: the service refuses an
        // empty text block, and the content of a result is optional.
        if (!text.empty()) block["content"] = Json::array({textBlock(text, false)});
        block["is_error"] = !r.error.empty();
        out.push_back({{"role", "user"}, {"content", Json::array({std::move(block)})}});
      }
    } else {
      continue;  // unknown roles neither convert nor count
    }
    ++conversation;
  }
  return out;
}

// Rebuilds each input schema with the type "object" and takes over only "properties" and
// "required". Other keywords of the tool's schema do not reach the service.
Json AnthropicAdapter::convertTools(const std::vector<Tool>& tools) {
  Json out = Json::array();
  for (const Tool& t : tools) {
    Json schema = {{"type", "object"}};
    Json required = nullptr;
    if (auto v = base::ParseOrderedJSON(t.input_schema.text); v && v->is_object()) {
      if (auto it = v->find("properties"); it != v->end()) schema["properties"] = *it;
      if (auto it = v->find("required"); it != v->end()) required = *it;
    }
    schema["required"] = std::move(required);
    out.push_back(
        {{"name", t.name}, {"description", t.description}, {"input_schema", std::move(schema)}});
  }
  return out;
}

// Builds the body without the "stream" member, which Stream adds.
Json AnthropicAdapter::buildRequest(const std::vector<Message>& messages,
                                    const StreamOptions& options) {
  std::string system_text;
  // Must run before the system_text test below, since this call fills it.
  Json conv = convertMessages(messages, system_text);
  // The service requires max_tokens, so a value below 1, such as an unset 0, is replaced by the
  // default.
  Json body = {
      {"model", options.model},
      {"max_tokens", options.max_tokens >= 1 ? options.max_tokens : kAnthropicDefaultMaxTokens}};
  body["messages"] = std::move(conv);
  if (!system_text.empty()) {
    // Sent as a block array and not as a plain string, because only a block can carry the cache
    // mark.
    body["system"] = Json::array({textBlock(system_text, true)});
  }
  if (options.temperature) body["temperature"] = *options.temperature;
  if (!options.tools.empty()) body["tools"] = convertTools(options.tools);
  return body;
}

// Classifies by text alone. Matching uses a lowercased copy, while the result keeps the original
// message and error.
ProviderError AnthropicAdapter::normalizeError(const base::Error& err) {
  std::string text = base::ToLowerASCII(ClassifiedErrorText(err.message()));
  // These values stand when no rule matches: unknown category, status 0 and no retry.
  ProviderError pe{.category = std::string(kCategoryUnknown),
                   .message = err.message(),
                   .status_code = 0,
                   .retryable = false,
                   .provider = std::string(kProvider),
                   .raw = err};
  for (const ErrorRule& rule : kErrorRules) {
    for (std::string_view needle : rule.needles) {
      // The skip is essential: an empty needle is found in every text, so a row with an unused
      // slot would match any error.
      if (needle.empty() || text.find(needle) == std::string::npos) continue;
      pe.category = std::string(rule.category);
      pe.status_code = rule.status;
      pe.retryable = rule.retryable;
      return pe;
    }
  }
  return pe;
}

// Reads the error event's data a second time, as a full document, because EventScan does not
// collect the error member.
ProviderError AnthropicAdapter::streamError(std::string_view data) {
  auto parsed = base::ParseJSON(data);
  nlohmann::json v = parsed ? std::move(*parsed) : nlohmann::json(nullptr);
  // The reference points into v, which therefore has to stay alive until both strings are read.
  const auto& error = member(v, "error");
  std::string type = strMember(error, "type");
  std::string message = strMember(error, "message");
  // An overloaded_error with the message "Overloaded" gives "stream error: overloaded_error:
  // Overloaded". Empty parts are left out, so unreadable data gives just "stream error".
  std::string text = "stream error";
  if (!type.empty()) text += ": " + type;
  if (!message.empty()) text += ": " + message;
  ProviderError pe = normalizeError(base::Error::New(text));
  // Overrides the text rules for the listed types. It is needed because "rate_limit_error", with
  // its underscores, does not contain the needle "rate limit", and "timeout_error" contains no
  // needle at all. The message stays as built above.
  for (const StreamErrorType& t : kStreamErrorTypes) {
    if (t.type != type) continue;
    pe.category = std::string(t.category);
    pe.status_code = t.status;
    pe.retryable = t.retryable;
  }
  return pe;
}

// Builds the whole request up front and returns a stream that holds the opener. This function has
// no failing path of its own: connection and status errors arise in the opener and surface through
// the stream.
base::Result<std::unique_ptr<EventStream>> AnthropicAdapter::Stream(
    const base::Context& ctx, const std::vector<Message>& messages,
    const StreamOptions& options) const {
  // A copy, because the default temperature is filled in and the caller's options are const.
  StreamOptions opts = options;
  if (!opts.temperature) opts.temperature = GetDefaultTemperature(opts.model);
  Json body = buildRequest(messages, opts);
  body["stream"] = true;

  logger_.Info("stream starting",
               {log::String("model", opts.model), log::Int("message_count", messages.size()),
                log::Bool("has_tools", !opts.tools.empty())});

  http::ClientRequest req{.method = "POST",
                          .url = base_url_ + "/v1/messages",
                          .headers = {{"Content-Type", "application/json"},
                                      {"Accept", "text/event-stream"},
                                      {"X-Api-Key", api_key_},
                                      {"anthropic-version", std::string(kAnthropicAPIVersion)}},
                          .body = base::DumpJSON(body)};
  // Captures the shared client, the context and the request by value, so the stream stays usable
  // after the adapter and the caller's messages are gone.
  auto open = [client = client_, call_ctx = ctx,
               req = std::move(req)]() -> base::Result<std::unique_ptr<http::Response>> {
    auto resp = client->Do(call_ctx, req);
    if (!resp) return base::Fail(resp.error());
    // Turns a refused status into an error here, so that an error body is not read as stream
    // events.
    if (auto st = (*resp)->CheckStatus(); !st) return base::Fail(st.error());
    return resp;
  };
  return std::make_unique<AnthropicStream>(ctx, std::move(open), logger_, opts.model);
}

// Refuses an empty key before anything is built. Options run in the order given, so a later one
// overrides an earlier one for the same field.
base::Result<std::unique_ptr<AnthropicAdapter>> NewAnthropicAdapter(
    const std::string& api_key, const std::vector<AnthropicOption>& options) {
  if (api_key.empty()) return base::Fail(MissingAPIKeyError(std::string(kProvider)).ToError());
  AnthropicConfig cfg;
  for (const auto& o : options) o(cfg);
  std::unique_ptr<AnthropicAdapter> a(new AnthropicAdapter());
  a->api_key_ = api_key;
  // Stream appends "/v1/messages", so a base URL ending in a slash would otherwise produce a
  // double slash.
  a->base_url_ =
      TrimTrailingSlashes(cfg.base_url.empty() ? DefaultEndpoints().anthropic : cfg.base_url);
  a->logger_ = cfg.logger.With({log::String("provider", std::string(kProvider))});
  // Shared and const, so open streams can go on using the client independently of the adapter's
  // lifetime.
  a->client_ = std::make_shared<const http::Client>(cfg.http ? *cfg.http : AdapterClientOptions());
  return a;
}

}  // namespace velmora::llm
