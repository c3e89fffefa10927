/*
 * Sorts a base::Error into a ClassifiedError, packs that into a base::Error that can be wrapped
 * further, and digs it out again. ClassifyError first looks for a classification already in the
 * chain and only otherwise derives one, from the agent's RPC error object or from the text.
 * ClassifiedErrorToError writes the record as JSON into a carrier next to the cause, and find
 * walks the causes to read it back, so the writer's keys and part order must match the reader's.
 * The predicates at the end read the stage, recovery and cause of the finished record and keep no
 * state.
 */
#include "providers/acp/errors.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/jsonrpc/rpc_error.h"
#include "base/jsonrpc/stdio_stream.h"
#include "base/strings.h"
#include "providers/acp/wire.h"

namespace velmora::acp {
namespace {

// The classification rides in the chain the way a JSON-RPC error object
// does: the error callers see (text: the cause's) has one cause, a join of
// the carrier (text: the record as JSON, cause: this sentinel) and the
// cause itself.
const base::Error ErrClassifiedCarrier = base::Error::New("acp: classified error");

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Goes by the single cause, the sentinel above, and not by the message, so an error whose text
// merely looks like such a record does not count.
bool isCarrier(const base::Error& e) {
  auto causes = e.Causes();
  return causes.size() == 1 && causes[0].SameAs(ErrClassifiedCarrier);
}

// The keys must stay in step with decodeCarrier, which skips what it doesn't know and defaults
// what it misses. The cause is left out because it travels as an error of its own beside the
// carrier.
nlohmann::ordered_json carrierJSON(const ClassifiedError& ce) {
  nlohmann::ordered_json auth = nlohmann::ordered_json::array();
  for (const auto& m : ce.auth_methods) auth.push_back(AuthMethodToJSON(m));
  const NormalizedError& n = ce.normalized;
  return nlohmann::ordered_json{
      {"name", n.name},
      {"code", n.code},
      {"message", n.message},
      {"data", n.data},
      {"stage", n.stage},
      {"issue_kind", n.issue_kind},
      {"display_summary", n.display_summary},
      {"recovery_kind", ce.recovery.kind},
      {"user_actionable", ce.recovery.user_actionable},
      {"auth_methods", std::move(auth)},
      {"user_message", ce.user_message},
  };
}

// Only text that is not a JSON object fails. A missing field or one of the wrong type keeps its
// default, so a single bad field doesn't lose the classification. The cause stays unset; find
// fills it in.
std::optional<ClassifiedError> decodeCarrier(const base::Error& carrier) {
  auto v = base::ParseJSON(carrier.message());
  if (!v || !v->is_object()) return std::nullopt;
  const nlohmann::json& o = *v;
  auto str = [&](const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  ClassifiedError ce;
  ce.normalized.name = str("name");
  if (auto it = o.find("code"); it != o.end() && it->is_number_integer()) {
    ce.normalized.code = it->get<int64_t>();
  }
  ce.normalized.message = str("message");
  ce.normalized.data = str("data");
  ce.normalized.stage = str("stage");
  ce.normalized.issue_kind = str("issue_kind");
  ce.normalized.display_summary = str("display_summary");
  ce.recovery.kind = str("recovery_kind");
  if (auto it = o.find("user_actionable"); it != o.end() && it->is_boolean()) {
    ce.recovery.user_actionable = it->get<bool>();
  }
  if (auto it = o.find("auth_methods"); it != o.end() && it->is_array()) {
    for (const auto& m : *it) {
      // An entry that cannot be decoded is dropped and the others are kept.
      if (auto am = DecodeAuthMethod(m)) ce.auth_methods.push_back(std::move(*am));
    }
  }
  ce.user_message = str("user_message");
  return ce;
}

// Searches depth first and tests a node before its causes, so an outer classification wins over
// one buried in its own cause.
std::optional<ClassifiedError> find(const base::Error& err) {
  auto causes = err.Causes();
  if (causes.size() == 1) {
    // The shape without a cause: the carrier is the only part. If the join still wraps that one
    // part, the recursion below meets it a level deeper.
    if (isCarrier(causes[0])) {
      if (auto ce = decodeCarrier(causes[0])) return ce;
    }
    auto inner = causes[0].Causes();
    // The shape with a cause: carrier first, cause second, in the order ClassifiedErrorToError
    // pushes them. Swapping them there would make this test fail.
    if (inner.size() == 2 && isCarrier(inner[0])) {
      if (auto ce = decodeCarrier(inner[0])) {
        ce->cause = inner[1];
        return ce;
      }
    }
  }
  for (const base::Error& cause : causes) {
    if (auto found = find(cause)) return found;
  }
  return std::nullopt;
}

// What a code alone decides. ClassifyError may still change the recovery by the message, but
// leaves the name as it is.
struct CodeRow {
  std::string name;
  std::string recovery;
  bool actionable = false;
};

// Only -32000 offers an action. An unknown code such as 7 becomes "other", while the caller keeps
// the number itself in the record.
CodeRow codeRow(int64_t code) {
  switch (code) {
    case -32700:
      return {"parse_error", "none", false};
    case -32600:
      return {"invalid_request", "none", false};
    case -32601:
      return {"method_not_found", "none", false};
    case -32602:
      return {"invalid_params", "none", false};
    case -32603:
      return {"internal_error", "none", false};
    case -32002:
      return {"resource_not_found", "none", false};
    case -32000:
      return {"authentication_required", "authenticate", true};
    default:
      return {"other", "none", false};
  }
}

// The error's data as text: a JSON string gives its value, other JSON its
// compact form, anything else its bytes; trimmed in every case.
std::string dataText(std::string_view raw) {
  if (base::TrimSpace(raw).empty()) return "";
  auto v = base::ParseJSON(raw);
  if (!v) return base::Trimmed(raw);
  if (v->is_string()) return base::Trimmed(v->get<std::string>());
  return base::Trimmed(base::DumpJSON(*v));
}

// The texts JSON-RPC gives its own codes: they tell nothing of what failed.
bool isGenericRPCMessage(std::string_view message) {
  // Compares the whole trimmed text, so "Internal error" is generic but "Internal error: disk
  // full" is not.
  const std::string lower = base::ToLowerASCII(base::TrimSpace(message));
  return lower == "parse error" || lower == "invalid request" || lower == "method not found" ||
         lower == "invalid params" || lower == "internal error" || lower == "server error";
}

// What an agent's error data tells beyond its message: the "details" text
// of a data object, or the data itself when it is no object (a data string
// is kept as its text). "" when there is none.
std::string dataDetails(std::string_view data) {
  if (base::TrimSpace(data).empty()) return "";
  auto v = base::ParseJSON(data);
  // The data has usually been through dataText, so a former JSON string is plain text by now and
  // mostly fails to parse. Text such as 42 does parse, but as no object, and is also returned as
  // it stands.
  if (!v || !v->is_object()) return base::Trimmed(data);
  auto it = v->find("details");
  // An object without a "details" string gives nothing, which keeps raw JSON out of the user's
  // message.
  if (it == v->end() || !it->is_string()) return "";
  return base::Trimmed(it->get<std::string>());
}

// Compares more than the id: two methods with the same id but different arguments are both kept by
// MergeAuthMethods.
bool sameAuthMethod(const AuthMethod& a, const AuthMethod& b) {
  return a.id == b.id && a.type == b.type && a.name == b.name && a.url == b.url &&
         a.description == b.description && a.args == b.args && a.env == b.env;
}

}  // namespace

// Looks for fixed phrases: "Unsupported model: x" matches, "model x is unsupported" does not.
// ClassifyError offers the model choice on the strength of this.
bool IsUnsupportedModelText(std::string_view text) {
  std::string lower = base::ToLowerASCII(text);
  return contains(lower, "requested model is not supported") ||
         contains(lower, "model is not supported") || contains(lower, "unsupported model");
}

std::vector<AuthMethod> MergeAuthMethods(
    std::initializer_list<const std::vector<AuthMethod>*> lists) {
  std::vector<AuthMethod> out;
  for (const auto* list : lists) {
    if (list == nullptr) continue;
    // Takes a copy, since the type may be filled in and the caller's list must not change.
    for (AuthMethod m : *list) {
      // Has to come before the comparison: a blank type and "agent" with otherwise equal fields
      // are one method, not two.
      if (base::TrimSpace(m.type).empty()) m.type = "agent";
      bool seen = false;
      for (const auto& have : out) {
        if (sameAuthMethod(have, m)) {
          seen = true;
          break;
        }
      }
      if (!seen) out.push_back(std::move(m));
    }
  }
  return out;
}

ClassifiedError ClassifyError(const base::Error& err, std::string_view stage,
                              const std::vector<AuthMethod>& auth_methods,
                              std::string_view user_message) {
  // A classification found in the chain is final for name, code, message and recovery; deriving
  // them again from the wrapped text could give another answer.
  if (auto found = AsClassifiedError(err)) {
    ClassifiedError out = *found;
    if (out.normalized.stage.empty()) out.normalized.stage = std::string(stage);
    out.auth_methods = MergeAuthMethods({&found->auth_methods, &auth_methods});
    if (!base::TrimSpace(user_message).empty()) out.user_message = std::string(user_message);
    return out;
  }

  std::string message = base::Trimmed(err.message());
  // Keeps the normalized message from being blank, which gives MessageForUser something to show.
  if (message.empty()) message = "ACP error";
  CodeRow row;
  int64_t code = 0;
  std::string data;
  std::string error_kind;
  std::vector<AuthMethod> auth = auth_methods;

  if (auto rpc = jsonrpc::AsRPCError(err)) {
    code = rpc->code;
    row = codeRow(code);
    std::string data_message;
    std::vector<AuthMethod> data_auth;
    if (!base::TrimSpace(rpc->data).empty()) {
      // Data that is no object adds no message, kind or methods; it is only kept as text below.
      if (auto v = base::ParseJSON(rpc->data); v && v->is_object()) {
        const nlohmann::json& o = *v;
        if (auto it = o.find("message"); it != o.end() && it->is_string()) {
          data_message = base::Trimmed(it->get<std::string>());
        }
        if (auto it = o.find("errorKind"); it != o.end() && it->is_string()) {
          error_kind = base::ToLowerASCII(base::TrimSpace(it->get<std::string>()));
        }
        if (auto it = o.find("authMethods"); it != o.end() && it->is_array()) {
          for (const auto& m : *it) {
            if (auto am = DecodeAuthMethod(m)) data_auth.push_back(std::move(*am));
          }
        }
      }
    }
    auth = MergeAuthMethods({&auth_methods, &data_auth});
    // The data's message goes before the object's own. When both are blank the error's text stays,
    // for example "RPC error -32603:".
    if (!data_message.empty()) {
      message = data_message;
    } else if (!base::TrimSpace(rpc->message).empty()) {
      message = base::Trimmed(rpc->message);
    }
    data = dataText(rpc->data);
  } else {
    // Without an RPC object only the wording is left to go by. A sign-in phrase gets the same row
    // and code as a -32000 reply; other text keeps code 0.
    std::string lower = base::ToLowerASCII(message);
    if (contains(lower, "authentication required") || contains(lower, "not authenticated") ||
        contains(lower, "sign in") || contains(lower, "login required")) {
      row = {"authentication_required", "authenticate", true};
      code = -32000;
    } else {
      row = {"other", "none", false};
    }
  }

  // Applies only while no recovery is set: "unsupported model: x" with -32602 becomes select_model
  // and stays "invalid_params", but with -32000 it keeps authenticate.
  if (row.recovery == kRecoveryNone && IsUnsupportedModelText(message)) {
    row.recovery = std::string(kRecoverySelectModel);
    row.actionable = true;
  }

  const std::string lower = base::ToLowerASCII(base::TrimSpace(message));
  std::string display_kind, summary;
  // The first match wins, so the order matters. The limits come before authentication: a -32000
  // reply saying "rate limit hit" is shown as a rate limit, though its recovery stays
  // authenticate. The process_io stage comes late, so a quota message from there is still a rate
  // limit.
  if (contains(lower, "session limit")) {
    display_kind = "session_limit", summary = "Session limit";
  } else if (error_kind == "rate_limit" || contains(lower, "rate limit") ||
             contains(lower, "usage limit") || contains(lower, "quota")) {
    display_kind = "rate_limit", summary = "Rate limit";
  } else if (row.recovery == kRecoveryAuthenticate || row.name == "authentication_required") {
    display_kind = "authentication_required", summary = "Authentication required";
  } else if (row.recovery == kRecoverySelectModel || contains(lower, "unsupported") ||
             contains(lower, "does not support")) {
    display_kind = "unsupported_configuration", summary = "Unsupported ACP mode";
  } else if (stage == kStageProcessIO || contains(lower, "disconnect") ||
             contains(lower, "process")) {
    display_kind = "process_disconnected", summary = "ACP disconnected";
  } else {
    display_kind = "generic", summary = "ACP issue";
  }

  ClassifiedError out;
  // The whole error is kept, not just its text, because RefusedByAgent and IsOverlongReplyFailure
  // search its chain later.
  out.cause = err;
  out.normalized = NormalizedError{.name = row.name,
                                   .code = code,
                                   .message = message,
                                   .data = data,
                                   .stage = std::string(stage),
                                   .issue_kind = display_kind,
                                   .display_summary = summary};
  out.recovery = RecoveryHint{.kind = row.recovery, .user_actionable = row.actionable};
  // On the text path the list is still the caller's own, so this merge is what fills blank types
  // and drops duplicates there.
  out.auth_methods = MergeAuthMethods({&auth});
  out.user_message = std::string(user_message);
  return out;
}

std::optional<ClassifiedError> ClassifyError(const std::optional<base::Error>& err,
                                             std::string_view stage,
                                             const std::vector<AuthMethod>& auth_methods,
                                             std::string_view user_message) {
  if (!err) return std::nullopt;
  return ClassifyError(*err, stage, auth_methods, user_message);
}

std::string ClassifiedErrorText(const ClassifiedError* ce) {
  if (ce == nullptr) return "";
  if (ce->cause) return ce->cause->message();
  return ce->normalized.message;
}

std::string MessageForUser(const ClassifiedError* ce) {
  if (ce == nullptr) return "";
  if (!base::TrimSpace(ce->user_message).empty()) return ce->user_message;
  if (base::TrimSpace(ce->normalized.message).empty() && ce->cause) return ce->cause->message();
  // "Internal error" alone leaves the user guessing; the agent's data
  // usually says what happened.
  if (isGenericRPCMessage(ce->normalized.message)) {
    if (std::string details = dataDetails(ce->normalized.data); !details.empty()) {
      return base::Trimmed(ce->normalized.message) + ": " + details;
    }
  }
  return ce->normalized.message;
}

base::Error ClassifiedErrorToError(const ClassifiedError& ce) {
  base::Error carrier =
      base::Error::WithCause(base::DumpJSON(carrierJSON(ce)), ErrClassifiedCarrier);
  std::vector<base::Error> parts{carrier};
  // Must follow the carrier. Without a cause the join has the carrier alone, which find also
  // handles.
  if (ce.cause) parts.push_back(*ce.cause);
  return base::Error::WithCause(ClassifiedErrorText(&ce), base::Error::Join(parts));
}

std::optional<ClassifiedError> AsClassifiedError(const base::Error& err) { return find(err); }

bool IsOverlongReplyFailure(const ClassifiedError& ce) {
  return ce.cause && base::Is(*ce.cause, jsonrpc::ErrLineTooLong);
}

ClassifiedError KeptFailure(ClassifiedError ce) {
  // An overlong reply is exempt even at process_io, so it is not given a reconnect.
  if (ce.normalized.stage != kStageProcessIO || IsOverlongReplyFailure(ce)) return ce;
  // An empty kind counts as none, as when a decoded record had no recovery. A recovery such as
  // authenticate is left in place.
  if (ce.recovery.kind.empty() || ce.recovery.kind == kRecoveryNone) {
    ce.recovery = RecoveryHint{.kind = std::string(kRecoveryReconnect), .user_actionable = true};
  }
  return ce;
}

bool EndsOnlyItsTurn(const ClassifiedError& ce) {
  return ce.normalized.stage == kStageSessionPrompt || IsOverlongReplyFailure(ce);
}

bool RefusedByAgent(const ClassifiedError& ce) {
  // Catches sign-in failures known only by their text, which hold no RPC object. The stage is not
  // looked at, so the answer speaks of a start only if the failure came from one.
  if (ce.recovery.kind == kRecoveryAuthenticate) return true;
  return ce.cause && jsonrpc::AsRPCError(*ce.cause).has_value();
}

}  // namespace velmora::acp
