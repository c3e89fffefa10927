// Session load with history replay: session/load, the replay consumed on
// the request loop, and the recovery errors that send the caller to a new
// session.
#include "providers/acp/process/session_load.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "providers/acp/session_update.h"

namespace velmora::acp {
namespace {

using nlohmann::json;

// One mark per reason, kept in the chain of every recovery error so the
// reason can be read back however the error is wrapped later.
const std::array<std::pair<std::string_view, base::Error>, 4>& reasonMarks() {
  static const auto* marks = new std::array<std::pair<std::string_view, base::Error>, 4>{{
      {kLoadSessionUnsupported, base::Error::New(std::string(kLoadSessionUnsupported))},
      {kLoadSessionMissingID, base::Error::New(std::string(kLoadSessionMissingID))},
      {kLoadSessionRPCFailed, base::Error::New(std::string(kLoadSessionRPCFailed))},
      {kLoadSessionParseFailed, base::Error::New(std::string(kLoadSessionParseFailed))},
  }};
  return *marks;
}

std::optional<std::string_view> reasonOf(const base::Error& e) {
  for (const auto& [reason, mark] : reasonMarks()) {
    if (e.SameAs(mark)) return reason;
  }
  return std::nullopt;
}

}  // namespace

std::string LoadSessionRecoveryError::Text() const {
  if (!err) return reason;
  return reason + ": " + err->message();
}

base::Error NewLoadSessionRecoveryError(std::string_view reason, std::optional<base::Error> err) {
  base::Error mark = base::Error::New(std::string(reason));
  for (const auto& [r, m] : reasonMarks()) {
    if (r == reason) mark = m;
  }
  if (!err) return mark;
  LoadSessionRecoveryError rec{std::string(reason), err};
  return base::Error::WithCause(rec.Text(), base::Error::Join({mark, *err}));
}

std::optional<LoadSessionRecoveryError> AsLoadSessionRecoveryError(const base::Error& err) {
  // A recovery error with a cause is text -> join(mark, cause); one without
  // is the mark itself.
  const std::vector<base::Error> causes = err.Causes();
  if (causes.size() == 1) {
    const std::vector<base::Error> parts = causes[0].Causes();
    if (parts.size() == 2) {
      if (auto reason = reasonOf(parts[0])) {
        return LoadSessionRecoveryError{std::string(*reason), parts[1]};
      }
    }
  }
  if (auto reason = reasonOf(err)) return LoadSessionRecoveryError{std::string(*reason), {}};
  for (const auto& c : causes) {
    if (auto found = AsLoadSessionRecoveryError(c)) return found;
  }
  return std::nullopt;
}

void SessionLoadBootstrap::appendVisible(std::string_view role, std::string_view text) {
  const std::string_view r = base::TrimSpace(role);
  if (r.empty()) return;
  std::lock_guard l(mu_);
  if (r != last_visible_role_) {
    last_visible_role_ = std::string(r);
    last_visible_content_.clear();
    ++loaded_visible_count_;
  }
  last_visible_content_ += text;
}

LoadSessionOutcome SessionLoadBootstrap::Outcome() const {
  std::lock_guard l(mu_);
  return {loaded_visible_count_, last_visible_role_, last_visible_content_};
}

void SessionLoadBootstrap::AwaitQuiet(const base::Context& ctx, std::chrono::milliseconds quiet,
                                      std::chrono::milliseconds limit) const {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  const Clock::time_point latest = start + limit;
  for (;;) {
    Clock::time_point last;
    {
      std::lock_guard l(mu_);
      last = std::max(last_update_, start);
    }
    const Clock::time_point until = std::min(last + quiet, latest);
    const Clock::time_point now = Clock::now();
    if (now >= until) return;
    if (ctx.WaitFor(until - now)) return;
  }
}

base::Result<bool> SessionLoadBootstrap::Consume(const json& params, SessionState& state,
                                                 SubagentRouter& subagents) {
  if (!params.is_object()) {
    return base::Fail(base::Error::New("json: cannot unmarshal params into SessionNotification"));
  }
  std::string session_id;
  if (auto sid = params.find("sessionId"); sid != params.end() && !sid->is_null()) {
    if (!sid->is_string()) {
      return base::Fail(base::Error::New(
          "json: cannot unmarshal non-string into field sessionId of type string"));
    }
    session_id = sid->get<std::string>();
  }
  auto update = params.find("update");
  if (update == params.end() || !update->is_object()) {
    return base::Fail(base::Error::New("session update: missing update"));
  }
  // Another session's replay (or a sub-agent's) is no part of this history.
  if (session_id != session_id_) return true;
  {
    std::lock_guard l(mu_);
    last_update_ = std::chrono::steady_clock::now();
  }
  std::string kind;
  if (auto k = update->find("sessionUpdate"); k != update->end() && !k->is_null()) {
    if (!k->is_string()) {
      return base::Fail(base::Error::New(
          "json: cannot unmarshal non-string into field sessionUpdate of type string"));
    }
    kind = k->get<std::string>();
  }

  if (kind == "user_message_chunk" || kind == "agent_message_chunk") {
    std::string text;
    if (auto c = update->find("content"); c != update->end() && !c->is_null()) {
      if (!c->is_object()) {
        return base::Fail(base::Error::New("json: cannot unmarshal content into ContentBlock"));
      }
      text = extractText(*c);
    }
    appendVisible(kind == "user_message_chunk" ? "user" : "assistant", text);
  } else if (kind == "tool_call" || kind == "tool_call_update") {
    // Replayed calls belong to no turn, so a later update of one is never
    // shown in a live turn. A malformed record is simply not remembered.
    auto id = update->find("toolCallId");
    if (id != update->end() && id->is_string() && !id->get_ref<const std::string&>().empty()) {
      subagents.RecordUnattributed(session_id, id->get_ref<const std::string&>());
    }
  } else if (kind == "current_mode_update" || kind == "current_model_update" ||
             kind == "config_option_update" || kind == "available_commands_update") {
    VM_ASSIGN_OR_RETURN(std::optional<ACPEvent> ev, ParseSessionUpdate(params));
    // Adopted silently: these are the history's state, not news of this turn.
    if (ev && ev->mode_change) {
      state.updateCurrentMode(ev->mode_change->mode_id);
    } else if (ev && ev->model_change) {
      state.updateCurrentModel(ev->model_change->model_id);
    } else if (ev && ev->config_option_update) {
      state.updateConfigOptions(ev->config_option_update->config_options);
    } else if (ev && ev->commands_update) {
      state.updateCommands(ev->commands_update->commands);
    }
  }
  // Thoughts, plans, usage, session info and unknown kinds are dropped.
  return true;
}

}  // namespace velmora::acp
