/*
 * Checks execution records and status changes, returning the first failing stage as an error. Each
 * Validate lists its required text fields, reports all blank ones together, and only then compares
 * values with their closed sets where it has any. Status changes are looked up in a constant table
 * after both names are known to be valid. The checks read just the record and these tables, so
 * they cannot tell whether the ids a record names exist.
 */
#include "executionplane/records.h"

#include <array>
#include <map>
#include <set>
#include <span>

#include "base/quote.h"
#include "base/strings.h"

namespace velmora::executionplane {
namespace {

// IsEnvironmentStatus searches this list, so a new status needs an entry here as well as its rows
// in kTransitions. Keep the size equal to the number of entries: a spare slot would be an empty
// view, and "" would then count as a status.
constexpr std::array<std::string_view, 8> kEnvironmentStatuses = {
    kEnvironmentStatusStarting, kEnvironmentStatusReady,    kEnvironmentStatusPaused,
    kEnvironmentStatusResuming, kEnvironmentStatusStopping, kEnvironmentStatusStopped,
    kEnvironmentStatusFailed,   kEnvironmentStatusOrphaned};

constexpr std::array<std::string_view, 4> kRunnerStatuses = {
    kRunnerStatusConnecting, kRunnerStatusConnected, kRunnerStatusDisconnected,
    kRunnerStatusFailed};

// Built before main and only read afterwards.
const std::map<std::string_view, std::set<std::string_view>> kTransitions = {
    {kEnvironmentStatusStarting,
     {kEnvironmentStatusReady, kEnvironmentStatusStopped, kEnvironmentStatusFailed}},
    {kEnvironmentStatusReady,
     {kEnvironmentStatusPaused, kEnvironmentStatusResuming, kEnvironmentStatusStopping,
      kEnvironmentStatusStopped, kEnvironmentStatusFailed, kEnvironmentStatusOrphaned}},
    {kEnvironmentStatusPaused,
     {kEnvironmentStatusResuming, kEnvironmentStatusStopping, kEnvironmentStatusFailed,
      kEnvironmentStatusOrphaned}},
    {kEnvironmentStatusResuming,
     {kEnvironmentStatusReady, kEnvironmentStatusPaused, kEnvironmentStatusStopped,
      kEnvironmentStatusFailed}},
    {kEnvironmentStatusStopping, {kEnvironmentStatusStopped, kEnvironmentStatusFailed}},
};

// Pairs the name used in messages with a pointer to the record's own string. Nothing is copied, so
// a Field is valid only while the record lives.
struct Field {
  std::string_view name;
  const std::string* value;
};

// The names of the fields blank after trimming, in the order given.
std::vector<std::string> missing(std::span<const Field> fields) {
  std::vector<std::string> out;
  for (const Field& f : fields) {
    // Trimming serves this test alone and leaves the record unchanged. A status of "  " is
    // reported as missing, while " ready" passes here and is then refused by the exact comparison
    // in IsEnvironmentStatus.
    if (base::TrimSpace(*f.value).empty()) out.emplace_back(f.name);
  }
  return out;
}

// Joins the names into one message: blank id and status give "environment instance missing
// required fields: id, status".
base::Status missingFields(std::string_view prefix, const std::vector<std::string>& names) {
  return base::Fail(base::Errorf("{}: {}", prefix, base::JoinStrings(names, ", ")));
}

}  // namespace

bool IsEnvironmentStatus(std::string_view s) {
  for (std::string_view v : kEnvironmentStatuses) {
    if (v == s) return true;
  }
  return false;
}

bool IsRunnerStatus(std::string_view s) {
  for (std::string_view v : kRunnerStatuses) {
    if (v == s) return true;
  }
  return false;
}

base::Status EnvironmentInstance::Validate() const {
  // The order here is the order of names in the message.
  const Field required[] = {{"id", &id},
                            {"account_id", &account_id},
                            {"workspace_id", &workspace_id},
                            {"workspace_project_id", &workspace_project_id},
                            {"provider", &provider},
                            {"template_id", &template_id},
                            {"status", &status}};
  if (auto names = missing(required); !names.empty()) {
    return missingFields("environment instance missing required fields", names);
  }
  // Reached only with a nonblank provider, so a blank one is reported as missing and not as
  // unsupported.
  if (provider != kEnvironmentProviderE2B) {
    return base::Fail(
        base::Errorf("environment instance provider {} is not supported", base::Quote(provider)));
  }
  if (!IsEnvironmentStatus(status)) {
    return base::Fail(
        base::Errorf("environment instance status {} is not supported", base::Quote(status)));
  }
  // Only ready demands these fields. A starting environment passes with no sandbox or runner,
  // which lets it be stored before they exist.
  if (status == kEnvironmentStatusReady) {
    const Field ready[] = {{"sandbox_id", &sandbox_id},
                           {"runner_id", &runner_id},
                           {"materialized_workdir", &materialized_workdir}};
    std::vector<std::string> names = missing(ready);
    // A time cannot go through Field, which points at text, so it is tested apart and its name
    // comes last. The clock's epoch counts as not set.
    if (materialized_at == TimePoint{}) names.emplace_back("materialized_at");
    if (!names.empty())
      return missingFields("ready environment instance missing required fields", names);
  }
  return base::Ok();
}

base::Status RunnerInstance::Validate() const {
  // The record's id is called runner_id in messages. Unlike an environment, a runner needs its
  // sandbox_id in every status.
  const Field required[] = {{"runner_id", &id},          {"environment_id", &environment_id},
                            {"account_id", &account_id}, {"workspace_id", &workspace_id},
                            {"sandbox_id", &sandbox_id}, {"status", &status}};
  if (auto names = missing(required); !names.empty()) {
    return missingFields("runner instance missing required fields", names);
  }
  if (!IsRunnerStatus(status)) {
    return base::Fail(
        base::Errorf("runner instance status {} is not supported", base::Quote(status)));
  }
  return base::Ok();
}

base::Status ExecutionTargetIntent::Validate() const {
  const Field required[] = {{"id", &id},
                            {"account_id", &account_id},
                            {"workspace_id", &workspace_id},
                            {"workspace_project_id", &workspace_project_id},
                            {"session_id", &session_id},
                            {"chat_id", &chat_id},
                            {"target_kind", &target_kind},
                            {"status", &status}};
  if (auto names = missing(required); !names.empty()) {
    return missingFields("execution target intent missing required fields", names);
  }
  // The kind does not change which fields are needed: a cloud_sandbox intent with a blank
  // environment_id or bridge_id still passes.
  if (target_kind != kTargetKindLocal && target_kind != kTargetKindCloudSandbox) {
    return base::Fail(
        base::Errorf("execution target kind {} is not supported", base::Quote(target_kind)));
  }
  if (status != kIntentStatusActive && status != kIntentStatusInactive) {
    return base::Fail(
        base::Errorf("execution target intent status {} is not supported", base::Quote(status)));
  }
  return base::Ok();
}

base::Status EnvironmentBinding::Validate() const {
  // Mode, provider and credential_source need only be nonblank; their values are not compared with
  // a set. The match with the environment's provider cannot be tested here, because the binding
  // holds only the environment's id.
  const Field required[] = {{"id", &id},
                            {"account_id", &account_id},
                            {"workspace_id", &workspace_id},
                            {"workspace_project_id", &workspace_project_id},
                            {"session_id", &session_id},
                            {"chat_id", &chat_id},
                            {"environment_id", &environment_id},
                            {"mode", &mode},
                            {"provider", &provider},
                            {"credential_source", &credential_source}};
  if (auto names = missing(required); !names.empty()) {
    return missingFields("environment binding missing required fields", names);
  }
  return base::Ok();
}

base::Status ValidateEnvironmentStatusTransition(std::string_view from, std::string_view to) {
  // Both names are checked before the equality shortcut, so an unknown status is refused even when
  // from and to are the same. If both are unknown, from is the one reported.
  if (!IsEnvironmentStatus(from)) {
    return base::Fail(base::Errorf("from status {} is not supported", base::Quote(from)));
  }
  if (!IsEnvironmentStatus(to)) {
    return base::Fail(base::Errorf("to status {} is not supported", base::Quote(to)));
  }
  // The table holds no entry from a status to itself, so without this line repeating a status
  // would be refused.
  if (from == to) return base::Ok();
  auto it = kTransitions.find(from);
  // Stopped, failed and orphaned have no row, so nothing leads out of them except the equal case
  // above. For paused to stopped the row is found but lacks the target, so it is refused; paused
  // to orphaned is listed and passes.
  if (it != kTransitions.end() && it->second.contains(to)) return base::Ok();
  return base::Fail(base::Errorf("environment status transition {} -> {} is not allowed",
                                 base::Quote(from), base::Quote(to)));
}

}  // namespace velmora::executionplane
