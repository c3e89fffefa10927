// The Gemini adapter: the request body, the streamed payloads and the
// classification of failures.
#include "providers/llm/google_adapter.h"

#include <fmt/format.h>

#include <cstdint>
#include <deque>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/base64.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/strings.h"
#include "providers/llm/error_text.h"
#include "providers/llm/factory.h"
#include "providers/llm/json_scan.h"
#include "providers/llm/providers.h"
#include "providers/llm/sse_event_stream.h"

namespace velmora::llm {
namespace {

// Used for the metadata lookup, the logger's provider field and each ProviderError, so these agree
// on one spelling.
constexpr std::string_view kProvider = "google";

using Json = GoogleAdapter::Json;

ProviderError googleError(std::string_view category, std::string message, int status,
                          bool retryable) {
  return ProviderError{.category = std::string(category),
                       .message = std::move(message),
                       .status_code = status,
                       .retryable = retryable,
                       .provider = std::string(kProvider)};
}

// One decoded stream payload. Decoding follows the payload's declared shape:
// a member of the wrong JSON type fails the whole payload (it is then logged
// and skipped), null members and unknown members are ignored.
struct FunctionCallPart {
  std::string name;
  std::optional<nlohmann::json> args;  // absent or null: no arguments
};
struct PayloadPart {
  std::string text;
  std::optional<FunctionCallPart> function_call;
};
struct PayloadCandidate {
  std::vector<PayloadPart> parts;
  std::string finish_reason;
};
struct Payload {
  std::vector<PayloadCandidate> candidates;
  // Tells a payload without usage from one that reports zeros; OnRecord overwrites its running
  // counts only when this is set.
  bool has_usage = false;
  int64_t prompt_tokens = 0;
  int64_t candidates_tokens = 0;
  // Points into the document given to decodePayload, so it may be used only while that document
  // lives.
  const nlohmann::json* error = nullptr;  // an error object the service streamed
};

// Folds an explicit null into absent, so callers need one check for both.
const nlohmann::json* find(const nlohmann::json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// Returns false only for a member of the wrong type. An absent or null member returns true and
// leaves out as it was, so the caller's default stands.
bool readString(const nlohmann::json& obj, std::string_view key, std::string& out) {
  const nlohmann::json* v = find(obj, key);
  if (!v) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

// Same contract as readString. The literal 12 is accepted, while 12.0 parses as a float and fails.
bool readInt(const nlohmann::json& obj, std::string_view key, int64_t& out) {
  const nlohmann::json* v = find(obj, key);
  if (!v) return true;
  if (!v->is_number_integer()) return false;
  out = v->get<int64_t>();
  return true;
}

// Appends to out as it goes and stops at the first mismatch, so after a false return out may be
// half filled and must not be used. A non-null error member must be an object; the rest of the
// document is still checked after it is recorded.
bool decodePayload(const nlohmann::json& doc, Payload& out) {
  if (!doc.is_object()) return false;
  if (const nlohmann::json* err = find(doc, "error")) {
    if (!err->is_object()) return false;
    out.error = err;
  }
  if (const nlohmann::json* usage = find(doc, "usageMetadata")) {
    if (!usage->is_object()) return false;
    out.has_usage = true;
    if (!readInt(*usage, "promptTokenCount", out.prompt_tokens) ||
        !readInt(*usage, "candidatesTokenCount", out.candidates_tokens)) {
      return false;
    }
  }
  const nlohmann::json* candidates = find(doc, "candidates");
  if (!candidates) return true;
  if (!candidates->is_array()) return false;
  for (const auto& c : *candidates) {
    if (c.is_null()) {
      // A null element still takes its place in the list, as an empty candidate; null parts are
      // treated the same way below.
      out.candidates.emplace_back();
      continue;
    }
    if (!c.is_object()) return false;
    PayloadCandidate cand;
    if (!readString(c, "finishReason", cand.finish_reason)) return false;
    if (const nlohmann::json* content = find(c, "content")) {
      if (!content->is_object()) return false;
      if (const nlohmann::json* parts = find(*content, "parts")) {
        if (!parts->is_array()) return false;
        for (const auto& p : *parts) {
          PayloadPart part;
          if (p.is_null()) {
            cand.parts.push_back(std::move(part));
            continue;
          }
          if (!p.is_object() || !readString(p, "text", part.text)) return false;
          if (const nlohmann::json* fc = find(p, "functionCall")) {
            if (!fc->is_object()) return false;
            FunctionCallPart call;
            if (!readString(*fc, "name", call.name)) return false;
            if (const nlohmann::json* args = find(*fc, "args")) {
              if (!args->is_object()) return false;
              call.args = *args;
            }
            part.function_call = std::move(call);
          }
          cand.parts.push_back(std::move(part));
        }
      }
    }
    out.candidates.push_back(std::move(cand));
  }
  return true;
}

// The fast reading of a payload: text parts, finish reasons and usage
// scanned without building the payload's document (one of these per token).
// It gives up on anything else (a function call, an error object, a member
// of an unexpected type), and the payload is then decoded in full.
class PayloadScan : public JSONScan {
 public:
  explicit PayloadScan(Payload& p) : p_(p) {}
  // Tells the two causes of a false return from sax_parse apart: set means valid JSON so far but a
  // shape this scan does not handle, clear means the text itself failed to parse. OnRecord retries
  // with decodePayload only in the first case.
  bool gave_up = false;

  // Turns the key into an id according to the object it sits in, so that the value callbacks that
  // follow can switch on path_.Member() without comparing strings.
  bool key(json::string_t& k) {
    int id = path_.InArray() ? ScanPath::kOther : child(path_.Container(), k);
    if (id == kGiveUp) return giveUp();
    path_.Key(id);
    return true;
  }
  // An object inside a list appends its candidate or part before any of its members are read. The
  // string callbacks rely on this when they write through back().
  bool start_object(std::size_t) {
    if (path_.AtTop()) {
      path_.OpenObject(ScanPath::kRoot);
      return true;
    }
    if (path_.InArray()) {
      switch (path_.Container()) {
        case kCandidates:
          p_.candidates.emplace_back();
          path_.OpenObject(kCandidate);
          return true;
        case kParts:
          p_.candidates.back().parts.emplace_back();
          path_.OpenObject(kPart);
          return true;
        default:
          path_.OpenObject(ScanPath::kOther);
          return true;
      }
    }
    // These members must be lists or scalars, so an object here is a wrong type. Giving up leaves
    // the verdict to decodePayload, which rejects it.
    switch (path_.Member()) {
      case kCandidates:
      case kParts:
      case kText:
      case kFinish:
      case kPrompt:
      case kCandidateTokens:
        return giveUp();
      case kUsage:
        p_.has_usage = true;
        break;
      default:
        break;
    }
    // An unknown member's object is opened as kOther, and child() maps each key beneath it to
    // kOther again. A "text" nested in some unknown candidate member is therefore never taken for
    // reply text.
    path_.OpenObject(path_.Member());
    return true;
  }
  bool start_array(std::size_t) {
    // Elements of candidates and parts must be objects or null, so a list directly inside either
    // one is refused, as is a payload whose top level is an array.
    if (path_.AtTop() || (path_.InArray() && isList(path_.Container()))) return giveUp();
    if (path_.InArray()) {
      path_.OpenArray(ScanPath::kOther);
      return true;
    }
    int m = path_.Member();
    // Only candidates, parts and ignored members may hold an array; one under usageMetadata or
    // content, for instance, is a wrong type.
    if (m != ScanPath::kOther && !isList(m)) return giveUp();
    path_.OpenArray(m);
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
  // A null list element becomes an empty entry, matching decodePayload, so both readings of a
  // payload give the same result.
  bool null() {
    if (path_.AtTop()) return giveUp();
    if (path_.InArray()) {
      if (path_.Container() == kCandidates) p_.candidates.emplace_back();
      if (path_.Container() == kParts) p_.candidates.back().parts.emplace_back();
    }
    return true;  // a null member reads as absent
  }
  bool string(json::string_t& v) {
    if (path_.AtTop() || scalarInList()) return giveUp();
    switch (path_.Member()) {
      case kText:
        // The parser hands its string over by mutable reference, so it can be moved out instead of
        // copied.
        p_.candidates.back().parts.back().text = std::move(v);
        return true;
      case ScanPath::kOther:
        return true;
      case kFinish:
        p_.candidates.back().finish_reason = std::move(v);
        return true;
      default:
        return giveUp();
    }
  }
  bool number_integer(json::number_integer_t v) { return integer(v); }
  bool number_unsigned(json::number_unsigned_t v) {
    // The counts are signed 64-bit, so 9223372036854775808 would not fit the cast below. The check
    // comes before the member is looked at, so such a number in an ignored member also sends the
    // payload to the full decoder.
    if (v > static_cast<json::number_unsigned_t>(INT64_MAX)) return giveUp();
    return integer(static_cast<int64_t>(v));
  }
  bool number_float(json::number_float_t, const json::string_t&) { return other(); }
  bool boolean(bool) { return other(); }

 private:
  enum : int {
    kGiveUp = -100,
    kCandidates = 1,
    kUsage,
    kCandidate,
    kContent,
    kFinish,
    kParts,
    kPart,
    kText,
    kPrompt,
    kCandidateTokens,
  };

  static bool isList(int id) { return id == kCandidates || id == kParts; }

  // The parent matters as much as the key: "text" is kText only directly inside a part. The two
  // kGiveUp keys are valid content that the scan leaves to decodePayload.
  static int child(int parent, std::string_view k) {
    switch (parent) {
      case ScanPath::kRoot:
        if (k == "candidates") return kCandidates;
        if (k == "usageMetadata") return kUsage;
        if (k == "error") return kGiveUp;
        break;
      case kCandidate:
        if (k == "content") return kContent;
        if (k == "finishReason") return kFinish;
        break;
      case kContent:
        if (k == "parts") return kParts;
        break;
      case kPart:
        if (k == "text") return kText;
        if (k == "functionCall") return kGiveUp;
        break;
      case kUsage:
        if (k == "promptTokenCount") return kPrompt;
        if (k == "candidatesTokenCount") return kCandidateTokens;
        break;
      default:
        break;
    }
    return ScanPath::kOther;
  }

  // A scalar element of the candidates or parts list.
  bool scalarInList() const { return path_.InArray() && isList(path_.Container()); }

  bool integer(int64_t v) {
    if (path_.AtTop() || scalarInList()) return giveUp();
    switch (path_.Member()) {
      case kPrompt:
        p_.prompt_tokens = v;
        return true;
      case kCandidateTokens:
        p_.candidates_tokens = v;
        return true;
      case ScanPath::kOther:
        return true;
      default:
        return giveUp();
    }
  }
  // Floats and booleans fit none of the members read here, so they pass only under ignored ones.
  // With "promptTokenCount": 12.0 the scan gives up, readInt then refuses the float too, and the
  // payload is logged and skipped.
  bool other() {
    if (path_.AtTop() || scalarInList()) return giveUp();
    return path_.Member() == ScanPath::kOther ? true : giveUp();
  }
  // Returning false from a callback makes sax_parse stop at once, so the flag has to be set first
  // for the caller to learn why.
  bool giveUp() {
    gave_up = true;
    return false;
  }

  Payload& p_;
  ScanPath path_;
};

// One streamGenerateContent call, read on the consumer's thread.
class GoogleStream final : public SSEEventStream {
 public:
  GoogleStream(base::Context ctx, std::unique_ptr<http::Response> response, log::Logger logger,
               std::string model)
      : SSEEventStream(std::move(ctx), std::string(kProvider),
                       {.mode = sse::Mode::kDataLines, .max_line_bytes = kGoogleMaxLineBytes},
                       std::move(response)),
        logger_(std::move(logger)),
        model_(std::move(model)) {}

 protected:
  // Reads one payload with the scan, or with the full decoder if the scan gave up, then handles it
  // in a fixed order: streamed error, usage, parts, finish reason. A payload that cannot be read
  // is logged and dropped without ending the stream.
  void OnRecord(const sse::Event& record) override {
    const std::string& data = record.data;
    if (data.empty() || data == "[DONE]") return;
    Payload p;
    PayloadScan scan(p);
    // Declared at this level because p.error points into it and is read after the parsing block
    // has closed.
    nlohmann::json doc;  // the full document, decoded only when the scan gave up
    if (!nlohmann::json::sax_parse(data, &scan)) {
      // The scan may have stored candidates before it stopped. For a text part followed by a
      // function call, the text is already in p, and decoding on top of it would deliver that text
      // twice.
      p = Payload{};
      if (scan.gave_up) {
        auto parsed = base::ParseJSON(data);
        // A discarded value marks a failed parse, so the log below can tell invalid JSON from
        // valid JSON of the wrong shape.
        doc = parsed ? std::move(*parsed) : nlohmann::json(nlohmann::json::value_t::discarded);
      }
      if (!scan.gave_up || doc.is_discarded() || !decodePayload(doc, p)) {
        logger_.Warn(
            "failed to parse SSE data",
            {log::String("error", scan.gave_up && !doc.is_discarded() ? "unexpected payload shape"
                                                                      : "invalid JSON"),
             log::String("data", data)});
        return;
      }
    }
    // An error ends the stream before usage or candidates are looked at, so anything else in the
    // same payload is ignored.
    if (p.error) {
      // Stays 0 when the service gives no integer code, which handleErrorResponse classifies as
      // unknown and not retryable. A streamed code of 503 becomes a retryable server error, just
      // as an HTTP 503 would.
      int64_t code = 0;
      if (const nlohmann::json* c = find(*p.error, "code"); c && c->is_number_integer()) {
        code = c->get<int64_t>();
      }
      release(/*drop_tool_calls=*/true);
      End(Event::Error(GoogleAdapter::handleErrorResponse(static_cast<int>(code), data)));
      return;
    }
    // Counts replace the earlier ones and are not summed, so the last payload with usage decides
    // the totals. A count missing from that usage object is stored as 0.
    if (p.has_usage) {
      input_ = p.prompt_tokens;
      output_ = p.candidates_tokens;
    }
    bool finished = false;
    bool cut = false;
    for (PayloadCandidate& c : p.candidates) {
      for (PayloadPart& part : c.parts) {
        if (!part.text.empty()) {
          // The append has to come before the move on the next line, which leaves part.text
          // unspecified.
          text_ += part.text;
          out(Event::Token(std::move(part.text)));
        }
        if (part.function_call) {
          // A call without arguments still carries an object, so the consumer can parse input
          // without a special case for empty text.
          std::string input =
              part.function_call->args ? base::DumpJSON(*part.function_call->args) : "{}";
          // Held until the finish reason says the reply was not cut.
          holding_ = true;
          out(Event::ToolCall({.id = base::NewUUIDv4(),
                               .name = part.function_call->name,
                               .input = std::move(input)}));
        }
      }
      // One candidate with MAX_TOKENS marks the whole payload as cut, whatever the others report.
      if (c.finish_reason == "MAX_TOKENS") cut = true;
      if (!c.finish_reason.empty()) finished = true;
    }
    // Has to be tested before finished, since MAX_TOKENS sets both flags and a plain release would
    // hand out tool calls whose arguments may be incomplete.
    if (cut) {
      release(/*drop_tool_calls=*/true);
      logger_.Info("stream stopped at the output token limit",
                   {log::String("model", model_), log::Int("output_tokens", output_)});
      End(Event::Error(TokenLimitError(std::string(kProvider))));
      return;
    }
    if (finished) release();
  }

  // Flushes held events first, so Complete comes after them. Its content is the whole reply text,
  // not just the part since the last token.
  void OnEnd() override {
    release();
    logger_.Info("stream complete", {log::String("model", model_), log::Int("input_tokens", input_),
                                     log::Int("output_tokens", output_)});
    End(Event::Complete({.message_id = base::NewUUIDv4(),
                         .content = text_,
                         .input_tokens = input_,
                         .output_tokens = output_,
                         .usage = Usage{.prompt_tokens = input_, .completion_tokens = output_}}));
  }

  ProviderError NormalizeError(const base::Error& err) override {
    return GoogleAdapter::normalizeError(err);
  }

 private:
  // Once a tool call is held, later text is held too, which keeps the order. For text A, a call,
  // then text B, A goes out at once while the call and B wait; a normal finish then emits the call
  // and B, and MAX_TOKENS emits only B.
  void out(Event ev) {
    if (holding_) {
      held_.push_back(std::move(ev));
    } else {
      Emit(std::move(ev));
    }
  }

  // Emits held events in arrival order and returns to direct delivery. Dropping affects tool calls
  // only, so text queued behind one still reaches the consumer. Does nothing when the queue is
  // empty.
  void release(bool drop_tool_calls = false) {
    for (auto& ev : held_) {
      if (drop_tool_calls && ev.type == EventType::kToolCall) continue;
      Emit(std::move(ev));
    }
    held_.clear();
    holding_ = false;
  }

  log::Logger logger_;
  std::string model_;
  // The reply text so far, including tokens that are still in held_.
  std::string text_;
  int64_t input_ = 0;
  int64_t output_ = 0;
  bool holding_ = false;
  std::deque<Event> held_;
};

// Up to `cap` bytes of the rest of the body; a failure mid-body keeps what
// arrived.
std::string readCapped(http::Response& resp, size_t cap) {
  std::string body;
  while (body.size() < cap) {
    auto chunk = resp.Read();
    if (!chunk || chunk->empty()) break;
    body.append(chunk->substr(0, cap - body.size()));
  }
  resp.Close();
  return body;
}

}  // namespace

GoogleOption WithGoogleBaseURL(std::string url) {
  // The value is copied into the config and not moved out, so one option can be applied to several
  // configs.
  return [url = std::move(url)](GoogleConfig& c) { c.base_url = url; };
}
GoogleOption WithGoogleLogger(log::Logger logger) {
  return [logger = std::move(logger)](GoogleConfig& c) { c.logger = logger; };
}
GoogleOption WithGoogleHTTPOptions(http::ClientOptions options) {
  return [options = std::move(options)](GoogleConfig& c) { c.http = options; };
}

Capabilities GoogleAdapter::GetCapabilities() const {
  return {.vision = true,
          .function_calling = true,
          .streaming = true,
          .system_prompt = true,
          .max_context_tokens = 1000000};
}

ProviderMetadata GoogleAdapter::GetMetadata() const { return MetadataFromProviderDef(kProvider); }

// Answers from the built-in provider definition without a request, so the context is not used and
// the call cannot report a network error.
base::Result<std::vector<Model>> GoogleAdapter::ListModels(const base::Context&) const {
  return GetMetadata().known_models;
}

// Returns the conversation turns and appends system messages to system_text, since they travel in
// a separate field of the body. Several system messages are joined by a blank line. A message that
// yields no parts, such as one with an unknown role or a tool message without a result, is left
// out.
Json GoogleAdapter::convertMessages(const std::vector<Message>& messages,
                                    std::string& system_text) {
  Json contents = Json::array();
  for (const Message& m : messages) {
    Json parts = Json::array();
    std::string role;
    if (m.role == "system") {
      if (!system_text.empty()) system_text += "\n\n";
      system_text += m.content;
      continue;
    }
    if (m.role == "user") {
      role = "user";
      for (const Attachment& a : m.attachments) {
        // Other attachments are skipped silently; a user message with nothing else in it then
        // produces no content at all.
        if (!isImageAttachment(a)) continue;
        parts.push_back(
            {{"inlineData", {{"mimeType", a.mime_type}, {"data", base::Base64Encode(a.data)}}}});
      }
      if (!m.content.empty()) parts.push_back({{"text", m.content}});
    } else if (m.role == "assistant") {
      role = "model";
      if (!m.content.empty()) parts.push_back({{"text", m.content}});
      for (const ToolCall& c : m.tool_calls) {
        Json call = {{"name", c.name}};
        // Arguments that do not parse, are not an object or are empty are left out, and the call
        // is sent with its name alone.
        if (auto args = base::ParseOrderedJSON(c.arguments.text);
            args && args->is_object() && !args->empty()) {
          call["args"] = std::move(*args);
        }
        parts.push_back({{"functionCall", std::move(call)}});
      }
    } else if (m.role == "tool" && m.tool_result) {
      // Sent in a "model" content and named by the call's id (our own random
      // id, since the service names no call). Whether the service would
      // rather have role "user" and the function's name is not settled.
      role = "model";
      const ToolResultData& r = *m.tool_result;
      std::string text = r.error.empty() ? r.result : "Error: " + r.error;
      // A tool that succeeded with no output still gets some text, so the model sees that the call
      // finished.
      if (text.empty()) text = "Tool call completed.";
      parts.push_back(
          {{"functionResponse",
            {{"name", r.tool_call_id}, {"response", {{"content", {{"text", std::move(text)}}}}}}}});
    }
    if (!parts.empty()) contents.push_back({{"role", role}, {"parts", std::move(parts)}});
  }
  // With nothing to send the result is null and not an empty array, and buildPayload places it
  // under "contents" as it is.
  if (contents.empty()) return Json(nullptr);
  return contents;
}

// Keeps an allow-list of schema keywords and drops the rest, such as "additionalProperties" or
// "$schema", recursing wherever a subschema can sit. The argument must be an object, because
// it.key() throws on other types.
Json GoogleAdapter::filterSchemaForGoogle(const Json& schema) {
  Json out = Json::object();
  for (auto it = schema.begin(); it != schema.end(); ++it) {
    const std::string& key = it.key();
    const Json& v = it.value();
    if (key == "type") {
      // A list of types is reduced to its first entry that is not "null": ["null", "integer"]
      // becomes "integer", and a list with no such entry becomes "string".
      if (v.is_array()) {
        std::string type = "string";
        for (const auto& t : v) {
          if (t.is_string() && t.get<std::string>() != "null") {
            type = t.get<std::string>();
            break;
          }
        }
        out[key] = type;
      } else {
        out[key] = v;
      }
    } else if (key == "properties") {
      if (!v.is_object()) continue;
      // Keys at this level are property names and not keywords, so all are kept. Passing this
      // object itself through the filter would lose a property called "title".
      Json props = Json::object();
      for (auto p = v.begin(); p != v.end(); ++p) {
        props[p.key()] = p.value().is_object() ? filterSchemaForGoogle(p.value()) : p.value();
      }
      out[key] = std::move(props);
    } else if (key == "items") {
      if (v.is_object()) out[key] = filterSchemaForGoogle(v);
    } else if (key == "anyOf" || key == "allOf") {
      if (!v.is_array()) continue;
      Json list = Json::array();
      for (const auto& m : v) list.push_back(m.is_object() ? filterSchemaForGoogle(m) : m);
      out[key] = std::move(list);
    } else if (key == "required" || key == "description" || key == "nullable" || key == "enum") {
      out[key] = v;
    }
  }
  return out;
}

Json GoogleAdapter::convertTools(const std::vector<Tool>& tools) {
  Json decls = Json::array();
  for (const Tool& t : tools) {
    Json decl = {{"name", t.name}, {"description", t.description}};
    if (auto schema = base::ParseOrderedJSON(t.input_schema.text); schema && schema->is_object()) {
      Json filtered = filterSchemaForGoogle(*schema);
      auto props = filtered.find("properties");
      // Parameters are attached only if at least one property is left. A schema like {"type":
      // "object", "properties": {}} gives a declaration with just name and description, as does a
      // schema that does not parse.
      if (props != filtered.end() && props->is_object() && !props->empty()) {
        decl["parameters"] = std::move(filtered);
      }
    }
    decls.push_back(std::move(decl));
  }
  return decls;
}

Json GoogleAdapter::buildPayload(const std::vector<Message>& messages,
                                 const StreamOptions& options) {
  std::string system_text;
  Json contents = convertMessages(messages, system_text);
  Json body = Json::object();
  if (!system_text.empty()) {
    body["system_instruction"] = {{"parts", Json::array({{{"text", system_text}}})}};
  }
  body["contents"] = std::move(contents);
  if (!options.tools.empty())
    body["tools"] = {{"functionDeclarations", convertTools(options.tools)}};
  Json gen = Json::object();
  // Zero or a negative limit means none was set and the field is omitted. Temperature is optional
  // instead, so an explicit 0 is sent.
  if (options.max_tokens > 0) gen["maxOutputTokens"] = options.max_tokens;
  if (options.temperature) gen["temperature"] = *options.temperature;
  if (!gen.empty()) body["generationConfig"] = std::move(gen);
  return body;
}

// Serves both HTTP failures and errors inside a stream, where status is the code from the payload.
// The returned status is normalized: 403 is reported as 401, and an unlisted status as 0.
ProviderError GoogleAdapter::handleErrorResponse(int status, std::string_view body) {
  std::string message;
  auto doc = base::ParseJSON(body);
  if (doc && doc->is_object()) {
    if (const nlohmann::json* err = find(*doc, "error"); err && err->is_object()) {
      readString(*err, "message", message);
    }
  }
  // Covers a body that is not JSON and one without a string message, so the raw body stays visible
  // in the error text. The keyword tests below then search that body too.
  if (message.empty()) message = fmt::format("HTTP {}: {}", status, body);
  std::string lower = base::ToLowerASCII(message);
  switch (status) {
    case 400:
      // A 400 covers several causes, told apart by wording. The key test runs first, so a message
      // that mentions both an API key and a token counts as authentication and not as context
      // length.
      if (lower.find("api key") != std::string::npos) {
        return googleError(kCategoryAuthentication, std::move(message), 401, false);
      }
      if (lower.find("token") != std::string::npos || lower.find("too long") != std::string::npos) {
        return googleError(kCategoryContextLength, std::move(message), 400, false);
      }
      return googleError(kCategoryInvalidRequest, std::move(message), 400, false);
    case 401:
    case 403:
      return googleError(kCategoryAuthentication, std::move(message), 401, false);
    case 429:
      return googleError(kCategoryRateLimit, std::move(message), 429, true);
    case 500:
    case 502:
    case 503:
    case 504:
      return googleError(kCategoryServerError, std::move(message), status, true);
    default:
      return googleError(kCategoryUnknown, std::move(message), 0, false);
  }
}

// Classifies failures that have no HTTP status by searching the error text. Cancellation and
// connection failures get a fixed message and are retryable; anything else keeps its own message
// and is not. The original error is kept in raw in each case.
ProviderError GoogleAdapter::normalizeError(const base::Error& err) {
  std::string lower = base::ToLowerASCII(ClassifiedErrorText(err.message()));
  ProviderError pe;
  if (lower.find("context canceled") != std::string::npos ||
      lower.find("context deadline exceeded") != std::string::npos) {
    pe = googleError(kCategoryExecution, "request cancelled", 0, true);
  } else if (lower.find("connection refused") != std::string::npos ||
             lower.find("no such host") != std::string::npos) {
    pe = googleError(kCategoryServerError, "connection failed", 0, true);
  } else {
    pe = googleError(kCategoryUnknown, err.message(), 0, false);
  }
  pe.raw = err;
  return pe;
}

// Fails before returning a stream if the request cannot be made or the status is not 200; later
// failures arrive as events on the stream. The options are copied so that a missing temperature
// can be filled in without touching the caller's.
base::Result<std::unique_ptr<EventStream>> GoogleAdapter::Stream(
    const base::Context& ctx, const std::vector<Message>& messages,
    const StreamOptions& options) const {
  StreamOptions opts = options;
  if (!opts.temperature) opts.temperature = GetDefaultTemperature(opts.model);
  Json body = buildPayload(messages, opts);

  logger_.Info("stream starting",
               {log::String("model", opts.model), log::Int("message_count", messages.size()),
                log::Bool("has_tools", !opts.tools.empty())});

  http::ClientRequest req{
      .method = "POST",
      .url = fmt::format("{}/{}/models/{}:streamGenerateContent?alt=sse", base_url_, "v1beta",
                         opts.model),
      .headers = {{"Content-Type", "application/json"}, {"x-goog-api-key", api_key_}},
      .body = base::DumpJSON(body)};
  auto resp = client_->Do(ctx, req);
  if (!resp) return base::Fail(normalizeError(resp.error()).ToError());
  if ((*resp)->status() != 200) {
    int status = (*resp)->status();
    // The cap keeps a large error body from being read into memory whole.
    std::string text = readCapped(**resp, client_->options().max_error_body_bytes);
    return base::Fail(handleErrorResponse(status, text).ToError());
  }
  // The response moves into the stream, which owns it from here on.
  return std::make_unique<GoogleStream>(ctx, std::move(*resp), logger_, opts.model);
}

base::Result<std::unique_ptr<GoogleAdapter>> NewGoogleAdapter(
    const std::string& api_key, const std::vector<GoogleOption>& options) {
  // Checked before any option runs, so a missing key is reported whatever else is configured.
  if (api_key.empty()) return base::Fail(MissingAPIKeyError(std::string(kProvider)).ToError());
  GoogleConfig cfg;
  // Options run in order, so a later one overrides an earlier one that sets the same field.
  for (const auto& o : options) o(cfg);
  std::unique_ptr<GoogleAdapter> a(new GoogleAdapter());
  a->api_key_ = api_key;
  // Stream puts its own slash after the base URL, so a trailing one left here would give
  // "//v1beta" in the request path.
  a->base_url_ =
      TrimTrailingSlashes(cfg.base_url.empty() ? DefaultEndpoints().google : cfg.base_url);
  a->logger_ = cfg.logger.With({log::String("provider", std::string(kProvider))});
  a->client_ = std::make_shared<const http::Client>(cfg.http ? *cfg.http : AdapterClientOptions());
  return a;
}

}  // namespace velmora::llm
