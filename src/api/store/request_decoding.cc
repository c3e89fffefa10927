/*
 * Turns the JSON body of a store request into its record, driven by constant tables that bind each
 * key to a record member. The public decoders hand their body, type name and table to one shared
 * routine, which parses the text, looks up each key and calls the function pointer stored in the
 * matching entry. That pointer leads to the `read` overload for the member's type, and the
 * overloads for containers and optionals call `read` again for what they hold. The first failure
 * ends the decoding and is returned in place of the record, so a partly filled record never gets
 * out.
 */
#include "api/store/request_decoding.h"

#include <array>
#include <cstdint>
#include <exception>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/strings.h"

namespace velmora::api {
namespace {

using ojson = nlohmann::ordered_json;

// The word an error uses for the kind of JSON value it got.
std::string kindOf(const ojson& v) {
  switch (v.type()) {
    case ojson::value_t::string:
      return "string";
    case ojson::value_t::boolean:
      return "bool";
    // The parser splits numbers into three kinds, but the errors know only one word for them.
    case ojson::value_t::number_integer:
    case ojson::value_t::number_unsigned:
    case ojson::value_t::number_float:
      return "number";
    case ojson::value_t::array:
      return "array";
    case ojson::value_t::object:
      return "object";
    // After a successful parse of JSON text, null is the only kind left for this branch.
    default:
      return "null";
  }
}

// `got` is usually a bare kind such as `string`, but the integer reader passes the literal along
// too, as in `number 1.5`.
base::Error typeError(std::string_view got, std::string_view field, std::string_view type) {
  return base::Errorf("json: cannot unmarshal {} into field {} of type {}", got, field, type);
}

// Type names as the errors print them: string, int64, bool, []T, map[string]T.
template <typename T>
struct TypeName;
// The primary template has no definition, so a member of an unsupported type fails to compile
// instead of printing a wrong name.
template <>
struct TypeName<std::string> {
  static std::string get() { return "string"; }
};
template <>
struct TypeName<int64_t> {
  static std::string get() { return "int64"; }
};
template <>
struct TypeName<bool> {
  static std::string get() { return "bool"; }
};
// Names are built from the outside in: a map from string to a list of strings gives `map[string]`
// + `[]` + `string`, that is `map[string][]string`.
template <typename T>
struct TypeName<std::vector<T>> {
  static std::string get() { return "[]" + TypeName<T>::get(); }
};
template <typename T>
struct TypeName<std::map<std::string, T>> {
  static std::string get() { return "map[string]" + TypeName<T>::get(); }
};

// Each reader leaves `out` as it is for a JSON null (the zero value, since
// records start fresh) and fails with a type error naming `field` otherwise.
base::Status read(const ojson& v, std::string& out, std::string_view field) {
  // Leaving `out` alone also means that a null does not erase a value read earlier under another
  // spelling of the same key. The optional, list and map readers differ here: they reset on null.
  if (v.is_null()) return base::Ok();
  if (!v.is_string()) return base::Fail(typeError(kindOf(v), field, "string"));
  out = v.get_ref<const std::string&>();
  return base::Ok();
}

base::Status read(const ojson& v, bool& out, std::string_view field) {
  if (v.is_null()) return base::Ok();
  // Nothing is coerced: `1` and `"true"` are both errors for a bool.
  if (!v.is_boolean()) return base::Fail(typeError(kindOf(v), field, "bool"));
  out = v.get<bool>();
  return base::Ok();
}

// Only integer literals in range fit; a fraction, an exponent or an overflow
// is an error that quotes the number.
base::Status read(const ojson& v, int64_t& out, std::string_view field) {
  if (v.is_null()) return base::Ok();
  // In nlohmann, `is_number_integer` is true for unsigned values as well, hence the second test.
  // The parser stores negative literals as signed and the others as unsigned, so what passes here
  // already fits int64.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return base::Ok();
  }
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    // The largest accepted value is 9223372036854775807. The next one, 9223372036854775808, fits
    // uint64 but not int64, so it falls through to the error that quotes it.
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(u);
      return base::Ok();
    }
  }
  // Reached by integers that are too large and by all floating values. `1e3` lands here too,
  // although it is a whole number, because the parser reads an exponent as floating.
  if (v.is_number()) return base::Fail(typeError("number " + base::DumpJSON(v), field, "int64"));
  return base::Fail(typeError(kindOf(v), field, "int64"));
}

template <typename T>
base::Status read(const ojson& v, std::vector<T>& out, std::string_view field) {
  // Clearing first makes a list replace whatever was read before, where a map merges. It also
  // gives null its meaning here, an empty list.
  out.clear();
  if (v.is_null()) return base::Ok();
  if (!v.is_array())
    return base::Fail(typeError(kindOf(v), field, TypeName<std::vector<T>>::get()));
  out.reserve(v.size());
  for (const ojson& item : v) {
    // A fresh element for each item keeps one value from leaking into the next, and makes a null
    // item the zero value: `["-y",null,"x"]` becomes `-y`, an empty string and `x`.
    T element{};
    // The field name is passed on unchanged, so an error inside a list names the field but the
    // element's type: a number in `args` is reported as field args of type string.
    VM_RETURN_IF_ERROR(read(item, element, field));
    out.push_back(std::move(element));
  }
  return base::Ok();
}

// Entries merge into what `out` holds, so a map given twice keeps both.
template <typename T>
base::Status read(const ojson& v, std::map<std::string, T>& out, std::string_view field) {
  if (v.is_null()) {
    out.clear();
    return base::Ok();
  }
  if (!v.is_object()) {
    return base::Fail(typeError(kindOf(v), field, TypeName<std::map<std::string, T>>::get()));
  }
  for (const auto& [key, item] : v.items()) {
    // The merge is one level deep. Since the element starts empty and is assigned whole, a key
    // that occurs in both maps takes the later value entirely, nested entries included.
    T element{};
    VM_RETURN_IF_ERROR(read(item, element, field));
    out[key] = std::move(element);
  }
  return base::Ok();
}

// Null means absent; any other value makes the field present.
template <typename T>
base::Status read(const ojson& v, std::optional<T>& out, std::string_view field) {
  if (v.is_null()) {
    out.reset();
    return base::Ok();
  }
  // Only an empty optional gets a new value. Emplacing every time would throw away the entries of
  // a map read earlier and so defeat the merge above.
  if (!out) out.emplace();
  // The other readers must stay declared above this one. The arguments here have types from `std`
  // and nlohmann, so the lookup at instantiation does not search this namespace, and a reader
  // added further down would not be found.
  return read(v, *out, field);
}

// One row of a decoding table. The function pointer hides the member's type, so members of
// different types can share one array. `key` is only a view and has to point at text that outlives
// the table, such as a literal.
template <typename R>
struct Field {
  std::string_view key;
  base::Status (*read)(const ojson& v, R& record, std::string_view field);
};

template <typename>
struct MemberOf;
// Recovers the record type from a pointer to member, so the tables need not repeat it:
// `&CreateChatRequest::title` yields `CreateChatRequest`.
template <typename C, typename M>
struct MemberOf<M C::*> {
  using type = C;
};

// `Member` is a template argument and not a parameter, so each member gets its own function, all
// with the one signature that `Field::read` expects. Overload resolution on the member's type then
// picks the reader.
template <typename R, auto Member>
base::Status readMember(const ojson& v, R& record, std::string_view field) {
  return read(v, record.*Member, field);
}

// The field `key` bound to the record member `Member`.
template <auto Member>
constexpr auto F(std::string_view key) {
  using R = typename MemberOf<decltype(Member)>::type;
  return Field<R>{key, &readMember<R, Member>};
}

// The exact match, else the first match ignoring ASCII case, else null.
template <typename R, size_t N>
const Field<R>* findField(const std::array<Field<R>, N>& fields, std::string_view key) {
  // The exact pass has to finish before case is ignored; with a single loop, an earlier entry that
  // matched loosely could win over a later exact one.
  for (const Field<R>& f : fields) {
    if (f.key == key) return &f;
  }
  for (const Field<R>& f : fields) {
    if (base::EqualFoldASCII(f.key, key)) return &f;
  }
  return nullptr;
}

// Shared by all decoders. The record starts zeroed, which is what absent keys and nulls rely on. A
// body of `null` returns that record untouched, while an array, string, number or bool is an error
// naming `type_name`.
template <typename R, size_t N>
base::Result<R> decodeObject(std::string_view body, std::string_view type_name,
                             const std::array<Field<R>, N>& fields) {
  try {
    base::Result<ojson> parsed = base::ParseOrderedJSON(body);
    if (!parsed) return base::Fail(parsed.error());
    R record{};
    if (parsed->is_null()) return record;
    if (!parsed->is_object()) {
      return base::Fail(base::Errorf("json: cannot unmarshal {} into value of type {}",
                                     kindOf(*parsed), type_name));
    }
    // Members are handled in the order of the parsed object, so when two spellings reach the same
    // plain field the later value overwrites the earlier.
    for (const auto& [key, value] : parsed->items()) {
      const Field<R>* field = findField(fields, key);
      if (field == nullptr) continue;
      // Passes the table's spelling and not the one in the body, so `{"TITLE":5}` is reported as
      // field title.
      VM_RETURN_IF_ERROR(field->read(value, record, field->key));
    }
    return record;
  } catch (const std::exception& e) {
    // Only allocation failures can reach here; the readers check every type.
    return base::Fail(base::Errorf("json: decoding {}: {}", type_name, e.what()));
  }
}

using CCR = CreateChatRequest;
// The array type is deduced from the entries, which must all have the same type, so binding a
// member of another record here does not compile. The same holds for the tables below.
constexpr std::array kCreateChatFields = {
    F<&CCR::session_id>("session_id"),
    F<&CCR::title>("title"),
    F<&CCR::provider_type>("provider_type"),
    F<&CCR::provider_name>("provider_name"),
    F<&CCR::model>("model"),
    F<&CCR::workflow_instance_id>("workflow_instance_id"),
    F<&CCR::agent_name>("agent_name"),
};

constexpr std::array kForkChatFields = {
    F<&ForkChatRequest::message_id>("message_id"),
    F<&ForkChatRequest::title>("title"),
};

using CPR = CreatePresetRequest;
constexpr std::array kCreatePresetFields = {
    F<&CPR::name>("name"),           F<&CPR::emoji>("emoji"), F<&CPR::icon_name>("icon_name"),
    F<&CPR::provider>("provider"),   F<&CPR::model>("model"), F<&CPR::acp_mode>("acp_mode"),
    F<&CPR::acp_model>("acp_model"),
};

using UPR = UpdatePresetRequest;
constexpr std::array kUpdatePresetFields = {
    F<&UPR::name>("name"),           F<&UPR::emoji>("emoji"),
    F<&UPR::icon_name>("icon_name"), F<&UPR::provider>("provider"),
    F<&UPR::model>("model"),         F<&UPR::acp_mode>("acp_mode"),
    F<&UPR::acp_model>("acp_model"), F<&UPR::sort_order>("sort_order"),
};

using UAR = UpdateCustomACPAgentRequest;
// `args` and `env_vars` go through the list and map readers; a null for either leaves it empty.
constexpr std::array kUpdateCustomACPAgentFields = {
    F<&UAR::display_name>("display_name"),
    F<&UAR::description>("description"),
    F<&UAR::runtime_channel>("runtime_channel"),
    F<&UAR::command>("command"),
    F<&UAR::args>("args"),
    F<&UAR::env_vars>("env_vars"),
    F<&UAR::icon_url>("icon_url"),
    F<&UAR::doc_url>("doc_url"),
};

// No "user_id": the requesting user is the caller's to set.
using CRC = CreateReviewCommentRequest;
constexpr std::array kCreateReviewCommentFields = {
    F<&CRC::project_id>("project_id"),
    F<&CRC::scope_kind>("scope_kind"),
    F<&CRC::chat_id>("chat_id"),
    F<&CRC::artifact_id>("artifact_id"),
    F<&CRC::delivery_chat_id>("delivery_chat_id"),
    F<&CRC::source_kind>("source_kind"),
    F<&CRC::path>("path"),
    F<&CRC::side>("side"),
    F<&CRC::start_line>("start_line"),
    F<&CRC::end_line>("end_line"),
    F<&CRC::content_hash>("content_hash"),
    F<&CRC::excerpt>("excerpt"),
    F<&CRC::quote_message_id>("quote_message_id"),
    F<&CRC::quote_turn_id>("quote_turn_id"),
    F<&CRC::quote_part_index>("quote_part_index"),
    F<&CRC::quote_text>("quote_text"),
    F<&CRC::artifact_field_path>("artifact_field_path"),
    F<&CRC::body>("body"),
    F<&CRC::author_type>("author_type"),
    F<&CRC::agent_annotation_id>("agent_annotation_id"),
};

constexpr std::array kUpdateReviewCommentFields = {
    F<&UpdateReviewCommentRequest::body>("body"),
};

using BWR = BootstrapWorkspaceRequest;
constexpr std::array kBootstrapWorkspaceFields = {
    F<&BWR::path>("path"),
    F<&BWR::origin_path>("origin_path"),
    F<&BWR::name>("name"),
    F<&BWR::selected_paths>("selected_paths"),
};

using AWR = AttachWorkspaceProjectsRequest;
// Unlike the bootstrap table there is no `name`, so one sent in this body is skipped as an unknown
// key.
constexpr std::array kAttachWorkspaceProjectsFields = {
    F<&AWR::path>("path"),
    F<&AWR::origin_path>("origin_path"),
    F<&AWR::selected_paths>("selected_paths"),
};

constexpr std::array kUpdateWorkspaceEnvironmentSettingsFields = {
    F<&UpdateWorkspaceEnvironmentSettingsRequest::default_preference>("default_preference"),
};

using UCR = UpdateAppConfigRequest;
// A new setting needs an entry here as well as a record member. Without the entry its key counts
// as unknown and is dropped with no error.
constexpr std::array kUpdateAppConfigFields = {
    F<&UCR::default_provider>("default_provider"),
    F<&UCR::default_model>("default_model"),
    F<&UCR::enabled_llm_models>("enabled_llm_models"),
    F<&UCR::llm_provider_states>("llm_provider_states"),
    F<&UCR::enable_acp_debug>("enable_acp_debug"),
    F<&UCR::enable_llm_debug>("enable_llm_debug"),
    F<&UCR::acp_idle_timeout_seconds>("acp_idle_timeout_seconds"),
    F<&UCR::enabled_acp_providers>("enabled_acp_providers"),
    F<&UCR::worktrees_enabled_default>("worktrees_enabled_default"),
    F<&UCR::new_chat_default_mode>("new_chat_default_mode"),
    F<&UCR::worktree_completion_default_action>("worktree_completion_default_action"),
    F<&UCR::render_style>("render_style"),
    F<&UCR::terminal_group_tools>("terminal_group_tools"),
    F<&UCR::sidebar_active_chats_limit>("sidebar_active_chats_limit"),
    F<&UCR::queue_consumption_mode>("queue_consumption_mode"),
    F<&UCR::acp_runtime_preferences>("acp_runtime_preferences"),
    F<&UCR::acp_env_overrides>("acp_env_overrides"),
};

}  // namespace

// The name passed along is used in error texts, where the message for a body that is not an object
// quotes it, so changing it changes what callers see.
base::Result<CreateChatRequest> DecodeCreateChatRequest(std::string_view body) {
  return decodeObject(body, "CreateChatRequest", kCreateChatFields);
}

base::Result<ForkChatRequest> DecodeForkChatRequest(std::string_view body) {
  return decodeObject(body, "ForkChatRequest", kForkChatFields);
}

base::Result<CreatePresetRequest> DecodeCreatePresetRequest(std::string_view body) {
  return decodeObject(body, "CreatePresetRequest", kCreatePresetFields);
}

base::Result<UpdatePresetRequest> DecodeUpdatePresetRequest(std::string_view body) {
  return decodeObject(body, "UpdatePresetRequest", kUpdatePresetFields);
}

base::Result<UpdateCustomACPAgentRequest> DecodeUpdateCustomACPAgentRequest(std::string_view body) {
  return decodeObject(body, "UpdateCustomACPAgentRequest", kUpdateCustomACPAgentFields);
}

// `user_id` keeps its default in the returned record whatever the body says, as the table has no
// entry for it.
base::Result<CreateReviewCommentRequest> DecodeCreateReviewCommentRequest(std::string_view body) {
  return decodeObject(body, "CreateReviewCommentRequest", kCreateReviewCommentFields);
}

base::Result<UpdateReviewCommentRequest> DecodeUpdateReviewCommentRequest(std::string_view body) {
  return decodeObject(body, "UpdateReviewCommentRequest", kUpdateReviewCommentFields);
}

base::Result<BootstrapWorkspaceRequest> DecodeBootstrapWorkspaceRequest(std::string_view body) {
  return decodeObject(body, "BootstrapWorkspaceRequest", kBootstrapWorkspaceFields);
}

base::Result<AttachWorkspaceProjectsRequest> DecodeAttachWorkspaceProjectsRequest(
    std::string_view body) {
  return decodeObject(body, "AttachWorkspaceProjectsRequest", kAttachWorkspaceProjectsFields);
}

base::Result<UpdateWorkspaceEnvironmentSettingsRequest>
DecodeUpdateWorkspaceEnvironmentSettingsRequest(std::string_view body) {
  return decodeObject(body, "UpdateWorkspaceEnvironmentSettingsRequest",
                      kUpdateWorkspaceEnvironmentSettingsFields);
}

base::Result<UpdateAppConfigRequest> DecodeUpdateAppConfigRequest(std::string_view body) {
  return decodeObject(body, "UpdateAppConfigRequest", kUpdateAppConfigFields);
}

}  // namespace velmora::api
