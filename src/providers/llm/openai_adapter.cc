/*
 * Speaks the chat-completions protocol: it turns messages, tools and options into one streaming
 * POST, and the chunks of the answer into events. Stream builds the body through buildParams and
 * hands OpenAIStream an opener for the request. There OnRecord has ChunkReader fill a reused
 * ChunkView, processChunk emits text and reasoning at once and gathers tool-call pieces by index,
 * and finish emits the calls and the closing event. Errors met while decoding are sorted by
 * normalizeOpenAIError. NewOpenRouterAdapter uses the same path with its own address and headers.
 */
#include "providers/llm/openai_adapter.h"

#include <map>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/json.h"
#include "base/strings.h"
#include "providers/llm/error_text.h"
#include "providers/llm/factory.h"
#include "providers/llm/providers.h"
#include "providers/llm/sse_event_stream.h"

namespace velmora::llm {
namespace {

using Json = OpenAIAdapter::Json;
using ReadJson = nlohmann::json;

// Null for a non-object or a missing key; a member that is an explicit JSON null gives a pointer
// to that null. The pointer reaches into j and is valid only as long as j is alive and unchanged.
const ReadJson* memberAt(const ReadJson& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  if (it == j.end()) return nullptr;
  return &*it;
}

// Sorts an error by words in its lower-cased text. The first matching row wins, so the order
// matters: "invalid api key" also contains "invalid", and a context-length message may also
// contain "400", so the narrow rows must stand before the general one. The message and raw error
// are kept unshortened.
ProviderError normalizeOpenAIError(const std::string& provider, const base::Error& err) {
  // The request's address is no evidence of the kind of failure.
  std::string text = base::ToLowerASCII(ClassifiedErrorText(err.message()));
  auto has = [&](std::initializer_list<std::string_view> words) {
    for (std::string_view w : words) {
      if (text.find(w) != std::string::npos) return true;
    }
    return false;
  };
  struct Row {
    std::string_view category;
    int status;
    bool retryable;
  };
  // Stays in force when no row matches: status 0 and no retry.
  Row row{kCategoryUnknown, 0, false};
  if (has({"authentication", "invalid api key", "unauthorized", "incorrect api key"})) {
    row = {kCategoryAuthentication, 401, false};
  } else if (has({"rate limit", "too many requests", "429"})) {
    row = {kCategoryRateLimit, 429, true};
  } else if (has({"context_length_exceeded", "maximum context length", "too many tokens"})) {
    row = {kCategoryContextLength, 400, false};
  } else if (has({"content_filter", "content policy"})) {
    row = {kCategoryContentFilter, 400, false};
  } else if (has({"500", "502", "503", "server error", "internal error"})) {
    // The status is the one chosen for the category, not the one received: a text with "503" in it
    // is reported as 500. It is retryable, as is a rate limit.
    row = {kCategoryServerError, 500, true};
  } else if (has({"invalid", "bad request", "400"})) {
    row = {kCategoryInvalidRequest, 400, false};
  }
  return ProviderError{.category = std::string(row.category),
                       .message = err.message(),
                       .status_code = row.status,
                       .retryable = row.retryable,
                       .provider = provider,
                       .raw = err};
}

// Puts exactly one slash between the two parts: both "host/v1" and "host/v1/" with
// "chat/completions" give "host/v1/chat/completions".
std::string joinURL(std::string base, std::string_view path) {
  base = TrimTrailingSlashes(std::move(base));
  base += '/';
  base.append(path);
  return base;
}

// A chunk is one line; a whole tool call's arguments may come in one, so the
// bound is generous, but a peer cannot make the buffer grow without end.
constexpr size_t kMaxChunkBytes = 8 * 1024 * 1024;

// What the adapter reads of one chunk, with the members' meaning:
// "id", "model", per choice "finish_reason" and the delta's "content",
// "reasoning_content" and "tool_calls" fragments, and "usage".
struct ChunkView {
  // One piece of a tool call. A piece with an id opens the call; later ones bring more arguments
  // under the same index. An index that is not given reads as 0.
  struct Fragment {
    int64_t index = 0;
    std::string id;
    std::string name;
    std::string arguments;
  };
  struct Choice {
    std::string finish_reason;
    std::string content;
    std::string reasoning;
    std::vector<Fragment> fragments;
  };
  std::string id;
  std::string model;
  std::vector<Choice> choices;
  // Set when a "usage" member appears, even a null one. The counts are then 0, which processChunk
  // passes over.
  bool has_usage = false;
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
};

// Matches a model named "keepalive" or an id containing it, in any letter case, so "KeepAlive-1"
// counts. The only effect is that such an id does not become the message id; the chunk's text and
// usage are still read.
bool isOpenAIKeepaliveChunk(const ChunkView& chunk) {
  return base::ToLowerASCII(chunk.model) == "keepalive" ||
         base::ToLowerASCII(chunk.id).find("keepalive") != std::string::npos;
}

// Reads a chunk's members straight from the parser's events, without
// building the document: chunks come once per token, and the tree would cost
// more than everything else the adapter does. A member given twice counts
// once, the last time (as in a parsed document). The nesting depth is
// bounded. A non-null top-level "error" stops the reading (`error_member`).
class ChunkReader final : public nlohmann::json_sax<ReadJson> {
 public:
  // Counts open containers, skipped ones included: 10,000 may be open at once, and opening one
  // more stops the parse with too_deep set.
  static constexpr size_t kMaxDepth = 10000;

  explicit ChunkReader(ChunkView& view) : v_(view) {}

  // These tell OnRecord why sax_parse returned false: an error sent by the provider, nesting
  // beyond the bound, or text that is not JSON.
  bool error_member = false;
  bool too_deep = false;
  std::string parse_error_text;

  bool null() override { return value(Kind::kNull); }
  bool boolean(bool) override { return value(Kind::kOther); }
  bool number_integer(number_integer_t n) override { return number(static_cast<int64_t>(n)); }
  bool number_unsigned(number_unsigned_t n) override { return number(static_cast<int64_t>(n)); }
  // A count written as a float is accepted and cut toward zero: 12.9 becomes 12.
  bool number_float(number_float_t n, const string_t&) override {
    return number(static_cast<int64_t>(n));
  }
  // The string is lent to value() through str_ for this one call, so takeString can move it out
  // instead of copying. The SAX interface lets a callback move from its argument.
  bool string(string_t& s) override {
    str_ = &s;
    bool ok = value(Kind::kString);
    str_ = nullptr;
    return ok;
  }
  bool binary(binary_t&) override { return value(Kind::kOther); }
  bool start_object(std::size_t) override { return value(Kind::kObject); }
  bool start_array(std::size_t) override { return value(Kind::kArray); }
  bool end_object() override { return pop(); }
  bool end_array() override { return pop(); }
  bool key(string_t& k) override {
    // The swap gives the parser the previous key's buffer in return, so neither side has to
    // allocate for each key.
    key_.swap(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    parse_error_text = e.what();
    return false;
  }

 private:
  // What an open container means to the reader. The stack has one entry for each open container;
  // its top, together with key_, decides where the next value belongs.
  enum class Ctx {
    kRoot,
    kChoices,
    kChoice,
    kDelta,
    kToolCalls,
    kFragment,
    kFunction,
    kUsage,
    kSkip
  };
  enum class Kind { kNull, kString, kNumber, kObject, kArray, kOther };

  bool number(int64_t n) {
    num_ = n;
    return value(Kind::kNumber);
  }

  // A value of another type gives an empty string, so "content": null wipes what an earlier
  // "content" in the same delta had set.
  std::string takeString(Kind k) { return k == Kind::kString ? std::move(*str_) : std::string(); }

  bool push(Ctx c) {
    if (stack_.size() >= kMaxDepth) {
      too_deep = true;
      return false;
    }
    stack_.push_back(c);
    return true;
  }
  // The end events do not say which container closes, so each start must have pushed exactly one
  // entry. That is why containers of no interest are pushed too.
  bool pop() {
    if (!stack_.empty()) stack_.pop_back();
    return true;
  }
  // A container value whose content is of no interest.
  bool skip(Kind k) { return k == Kind::kObject || k == Kind::kArray ? push(Ctx::kSkip) : true; }

  // Takes each value and each opening of a container; false stops the parse. For
  // {"choices":[{"delta":{"content":"Hi"}}]} the stack grows through kRoot, kChoices, kChoice and
  // kDelta, and "Hi" then lands in the content of the first choice.
  bool value(Kind k) {
    // A top-level value that is not an object is no error here: [1] is skipped through and leaves
    // the view empty.
    if (stack_.empty()) return k == Kind::kObject ? push(Ctx::kRoot) : skip(k);
    const bool container = k == Kind::kObject || k == Kind::kArray;
    switch (stack_.back()) {
      case Ctx::kRoot:
        if (key_ == "id") {
          v_.id = takeString(k);
        } else if (key_ == "model") {
          v_.model = takeString(k);
        } else if (key_ == "choices") {
          // Cleared before the type is looked at, so that the last "choices" counts even when it
          // is null.
          v_.choices.clear();
          return k == Kind::kArray ? push(Ctx::kChoices) : skip(k);
        } else if (key_ == "usage") {
          v_.has_usage = true;
          v_.prompt_tokens = v_.completion_tokens = 0;
          return k == Kind::kObject ? push(Ctx::kUsage) : skip(k);
        } else if (key_ == "error" && k != Kind::kNull) {
          error_member = true;
          return false;
        }
        return container ? skip(k) : true;
      case Ctx::kChoices:
        // An entry that is not an object adds no choice, so positions in the view may differ from
        // those in the list.
        if (k != Kind::kObject) return skip(k);
        v_.choices.emplace_back();
        return push(Ctx::kChoice);
      case Ctx::kChoice: {
        // There is a last element here because kChoice is pushed only right after an emplace_back.
        // The same holds for the fragments below.
        ChunkView::Choice& c = v_.choices.back();
        if (key_ == "finish_reason") {
          c.finish_reason = takeString(k);
        } else if (key_ == "delta") {
          c.content.clear();
          c.reasoning.clear();
          c.fragments.clear();
          return k == Kind::kObject ? push(Ctx::kDelta) : skip(k);
        }
        return container ? skip(k) : true;
      }
      case Ctx::kDelta: {
        ChunkView::Choice& c = v_.choices.back();
        if (key_ == "content") {
          c.content = takeString(k);
        } else if (key_ == "reasoning_content") {
          c.reasoning = takeString(k);
        } else if (key_ == "tool_calls") {
          c.fragments.clear();
          return k == Kind::kArray ? push(Ctx::kToolCalls) : skip(k);
        }
        return container ? skip(k) : true;
      }
      case Ctx::kToolCalls:
        if (k != Kind::kObject) return skip(k);
        v_.choices.back().fragments.emplace_back();
        return push(Ctx::kFragment);
      case Ctx::kFragment: {
        ChunkView::Fragment& f = v_.choices.back().fragments.back();
        if (key_ == "index") {
          // An index that is not a number falls back to 0, so the fragment joins call 0.
          f.index = k == Kind::kNumber ? num_ : 0;
        } else if (key_ == "id") {
          f.id = takeString(k);
        } else if (key_ == "function") {
          // A repeated "function" replaces name and arguments together. The id is a member beside
          // it and stays.
          f.name.clear();
          f.arguments.clear();
          return k == Kind::kObject ? push(Ctx::kFunction) : skip(k);
        }
        return container ? skip(k) : true;
      }
      case Ctx::kFunction: {
        ChunkView::Fragment& f = v_.choices.back().fragments.back();
        if (key_ == "name") {
          f.name = takeString(k);
        } else if (key_ == "arguments") {
          f.arguments = takeString(k);
        }
        return container ? skip(k) : true;
      }
      case Ctx::kUsage:
        if (key_ == "prompt_tokens") {
          v_.prompt_tokens = k == Kind::kNumber ? num_ : 0;
        } else if (key_ == "completion_tokens") {
          v_.completion_tokens = k == Kind::kNumber ? num_ : 0;
        }
        return container ? skip(k) : true;
      case Ctx::kSkip:
        // Keys are ignored at this level, so a "content" inside an unknown member is not taken for
        // the delta's own.
        return skip(k);
    }
    return true;
  }

  ChunkView& v_;
  std::vector<Ctx> stack_;
  std::string key_;
  std::string* str_ = nullptr;
  int64_t num_ = 0;
};

// One chat-completions call, read on the consumer's thread.
class OpenAIStream final : public SSEEventStream {
 public:
  OpenAIStream(base::Context ctx, std::string provider, std::string model, log::Logger logger,
               Opener open)
      : SSEEventStream(std::move(ctx), provider,
                       {.mode = sse::Mode::kEvents, .max_line_bytes = kMaxChunkBytes},
                       std::move(open)),
        model_(std::move(model)),
        logger_(std::move(logger)) {}

 protected:
  void OnRecord(const sse::Event& rec) override {
    // The end marker is not JSON and has to be caught before the parser sees it.
    if (rec.data.starts_with("[DONE]")) {
      finish();
      return;
    }
    // The view outlives the record, so whatever this chunk leaves out must not carry over from the
    // one before.
    view_.id.clear();
    view_.model.clear();
    view_.choices.clear();  // keeps its capacity for the next chunk
    view_.has_usage = false;
    view_.prompt_tokens = view_.completion_tokens = 0;
    ChunkReader reader(view_);
    if (!ReadJson::sax_parse(rec.data, &reader)) {
      if (reader.error_member) return failWithErrorMember(rec.data);
      std::string why = reader.too_deep ? "exceeded max depth" : reader.parse_error_text;
      End(Event::Error(NormalizeError(base::Errorf("decode stream chunk: invalid JSON: {}", why))));
      return;
    }
    processChunk(view_);
  }

  void OnEnd() override { finish(); }

  ProviderError NormalizeError(const base::Error& err) override {
    return normalizeOpenAIError(provider(), err);
  }

 private:
  // A provider that fails mid-answer sends its error as a chunk of its own.
  void failWithErrorMember(const std::string& data) {
    // The reader stopped at the first event of the error value, so the record is parsed again, now
    // into a document, to quote the value whole. If the rest of the record is broken, the parse
    // error is reported instead.
    auto chunk = base::ParseJSON(data);
    if (!chunk) {
      End(Event::Error(NormalizeError(base::Wrap(chunk.error(), "decode stream chunk"))));
      return;
    }
    const ReadJson* err = memberAt(*chunk, "error");
    End(Event::Error(NormalizeError(base::Errorf("received error while streaming: {}",
                                                 base::DumpJSON(err ? *err : ReadJson())))));
  }

  void processChunk(ChunkView& chunk) {
    // The first usable id is kept for the whole answer; later chunks do not change it.
    if (message_id_.empty() && !chunk.id.empty() && !isOpenAIKeepaliveChunk(chunk)) {
      message_id_ = std::move(chunk.id);
    }
    for (ChunkView::Choice& choice : chunk.choices) {
      // Chunks without a reason leave an earlier one standing, and finish acts on the last one
      // given.
      if (!choice.finish_reason.empty()) finish_reason_ = std::move(choice.finish_reason);
      if (!choice.content.empty()) {
        // Has to come before the move in the next line empties the string. The collected text is
        // sent once more, whole, in the closing event.
        text_ += choice.content;
        Emit(Event::Token(std::move(choice.content)));
      }
      if (!choice.reasoning.empty()) Emit(Event::Thinking(std::move(choice.reasoning)));
      for (ChunkView::Fragment& frag : choice.fragments) {
        if (!frag.id.empty()) {
          // A fragment with an id starts its call afresh.
          tools_[frag.index] =
              ToolCallDelta{.index = frag.index, .id = std::move(frag.id), .name = frag.name};
        }
        if (frag.arguments.empty()) continue;
        // Arguments for an index that has had no id so far are dropped. With an open call 0, {"a"
        // followed by :1} under index 0 adds up to {"a":1}.
        if (auto it = tools_.find(frag.index); it != tools_.end()) {
          it->second.arguments += frag.arguments;
        }
      }
    }
    // Read apart from the choices, because a chunk that carries usage may have an empty list of
    // them.
    if (chunk.has_usage) {
      // Zero counts (a keep-alive or an early chunk) never erase real ones.
      if (chunk.prompt_tokens > 0) input_tokens_ = chunk.prompt_tokens;
      if (chunk.completion_tokens > 0) output_tokens_ = chunk.completion_tokens;
    }
  }

  // Reached from the end marker and from OnEnd. Tool calls wait until here because their arguments
  // are complete only now, and they must go out before the event that ends the stream.
  void finish() {
    if (finish_reason_ == "length") {
      // Cut at the output limit: the text so far was streamed, but this is no
      // completion, and a half-written tool call must not run.
      logger_.Warn("stream stopped at the output token limit",
                   {log::String("model", model_), log::Int("output_tokens", output_tokens_)});
      End(Event::Error(TokenLimitError(provider())));
      return;
    }
    // In index order: the order the model wrote the calls in.
    for (auto& [index, call] : tools_) {
      Emit(
          Event::ToolCall(ToolCallData{.id = call.id, .name = call.name, .input = call.arguments}));
    }
    logger_.Info(
        "stream complete",
        {log::String("model", model_), log::Int("input_tokens", input_tokens_),
         log::Int("output_tokens", output_tokens_), log::String("finish_reason", finish_reason_)});
    End(Event::Complete(CompleteData{
        .message_id = message_id_,
        .content = text_,
        .input_tokens = input_tokens_,
        .output_tokens = output_tokens_,
        .usage = Usage{.prompt_tokens = input_tokens_, .completion_tokens = output_tokens_}}));
  }

  std::string model_;
  log::Logger logger_;
  std::string message_id_;
  std::string text_;
  std::string finish_reason_;
  int64_t input_tokens_ = 0;
  int64_t output_tokens_ = 0;
  std::map<int64_t, ToolCallDelta> tools_;
  ChunkView view_;
};

}  // namespace

// Tests the start of the name only, in any letter case: "o3-mini" and "O1" match, "gpt-4o" and
// "openai/o3" do not. The answer decides the system role, the name of the token limit and whether
// a temperature is sent.
bool isOSeriesModel(std::string_view model) {
  std::string id = base::ToLowerASCII(model);
  return id.starts_with("o1") || id.starts_with("o3") || id.starts_with("o4");
}

// Like the options below, this returns a function that NewOpenAIAdapter runs in list order, so a
// later one overrides an earlier one for the same field. It copies its captured value into the
// config, so one option can serve several adapters.
OpenAIOption WithOpenAIProviderName(std::string name) {
  return [name = std::move(name)](OpenAIConfig& c) { c.provider_name = name; };
}
OpenAIOption WithOpenAIBaseURL(std::string url) {
  return [url = std::move(url)](OpenAIConfig& c) { c.base_url = url; };
}
OpenAIOption WithOpenAIAllowMissingAPIKey() {
  return [](OpenAIConfig& c) { c.allow_missing_api_key = true; };
}
OpenAIOption WithOpenAIMetadata(ProviderMetadata metadata) {
  return [metadata = std::move(metadata)](OpenAIConfig& c) { c.metadata = metadata; };
}
OpenAIOption WithOpenAICapabilities(Capabilities capabilities) {
  return [capabilities](OpenAIConfig& c) { c.capabilities = capabilities; };
}
// Adds to the map instead of replacing it: different names pile up, and for the same name the last
// value wins.
OpenAIOption WithOpenAIHeader(std::string name, std::string value) {
  return [name = std::move(name), value = std::move(value)](OpenAIConfig& c) {
    c.headers[name] = value;
  };
}
OpenAIOption WithOpenAILogger(log::Logger logger) {
  return [logger = std::move(logger)](OpenAIConfig& c) { c.logger = logger; };
}
OpenAIOption WithOpenAIHTTPOptions(http::ClientOptions options) {
  return [options = std::move(options)](OpenAIConfig& c) { c.http = options; };
}

base::Result<std::unique_ptr<OpenAIAdapter>> NewOpenAIAdapter(
    const std::string& api_key, const std::vector<OpenAIOption>& options) {
  OpenAIConfig cfg;
  for (const auto& o : options) o(cfg);
  // Tested only after the options have run, since one of them may allow a missing key.
  if (api_key.empty() && !cfg.allow_missing_api_key) {
    return base::Fail(MissingAPIKeyError(cfg.provider_name).ToError());
  }
  std::unique_ptr<OpenAIAdapter> a(new OpenAIAdapter());
  a->provider_name_ = cfg.provider_name;
  a->base_url_ = cfg.base_url.empty() ? DefaultEndpoints().openai : cfg.base_url;
  // Without a key no credential goes out at all: the client adds none.
  if (!api_key.empty()) a->request_headers_.Set("Authorization", "Bearer " + api_key);
  for (const auto& [name, value] : cfg.headers) a->request_headers_.Set(name, value);
  a->logger_ = cfg.logger.With({log::String("provider", cfg.provider_name)});
  a->metadata_ = cfg.metadata;
  a->capabilities_ = cfg.capabilities;
  // Shared, so that a stream's opener can keep the client alive after the adapter is gone.
  a->client_ = std::make_shared<const http::Client>(cfg.http ? *cfg.http : AdapterClientOptions());
  return a;
}

OpenRouterOption WithOpenRouterBaseURL(std::string url) {
  return [url = std::move(url)](OpenRouterConfig& c) { c.base_url = url; };
}

base::Result<std::unique_ptr<OpenAIAdapter>> NewOpenRouterAdapter(
    const std::string& api_key, const std::vector<OpenRouterOption>& options) {
  // The OpenRouter options are turned into a fixed set that does not allow a missing key, so it is
  // refused at once.
  if (api_key.empty()) return base::Fail(MissingAPIKeyError("openrouter").ToError());
  OpenRouterConfig cfg;
  // The provider table gives the address first and the options run after it, so
  // WithOpenRouterBaseURL has the last word.
  if (const ProviderDef* row = FindProviderDef("openrouter")) cfg.base_url = row->base_url;
  for (const auto& o : options) o(cfg);
  std::vector<OpenAIOption> opts = {WithOpenAIBaseURL(cfg.base_url),
                                    WithOpenAIProviderName("openrouter")};
  if (!cfg.site_url.empty()) opts.push_back(WithOpenAIHeader("HTTP-Referer", cfg.site_url));
  if (!cfg.site_name.empty()) opts.push_back(WithOpenAIHeader("X-Title", cfg.site_name));
  return NewOpenAIAdapter(api_key, opts);
}

Capabilities OpenAIAdapter::GetCapabilities() const {
  // Configured capabilities replace the defaults as a whole; they are not merged field by field.
  if (capabilities_) return *capabilities_;
  return Capabilities{
      .vision = true, .function_calling = true, .streaming = true, .system_prompt = true};
}

ProviderMetadata OpenAIAdapter::GetMetadata() const {
  if (metadata_) return *metadata_;
  return ProviderMetadata{.name = provider_name_};
}

// Sends no request: it answers from the configured metadata, and with an empty list rather than an
// error when there is none.
base::Result<std::vector<Model>> OpenAIAdapter::ListModels(const base::Context&) const {
  if (metadata_) return metadata_->known_models;
  return std::vector<Model>{};
}

// Keeps the order of the messages. One with an unknown role, or a "tool" message without a result,
// is left out without notice.
Json OpenAIAdapter::convertMessages(const std::vector<Message>& messages,
                                    const std::string& model) {
  Json out = Json::array();
  const bool o_series = isOSeriesModel(model);
  for (const Message& m : messages) {
    if (m.role == "system") {
      out.push_back({{"role", o_series ? "developer" : "system"}, {"content", m.content}});
    } else if (m.role == "user") {
      Json parts = Json::array();
      for (const Attachment& a : m.attachments) {
        // Other attachments are dropped. If no image remains, the content goes out as a plain
        // string instead of a list of parts.
        if (!isImageAttachment(a)) continue;
        parts.push_back(
            {{"type", "image_url"},
             {"image_url",
              {{"url", "data:" + a.mime_type + ";base64," + base::Base64Encode(a.data)}}}});
      }
      if (parts.empty()) {
        out.push_back({{"role", "user"}, {"content", m.content}});
      } else {
        // The text comes after the images, and it is added even when it is empty.
        parts.push_back({{"type", "text"}, {"text", m.content}});
        out.push_back({{"role", "user"}, {"content", std::move(parts)}});
      }
    } else if (m.role == "assistant") {
      Json msg = {{"role", "assistant"}, {"content", m.content}};
      if (!m.tool_calls.empty()) {
        Json calls = Json::array();
        for (const ToolCall& c : m.tool_calls) {
          calls.push_back({{"id", c.id},
                           {"type", "function"},
                           {"function", {{"name", c.name}, {"arguments", c.arguments.text}}}});
        }
        msg["tool_calls"] = std::move(calls);
      }
      out.push_back(std::move(msg));
    } else if (m.role == "tool" && m.tool_result) {
      const ToolResultData& r = *m.tool_result;
      // A non-empty error takes the place of the result, so the model sees one or the other and
      // never both.
      out.push_back({{"role", "tool"},
                     {"tool_call_id", r.tool_call_id},
                     {"content", r.error.empty() ? r.result : r.error}});
    }
  }
  return out;
}

Json OpenAIAdapter::convertTools(const std::vector<Tool>& tools) {
  Json out = Json::array();
  for (const Tool& t : tools) {
    Json fn = {{"name", t.name}, {"description", t.description}};
    // A schema that is empty, does not parse or is not an object costs the tool its "parameters"
    // member only; the tool itself is still offered.
    if (!t.input_schema.text.empty()) {
      if (auto schema = base::ParseOrderedJSON(t.input_schema.text);
          schema && schema->is_object()) {
        fn["parameters"] = std::move(*schema);
      }
    }
    out.push_back({{"type", "function"}, {"function", std::move(fn)}});
  }
  return out;
}

Json OpenAIAdapter::buildParams(const std::vector<Message>& messages,
                                const StreamOptions& options) const {
  const bool o_series = isOSeriesModel(options.model);
  Json p = Json::object();
  p["model"] = options.model;
  p["messages"] = convertMessages(messages, options.model);
  // Asks the service to send token counts in the stream; processChunk picks them up.
  p["stream_options"] = {{"include_usage", true}};
  // A limit of 0 or below is not sent at all, which leaves the choice to the service. O-series
  // models take the limit under another name.
  if (options.max_tokens > 0)
    p[o_series ? "max_completion_tokens" : "max_tokens"] = options.max_tokens;
  // For an o-series model the temperature is dropped here, even the default that Stream fills in.
  if (options.temperature && !o_series) p["temperature"] = *options.temperature;
  if (!options.tools.empty()) p["tools"] = convertTools(options.tools);
  return p;
}

ProviderError OpenAIAdapter::normalizeError(const base::Error& err) const {
  return normalizeOpenAIError(provider_name_, err);
}

base::Result<std::unique_ptr<EventStream>> OpenAIAdapter::Stream(
    const base::Context& ctx, const std::vector<Message>& messages,
    const StreamOptions& options) const {
  // Works on a copy, so the caller's options do not take on the default temperature.
  StreamOptions opts = options;
  if (!opts.temperature) opts.temperature = GetDefaultTemperature(opts.model);
  Json body = buildParams(messages, opts);
  body["stream"] = true;
  logger_.Info("stream starting", {log::String("model", opts.model),
                                   log::Int("message_count", static_cast<int64_t>(messages.size())),
                                   log::Bool("has_tools", !opts.tools.empty())});
  http::ClientRequest req{.method = "POST",
                          .url = joinURL(base_url_, "chat/completions"),
                          .headers = request_headers_,
                          .body = base::DumpJSON(body)};
  req.headers.Set("Content-Type", "application/json");
  // Stream does not call the opener itself, so a failed connection or a bad status does not come
  // back through its Result. The lambda holds its own client, context and request and needs
  // nothing from the adapter afterwards.
  auto open = [client = client_, ctx,
               req = std::move(req)]() -> base::Result<std::unique_ptr<http::Response>> {
    VM_ASSIGN_OR_RETURN(auto resp, client->Do(ctx, req));
    VM_RETURN_IF_ERROR(resp->CheckStatus());
    return resp;
  };
  return std::unique_ptr<EventStream>(
      new OpenAIStream(ctx, provider_name_, opts.model, logger_, std::move(open)));
}

}  // namespace velmora::llm
