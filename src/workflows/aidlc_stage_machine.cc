/*
 * Checks that the stage data of a bolt or deployment unit is valid in itself and is a permitted
 * step from the stored data. The artifact's type, and for a bolt its bolt_type, selects a table of
 * ordered stages and of those that need a checkpoint. The JSON is then parsed into a plain state,
 * which is checked against the table and, if a previous artifact is given, compared with the
 * previous state. Broken rules are collected as details, so an empty list means acceptance.
 * Parsing has to succeed before the other checks run, because they rely on positions in the
 * history.
 */
#include "workflows/aidlc_stage_machine.h"

#include <algorithm>

#include "base/quote.h"
#include "base/strings.h"
#include "base/time_text.h"

namespace velmora::workflows {
namespace {

using jsonschema::Value;

// Returns a reference to a table built once and kept for the life of the program. Any name other
// than the three bolt types gives the deployment table, so a caller must check a bolt type before
// asking.
const AIDLCStageMachineConfig& machineFor(std::string_view which) {
  static const AIDLCStageMachineConfig ddd{"bolt",
                                           {"model", "design", "adr", "implement", "test"},
                                           {"model", "design", "adr", "implement", "test"}};
  static const AIDLCStageMachineConfig simple{
      "bolt", {"plan", "implement", "test"}, {"plan", "implement", "test"}};
  static const AIDLCStageMachineConfig spike{
      "bolt", {"explore", "document"}, {"explore", "document"}};
  // Four of the eight stages are gated here, whereas every stage of a bolt is. The order of the
  // first list defines what "next" means; the second is used just for membership.
  static const AIDLCStageMachineConfig deployment{
      "deployment unit",
      {"build", "dev_deploy", "dev_verify", "staging_deploy", "staging_verify", "production_deploy",
       "production_verify", "monitoring"},
      {"build", "staging_deploy", "production_deploy", "monitoring"}};
  if (which == "ddd") return ddd;
  if (which == "simple") return simple;
  if (which == "spike") return spike;
  return deployment;
}

// A missing member, one that is not a string and one of blanks all come back as an empty text. A
// current_stage of 5 is therefore treated like no current_stage at all.
std::string stringMember(const Value& obj, std::string_view key) {
  const Value* v = obj.Find(key);
  if (!v || !v->is_string()) return "";
  return base::Trimmed(v->text());
}

std::string kindName(const Value& v) { return Value::KindName(v.kind()); }

ValidationDetail detail(std::string path, std::string rule, std::string expected,
                        std::string received, std::string guidance) {
  return ValidationDetail{std::move(path), std::move(rule), std::move(expected),
                          std::move(received), std::move(guidance)};
}

// The stage after `x` in the machine, or none.
std::optional<std::string> nextStage(const AIDLCStageMachineConfig& m, const std::string& x) {
  auto it = std::find(m.stages.begin(), m.stages.end(), x);
  if (it == m.stages.end() || it + 1 == m.stages.end()) return std::nullopt;
  return *(it + 1);
}

bool isRFC3339(const std::string& s) {
  // The parser takes any RFC 3339 offset and fraction and checks every field.
  return base::ParseTimeText(s).has_value();
}

}  // namespace

// Turns a failure to choose a machine into a detail, so that it reaches the caller in the same
// form as a broken stage rule. The message serves as both the received text and the guidance.
ValidationDetail aidlcInvalidLifecycleConfig(const base::Error& err) {
  return detail("data", "invalid_lifecycle_config", "", err.message(), err.message());
}

// Has three outcomes: a table, an empty optional for a null record or a type without stages, and
// an error for a bolt whose data or type cannot be used. Callers must tell the last two apart,
// since an empty optional means there is nothing to check.
base::Result<std::optional<AIDLCStageMachineConfig>> aidlcStageMachineConfigForArtifact(
    const Artifact* record) {
  if (!record) return std::optional<AIDLCStageMachineConfig>{};
  if (record->artifact_type == "bolt") {
    auto decoded = decodeJSONObject(record->data);
    if (!decoded) return base::Fail(base::Error::New(decoded.error().Text()));
    std::string type = stringMember(decoded->object, "bolt_type");
    // The comparison is case-sensitive but follows trimming, so " simple " is accepted and
    // "Simple" is not. Without this test an unknown type would get the deployment table.
    if (type == "ddd" || type == "simple" || type == "spike") {
      return std::optional(machineFor(type));
    }
    return base::Fail(base::Errorf("unsupported bolt_type {}", base::Quote(type)));
  }
  // The data is not decoded for this type. Broken JSON in a deployment unit therefore shows up
  // later as invalid_json, while in a bolt it is already invalid_lifecycle_config.
  if (record->artifact_type == "deployment_unit") return std::optional(machineFor("deployment"));
  return std::optional<AIDLCStageMachineConfig>{};
}

// Appends problems to details and returns what could be read. If anything was added, the state may
// be partial and must not be passed to the stage checks.
AIDLCStageState aidlcParseStageState(std::string_view data,
                                     std::vector<ValidationDetail>& details) {
  AIDLCStageState state;
  auto decoded = decodeJSONObject(data);
  if (!decoded) {
    details.push_back(detail("data", "invalid_json", "", decoded.error().Text(),
                             "Artifact data must remain a JSON object."));
    return state;
  }
  const Value& obj = decoded->object;
  state.current_stage = stringMember(obj, "current_stage");
  state.pending_checkpoint_stage = stringMember(obj, "pending_checkpoint_stage");
  state.checkpoint_status = stringMember(obj, "checkpoint_status");
  // An absent status and an explicit "none" become equal here, so switching between them does not
  // count as a change.
  if (state.checkpoint_status.empty()) state.checkpoint_status = "none";
  const Value* history = obj.Find("stages_completed");
  // No history member means no completed stages, the same as an empty array.
  if (!history) return state;
  if (!history->is_array()) {
    details.push_back(detail("data.stages_completed", "invalid_type", "", kindName(*history),
                             "Stage history must be an array."));
    return state;
  }
  for (size_t i = 0; i < history->array().size(); ++i) {
    const Value& e = history->array()[i];
    std::string at = "data.stages_completed." + std::to_string(i);
    if (!e.is_object()) {
      details.push_back(detail(at, "invalid_type", "", kindName(e),
                               "Each stage completion entry must be an object."));
      // The entry is dropped, which moves later entries to lower positions in the state. The
      // detail added above keeps such a state from being compared with the table.
      continue;
    }
    AIDLCCompletedStage entry{stringMember(e, "stage"), stringMember(e, "completed_at")};
    if (entry.stage.empty()) {
      details.push_back(detail(at + ".stage", "required", "", "missing",
                               "Each completed stage must record its stage identifier."));
    }
    if (entry.completed_at.empty()) {
      details.push_back(detail(at + ".completed_at", "required", "", "missing",
                               "Each completed stage must record when it finished."));
    }
    // An entry with a missing stage or time is still added, so both problems of one entry and
    // those of later entries are reported together.
    state.stages_completed.push_back(std::move(entry));
  }
  return state;
}

// Looks at one state without regard to what came before. Independent problems are all reported; it
// returns early where a later check would have nothing to work on.
std::vector<ValidationDetail> aidlcValidateStageState(const AIDLCStageMachineConfig* machine,
                                                      const AIDLCStageState& state) {
  std::vector<ValidationDetail> out;
  if (!machine) return out;
  const auto& S = machine->stages;
  const size_t k = S.size(), n = state.stages_completed.size();
  // The loop below reads the table at each history position, so a history longer than the table
  // must stop here.
  if (n > k) {
    out.push_back(detail("data.stages_completed", "too_many_stages",
                         "at most " + std::to_string(k) + " stages", std::to_string(n) + " stages",
                         "Keep stage history aligned with the configured AI-DLC stage sequence."));
    return out;
  }
  for (size_t i = 0; i < n; ++i) {
    const auto& e = state.stages_completed[i];
    std::string at = "data.stages_completed." + std::to_string(i);
    // Entry i must be stage i of the table, which rules out gaps, repeats and unknown names in one
    // comparison.
    if (e.stage != S[i]) {
      out.push_back(detail(at + ".stage", "out_of_order_stage", S[i], e.stage,
                           "Record AI-DLC stages in their canonical order."));
    }
    if (!isRFC3339(e.completed_at)) {
      out.push_back(detail(at + ".completed_at", "invalid_timestamp", "2006-01-02T15:04:05Z07:00",
                           e.completed_at, "Use RFC3339 timestamps such as 2026-04-03T12:34:56Z."));
    }
  }
  // With the simple machine and plan completed, the expected stage is plan while a checkpoint is
  // set and implement once it is cleared. With all three stages completed and no checkpoint it
  // stays at test, because there is no fourth stage to read.
  std::string expected;
  if (n == 0) {
    expected = S[0];
  } else if (!state.pending_checkpoint_stage.empty()) {
    expected = state.stages_completed.back().stage;
  } else {
    expected = n < k ? S[n] : S[k - 1];
  }
  // An absent current stage is accepted here, which lets a new artifact without stage members
  // pass.
  if (!state.current_stage.empty() && state.current_stage != expected) {
    out.push_back(detail("data.current_stage", "invalid_current_stage", expected,
                         state.current_stage,
                         "Current stage must match either the active stage or the stage waiting "
                         "on checkpoint approval."));
  }
  if (state.pending_checkpoint_stage.empty()) {
    if (state.checkpoint_status != "none") {
      out.push_back(detail("data.checkpoint_status", "checkpoint_without_stage", "none",
                           state.checkpoint_status,
                           "Checkpoint status can only be set when a completed stage is waiting "
                           "for approval."));
    }
    return out;
  }
  // Returning here also protects the calls to back() below, which need at least one completed
  // stage.
  if (n == 0) {
    out.push_back(detail("data.pending_checkpoint_stage", "checkpoint_without_completion",
                         "completed stage", state.pending_checkpoint_stage,
                         "Only completed stages can wait on a human checkpoint."));
    return out;
  }
  if (state.pending_checkpoint_stage != state.stages_completed.back().stage) {
    out.push_back(detail("data.pending_checkpoint_stage", "checkpoint_must_track_latest_stage",
                         state.stages_completed.back().stage, state.pending_checkpoint_stage,
                         "Checkpoint state must point at the most recently completed stage."));
  }
  // This and the checks around it do not return, so a checkpoint on the wrong stage with a wrong
  // status yields a detail for each.
  if (!machine->checkpoint_required.count(state.pending_checkpoint_stage)) {
    out.push_back(detail("data.pending_checkpoint_stage", "checkpoint_not_required",
                         "stage that requires human approval", state.pending_checkpoint_stage,
                         "Only the configured AI-DLC approval stages may wait on a checkpoint."));
  }
  const std::string& st = state.checkpoint_status;
  // "none" is refused here as well: once a stage is waiting, the status has to say how its
  // checkpoint stands.
  if (st != "pending" && st != "approved" && st != "waived") {
    out.push_back(detail("data.checkpoint_status", "invalid_checkpoint_status",
                         "pending, approved, or waived", st,
                         "Use pending while waiting for review, then approved or waived to "
                         "continue."));
  }
  return out;
}

// P is the stored state and N the proposed one. The number of new history entries decides first;
// with none, the stored checkpoint decides whether a resolution, an advance or no change at all is
// expected.
std::vector<ValidationDetail> aidlcValidateStageTransition(const AIDLCStageMachineConfig* machine,
                                                           const AIDLCStageState& P,
                                                           const AIDLCStageState& N) {
  std::vector<ValidationDetail> out;
  if (!machine) return out;
  const auto& S = machine->stages;
  const size_t n = P.stages_completed.size(), m = N.stages_completed.size();
  // Must come first: the loop below reads N at every position of P, and m - n is unsigned and
  // would wrap round to a huge number.
  if (m < n) {
    out.push_back(detail("data.stages_completed", "stage_history_cannot_shrink",
                         "at least " + std::to_string(n) + " completed stages",
                         std::to_string(m) + " completed stages",
                         "AI-DLC stage history is append-only."));
    return out;
  }
  for (size_t i = 0; i < n; ++i) {
    const auto& a = P.stages_completed[i];
    const auto& b = N.stages_completed[i];
    // Times are compared as text, so writing 12:00:00Z as 14:00:00+02:00 counts as a rewrite
    // although the instant is the same.
    if (a.stage != b.stage || a.completed_at != b.completed_at) {
      out.push_back(detail("data.stages_completed." + std::to_string(i),
                           "stage_history_is_immutable", a.stage + "@" + a.completed_at,
                           b.stage + "@" + b.completed_at,
                           "Do not rewrite previously recorded stage completions."));
    }
  }
  // This branch does not return, so the checks on the stored checkpoint still run. Going from one
  // completed stage to three, with implement replaced by test as current, gives
  // single_stage_step_required and then invalid_stage_transition.
  if (m - n >= 2) {
    out.push_back(detail("data.stages_completed", "single_stage_step_required",
                         "at most one new completed stage per update",
                         std::to_string(m - n) + " new stages",
                         "Advance AI-DLC lifecycle one stage transition at a time."));
  } else if (m - n == 1) {
    const std::string& X = N.stages_completed.back().stage;
    // A stored state without a current stage is taken to be at the first stage, so an artifact
    // that has not started can complete just that one.
    const std::string X0 = P.current_stage.empty() ? S[0] : P.current_stage;
    if (X != X0) {
      out.push_back(detail("data.stages_completed." + std::to_string(m - 1) + ".stage",
                           "stage_must_complete_current_stage", X0, X,
                           "Only the current AI-DLC stage may be completed."));
      // The checks below depend on which stage was completed, so they would add misleading details
      // for a wrong one.
      return out;
    }
    // Completing a gated stage must name it as pending and keep it current in the same update. For
    // plan in a simple bolt, both members must be plan; implement has to wait for the approval.
    if (machine->checkpoint_required.count(X)) {
      if (N.pending_checkpoint_stage != X) {
        out.push_back(detail("data.pending_checkpoint_stage", "checkpoint_required", X,
                             N.pending_checkpoint_stage,
                             "Construction and gated deployment stages must request a checkpoint "
                             "when they finish."));
      }
      if (N.current_stage != X) {
        out.push_back(detail("data.current_stage", "checkpoint_holds_stage_open", X,
                             N.current_stage,
                             "Keep the current stage on the completed stage until its checkpoint "
                             "is resolved."));
      }
      return out;
    }
    if (!N.pending_checkpoint_stage.empty() || N.checkpoint_status != "none") {
      out.push_back(detail("data.pending_checkpoint_stage", "checkpoint_not_allowed",
                           "no checkpoint for this stage",
                           N.pending_checkpoint_stage + ":" + N.checkpoint_status,
                           "Non-gated deployment verification stages advance without a human "
                           "checkpoint."));
    }
    // A stage with no successor stays current. Otherwise the move happens in the same update:
    // completing dev_deploy requires dev_verify as the current stage.
    std::string next = nextStage(*machine, X).value_or(X);
    if (N.current_stage != next) {
      out.push_back(detail("data.current_stage", "stage_must_advance", next, N.current_stage,
                           "Advance immediately to the next stage when no checkpoint is "
                           "required."));
    }
    return out;
  }
  if (!P.pending_checkpoint_stage.empty() && P.checkpoint_status == "pending") {
    // Stage, checkpoint and history must all stay as stored while approval is awaited. Only the
    // three stage members and the history are compared, so this says nothing about other members
    // of the data.
    if (N.current_stage != P.current_stage ||
        N.pending_checkpoint_stage != P.pending_checkpoint_stage || m != n) {
      out.push_back(detail("data.checkpoint_status", "awaiting_human_checkpoint",
                           "status approval only", N.current_stage,
                           "While a checkpoint is pending, only the checkpoint status may "
                           "change."));
      return out;
    }
    // Sending the same pending state again is refused too; an update in this state has to settle
    // the checkpoint.
    if (N.checkpoint_status != "approved" && N.checkpoint_status != "waived") {
      out.push_back(detail("data.checkpoint_status", "checkpoint_resolution_required",
                           "approved or waived", N.checkpoint_status,
                           "Resolve the pending checkpoint before progressing."));
    }
    return out;
  }
  if (!P.pending_checkpoint_stage.empty() &&
      (P.checkpoint_status == "approved" || P.checkpoint_status == "waived")) {
    // An approved plan leads to implement. After the last stage there is no next one, so the
    // stored current stage is kept and clearing the checkpoint is the whole move.
    std::string T = nextStage(*machine, P.pending_checkpoint_stage).value_or(P.current_stage);
    if (!(N.pending_checkpoint_stage.empty() && N.checkpoint_status == "none" &&
          N.current_stage == T)) {
      out.push_back(detail("data.current_stage", "checkpoint_resolution_must_advance_or_finish", T,
                           N.current_stage,
                           "After a checkpoint is approved, clear the checkpoint and move to the "
                           "next stage."));
    }
    return out;
  }
  // No checkpoint is stored and no single stage was completed, so the stage members must be
  // unchanged. An update that leaves them alone passes, but changing the current stage from
  // implement to test without a history entry does not.
  if (N.current_stage != P.current_stage ||
      N.pending_checkpoint_stage != P.pending_checkpoint_stage ||
      N.checkpoint_status != P.checkpoint_status) {
    out.push_back(detail("data.current_stage", "invalid_stage_transition",
                         "append a completed stage or resolve an active checkpoint",
                         N.current_stage,
                         "AI-DLC stage movement happens by completing the current stage or "
                         "resolving its checkpoint."));
  }
  return out;
}

// The machine is chosen from the new record and used for both states. A null previous limits the
// check to the new record itself.
std::vector<ValidationDetail> validateAIDLCStageMachine(const Artifact* previous,
                                                        const Artifact& record) {
  auto machine = aidlcStageMachineConfigForArtifact(&record);
  if (!machine) return {aidlcInvalidLifecycleConfig(machine.error())};
  if (!*machine) return {};
  std::vector<ValidationDetail> parse;
  AIDLCStageState next = aidlcParseStageState(record.data, parse);
  // A partial state would produce false order and transition details, so parse problems are
  // returned alone.
  if (!parse.empty()) return parse;
  std::vector<ValidationDetail> out = aidlcValidateStageState(&**machine, next);
  if (!previous) return out;
  std::vector<ValidationDetail> prev_parse;
  AIDLCStageState prev = aidlcParseStageState(previous->data, prev_parse);
  // If the stored data cannot be parsed there is no state to compare with. Its problems are added
  // to those of the new record, and the update is not accepted.
  if (!prev_parse.empty()) {
    out.insert(out.end(), prev_parse.begin(), prev_parse.end());
    return out;
  }
  auto move = aidlcValidateStageTransition(&**machine, prev, next);
  // Transition details follow state details, so a single bad move can be reported from both sides.
  out.insert(out.end(), move.begin(), move.end());
  return out;
}

}  // namespace velmora::workflows
