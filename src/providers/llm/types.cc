/*
 * Turns the model interface records into JSON and back through one WriteMembers and ReadMembers
 * pair per record. A writer hands its fields to the Encoder under fixed keys and the matching
 * reader asks the Decoder for the same keys, so a key must change in both at once. Which Encoder
 * call a field uses decides whether an empty value still shows up in the JSON. Nothing is kept
 * between calls; the Encoder and Decoder carry the output and the errors.
 */
#include "providers/llm/types.h"

#include <nlohmann/json.hpp>

#include "base/strings.h"

namespace velmora::llm {
namespace {

// Compares the exact text, so "{}" counts as empty but "{ }" does not.
bool emptyObjectText(const RawJSON& v) { return v.text.empty() || v.text == "{}"; }

// Writes no key for an absent value. A present 0.0 is written, so a cost of zero stays distinct
// from an unknown one.
void optDouble(Encoder& e, std::string_view key, const std::optional<double>& v) {
  if (v) e.Value(key, runnerproto::Json(*v));
}

// Reads through a Json value that starts as null. Null leaves `out` as it was instead of clearing
// it, an integer such as 3 is accepted as 3.0, and the string "3" makes the decoder fail.
void optDouble(Decoder& d, std::string_view key, std::optional<double>& out) {
  runnerproto::Json v;
  d.Value(key, v);
  if (v.is_number()) {
    out = v.get<double>();
  } else if (!v.is_null()) {
    d.Fail(base::Errorf("{}: want a number", key));
  }
}

}  // namespace

// " Image/PNG" with data passes. The bytes are not compared with the declared type.
bool isImageAttachment(const Attachment& a) {
  return !a.data.empty() && base::ToLowerASCII(base::TrimSpace(a.mime_type)).starts_with("image/");
}

void WriteMembers(Encoder& e, const Tool& v) {
  e.Str("name", v.name).OmitEmptyStr("title", v.title).Str("description", v.description);
  e.Raw("input_schema", v.input_schema).OmitEmptyRaw("output_schema", v.output_schema);
  // "{}" is dropped as well as empty text, so a tool holding "{}" gives the same JSON as one with
  // no annotations.
  if (!emptyObjectText(v.annotations)) e.Raw("annotations", v.annotations);
}
void ReadMembers(Decoder& d, Tool& v) {
  d.Str("name", v.name).Str("title", v.title).Str("description", v.description);
  d.Raw("input_schema", v.input_schema).Raw("output_schema", v.output_schema);
  d.Raw("annotations", v.annotations);
}

// The four flags are written even when false; only the token limit disappears, at 0, so a reader
// cannot tell 0 from a limit that was not given.
void WriteMembers(Encoder& e, const Capabilities& v) {
  e.Bool("vision", v.vision)
      .Bool("function_calling", v.function_calling)
      .Bool("streaming", v.streaming)
      .Bool("system_prompt", v.system_prompt)
      .OmitEmptyInt("max_context_tokens", v.max_context_tokens);
}
void ReadMembers(Decoder& d, Capabilities& v) {
  d.Bool("vision", v.vision)
      .Bool("function_calling", v.function_calling)
      .Bool("streaming", v.streaming)
      .Bool("system_prompt", v.system_prompt)
      .Int("max_context_tokens", v.max_context_tokens);
}

// An empty default differs from no default because the field is optional, while an empty
// placeholder is the same as none. The JSON key "default" is a C++ keyword, so the field needs
// another name.
void WriteMembers(Encoder& e, const ConfigKey& v) {
  e.Str("name", v.name)
      .Str("label", v.label)
      .Bool("required", v.required)
      .Bool("secret", v.secret)
      .OptStr("default", v.default_value)
      .OmitEmptyStr("placeholder", v.placeholder);
}
void ReadMembers(Decoder& d, ConfigKey& v) {
  d.Str("name", v.name)
      .Str("label", v.label)
      .Bool("required", v.required)
      .Bool("secret", v.secret)
      .OptStr("default", v.default_value)
      .Str("placeholder", v.placeholder);
}

// With no default and no placeholder set, this key is written with four members: name, label,
// required and secret.
ConfigKey APIKeyConfigKey() {
  return ConfigKey{.name = "api_key", .label = "API Key", .required = true, .secret = true};
}

// supports_image_input has three states, and its false is written. supports_cache_control has two,
// and its false is left out.
void WriteMembers(Encoder& e, const Model& v) {
  e.Str("id", v.id).Str("name", v.name).Str("provider", v.provider);
  e.OmitEmptyInt("context_window", v.context_window);
  e.OmitEmptyInt("max_output_tokens", v.max_output_tokens);
  optDouble(e, "input_token_cost", v.input_token_cost);
  optDouble(e, "output_token_cost", v.output_token_cost);
  e.OmitEmptyBool("supports_cache_control", v.supports_cache_control);
  e.OptBool("supports_image_input", v.supports_image_input);
}
void ReadMembers(Decoder& d, Model& v) {
  d.Str("id", v.id).Str("name", v.name).Str("provider", v.provider);
  d.Int("context_window", v.context_window).Int("max_output_tokens", v.max_output_tokens);
  optDouble(d, "input_token_cost", v.input_token_cost);
  optDouble(d, "output_token_cost", v.output_token_cost);
  d.Bool("supports_cache_control", v.supports_cache_control);
  d.OptBool("supports_image_input", v.supports_image_input);
}

// The lists are wrapped in an optional that always holds a value, so an empty vector is passed as
// a present, empty list. The wrapping copies each vector.
void WriteMembers(Encoder& e, const ProviderMetadata& v) {
  e.Str("name", v.name)
      .Str("display_name", v.display_name)
      .Str("description", v.description)
      .Str("default_model", v.default_model)
      .List("known_models", std::optional<std::vector<Model>>(v.known_models))
      .Str("model_doc_link", v.model_doc_link)
      .List("config_keys", std::optional<std::vector<ConfigKey>>(v.config_keys));
}
void ReadMembers(Decoder& d, ProviderMetadata& v) {
  d.Str("name", v.name)
      .Str("display_name", v.display_name)
      .Str("description", v.description)
      .Str("default_model", v.default_model)
      .List("known_models", v.known_models)
      .Str("model_doc_link", v.model_doc_link)
      .List("config_keys", v.config_keys);
}

// A count of 0 is written and differs from one that was not reported. total_tokens goes out as
// stored and is not summed from the others.
void WriteMembers(Encoder& e, const Usage& v) {
  e.OptInt("prompt_tokens", v.prompt_tokens)
      .OptInt("completion_tokens", v.completion_tokens)
      .OptInt("total_tokens", v.total_tokens)
      .OptInt("reasoning_tokens", v.reasoning_tokens)
      .OptInt("cache_read_tokens", v.cache_read_tokens)
      .OptInt("cache_write_5m_tokens", v.cache_write_5m_tokens)
      .OptInt("cache_write_1h_tokens", v.cache_write_1h_tokens);
}
void ReadMembers(Decoder& d, Usage& v) {
  d.OptInt("prompt_tokens", v.prompt_tokens)
      .OptInt("completion_tokens", v.completion_tokens)
      .OptInt("total_tokens", v.total_tokens)
      .OptInt("reasoning_tokens", v.reasoning_tokens)
      .OptInt("cache_read_tokens", v.cache_read_tokens)
      .OptInt("cache_write_5m_tokens", v.cache_write_5m_tokens)
      .OptInt("cache_write_1h_tokens", v.cache_write_1h_tokens);
}

// The index is written even at 0, since 0 is a valid position; an otherwise empty record becomes
// {"index":0}.
void WriteMembers(Encoder& e, const ToolCallDelta& v) {
  e.Int("index", v.index)
      .OmitEmptyStr("id", v.id)
      .OmitEmptyStr("name", v.name)
      .OmitEmptyStr("arguments", v.arguments);
}
// The arguments are read as a plain string, not as raw JSON, because text collected so far may
// stop in the middle of a value.
void ReadMembers(Decoder& d, ToolCallDelta& v) {
  d.Int("index", v.index).Str("id", v.id).Str("name", v.name).Str("arguments", v.arguments);
}

}  // namespace velmora::llm
