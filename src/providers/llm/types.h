// The provider-neutral records of the model interface: chat messages, tool
// definitions, token usage, capabilities, models and provider metadata.
//
// The message records are the ones a "turn/dispatch" carries, so they are the
// runner protocol's records under the names of this package; the others
// follow the same JSON conventions (runnerproto/wire.h).
//
//   llm::Message user{.role = "user", .content = "look",
//                     .attachments = {{.name = "a.png", .mime_type = "image/png", .data = png}}};
//   if (llm::isImageAttachment(user.attachments[0])) { ... }
//   llm::Tool tool{.name = "read_file", .description = "Read a file",
//                  .input_schema = {R"({"type":"object","properties":{}})"}};
//   runnerproto::Json j = runnerproto::ToJSON(tool);
//
// Records are plain values, safe to copy between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runnerproto/turn.h"
#include "runnerproto/wire.h"

namespace velmora::llm {

using runnerproto::Decoder;
using runnerproto::Encoder;
using runnerproto::RawJSON;

// One chat message given to a model ("system", "user", "assistant", "tool").
using Message = runnerproto::LLMMessage;
// A file attached to a user message; `data` holds the raw bytes.
using Attachment = runnerproto::LLMAttachment;
// A tool call an assistant message made; `arguments` is raw JSON text.
using ToolCall = runnerproto::LLMToolCall;
// The outcome of one tool call; a non-empty `error` means it failed.
using ToolResultData = runnerproto::LLMToolResultData;

// True when the MIME type, trimmed and lower-cased, begins with "image/" and
// the data is not empty: only such attachments reach a model.
bool isImageAttachment(const Attachment& a);

// A tool definition offered to a model. `annotations` holds the MCP hints
// (readOnlyHint, ...) as a raw JSON object, left out when empty.
struct Tool {
  std::string name;
  std::string title;
  std::string description;
  RawJSON input_schema;   // JSON Schema text
  RawJSON output_schema;  // left out when empty
  RawJSON annotations;    // a JSON object, left out when empty
  bool operator==(const Tool&) const = default;
};
void WriteMembers(Encoder& e, const Tool& v);
void ReadMembers(Decoder& d, Tool& v);

struct Capabilities {
  bool vision = false;
  bool function_calling = false;
  bool streaming = false;
  bool system_prompt = false;
  int64_t max_context_tokens = 0;  // left out when 0
  bool operator==(const Capabilities&) const = default;
};
void WriteMembers(Encoder& e, const Capabilities& v);
void ReadMembers(Decoder& d, Capabilities& v);

// One configuration input a provider needs.
struct ConfigKey {
  std::string name;
  std::string label;
  bool required = false;
  bool secret = false;
  std::optional<std::string> default_value;  // "default", left out when absent
  std::string placeholder;                   // left out when empty
  bool operator==(const ConfigKey&) const = default;
};
void WriteMembers(Encoder& e, const ConfigKey& v);
void ReadMembers(Decoder& d, ConfigKey& v);

// The API-key config key every built-in provider has: "api_key", "API Key",
// required and secret.
ConfigKey APIKeyConfigKey();

struct Model {
  std::string id;
  std::string name;
  std::string provider;
  int64_t context_window = 0;     // left out when 0
  int64_t max_output_tokens = 0;  // left out when 0
  std::optional<double> input_token_cost;
  std::optional<double> output_token_cost;
  bool supports_cache_control = false;  // left out when false
  std::optional<bool> supports_image_input;
  bool operator==(const Model&) const = default;
};
void WriteMembers(Encoder& e, const Model& v);
void ReadMembers(Decoder& d, Model& v);

struct ProviderMetadata {
  std::string name;
  std::string display_name;
  std::string description;
  std::string default_model;
  std::vector<Model> known_models;
  std::string model_doc_link;
  std::vector<ConfigKey> config_keys;
  bool operator==(const ProviderMetadata&) const = default;
};
void WriteMembers(Encoder& e, const ProviderMetadata& v);
void ReadMembers(Decoder& d, ProviderMetadata& v);

// Token counts of one model response; each may be absent (left out).
struct Usage {
  std::optional<int64_t> prompt_tokens;
  std::optional<int64_t> completion_tokens;
  std::optional<int64_t> total_tokens;
  std::optional<int64_t> reasoning_tokens;
  std::optional<int64_t> cache_read_tokens;
  std::optional<int64_t> cache_write_5m_tokens;
  std::optional<int64_t> cache_write_1h_tokens;
  bool operator==(const Usage&) const = default;
};
void WriteMembers(Encoder& e, const Usage& v);
void ReadMembers(Decoder& d, Usage& v);

// An adapter's accumulator for a tool call that arrives in pieces.
struct ToolCallDelta {
  int64_t index = 0;
  std::string id;
  std::string name;
  std::string arguments;  // the argument text collected so far
  bool operator==(const ToolCallDelta&) const = default;
};
void WriteMembers(Encoder& e, const ToolCallDelta& v);
void ReadMembers(Decoder& d, ToolCallDelta& v);

}  // namespace velmora::llm
