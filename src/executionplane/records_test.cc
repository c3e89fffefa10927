/*
 * Pins down the validation rules of the execution plane's records, the status transition table and
 * the shared error values. The record tests start from a record that passes, change a copy, and
 * compare the exact message, so wording and field order are part of what is fixed here. The
 * transition test tries the full grid of known statuses against a list of permitted moves. The
 * error test checks that the gateway and serving layers' names and the domain's own names match as
 * one error through wrapping, and that equal text alone does not.
 */
#include "executionplane/records.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "api/gateway/runner_admission.h"
#include "api/serving/execution_plane_ports.h"

namespace velmora::executionplane {
namespace {

// Maps success to an empty string, so a single expected text in a table covers both outcomes: ""
// means the record must pass, anything else is the exact error.
std::string messageOf(const base::Status& st) { return st ? std::string() : st.error().message(); }

// Holds just the fields a "starting" environment needs to pass. The sandbox, runner, workdir and
// materialized time stay unset, which is what lets the "ready" cases below show which of them that
// status adds. Each call builds a new record, so edits made by one case cannot reach the next.
EnvironmentInstance startingEnvironment() {
  return {.id = "env_1",
          .account_id = "acc_1",
          .workspace_id = "ws_1",
          .workspace_project_id = "wp_1",
          .provider = "e2b",
          .template_id = "tpl",
          .status = "starting"};
}

// Validation runs in stages, and a failure in one hides the later ones: blank required fields
// first, then unsupported values, with the extra "ready" fields reported under their own message.
// Each case edits a fresh starting record and states the one message expected.
TEST(ExecutionPlaneRecordsTest, EnvironmentValidateReportsMissingFieldsInOrderBeforeValues) {
  const TimePoint when = std::chrono::system_clock::now();
  struct Case {
    std::string name;
    // A plain function pointer accepts only lambdas without captures, so the time a case may need
    // is passed in as an argument.
    void (*change)(EnvironmentInstance&, TimePoint);
    std::string want;
  } cases[] = {
      {"valid starting", [](EnvironmentInstance&, TimePoint) {}, ""},
      {"id and template missing, bad provider not yet looked at",
       [](EnvironmentInstance& e, TimePoint) {
         e.id = "";
         // Spaces and tabs alone count as missing, so this field is reported together with the
         // empty id.
         e.template_id = " \t";
         // An unsupported provider would give its own error, but the two blank fields are reported
         // first and this value never shows in the message.
         e.provider = "aws";
       },
       "environment instance missing required fields: id, template_id"},
      {"every required field", [](EnvironmentInstance& e, TimePoint) { e = EnvironmentInstance{}; },
       "environment instance missing required fields: id, account_id, workspace_id, "
       "workspace_project_id, provider, template_id, status"},
      {"provider compared exactly", [](EnvironmentInstance& e, TimePoint) { e.provider = "E2B"; },
       "environment instance provider \"E2B\" is not supported"},
      {"status with a leading space is not blank but unknown",
       [](EnvironmentInstance& e, TimePoint) { e.status = " ready"; },
       "environment instance status \" ready\" is not supported"},
      {"ready without sandbox, runner, workdir and time",
       [](EnvironmentInstance& e, TimePoint) { e.status = "ready"; },
       "ready environment instance missing required fields: sandbox_id, runner_id, "
       "materialized_workdir, materialized_at"},
      {"ready without only the materialized time",
       [](EnvironmentInstance& e, TimePoint) {
         // Three of the four fields that "ready" adds are filled in, so the message must shrink to
         // materialized_at alone. This shows that the list is built from what is really absent.
         e.status = "ready";
         e.sandbox_id = "sb";
         e.runner_id = "runner_1";
         e.materialized_workdir = "/w";
       },
       "ready environment instance missing required fields: materialized_at"},
      {"complete ready",
       [](EnvironmentInstance& e, TimePoint t) {
         e.status = "ready";
         e.sandbox_id = "sb";
         e.runner_id = "runner_1";
         e.materialized_workdir = "/w";
         // With the time set as well, all four extra fields are present and the record passes.
         e.materialized_at = t;
       },
       ""},
      {"starting record without materialized time passes",
       [](EnvironmentInstance& e, TimePoint) {
         // The status is still "starting", so having a sandbox and a runner does not bring in the
         // demand for a workdir or a materialized time.
         e.sandbox_id = "sb";
         e.runner_id = "runner_1";
       },
       ""},
  };
  for (const Case& c : cases) {
    EnvironmentInstance env = startingEnvironment();
    c.change(env, when);
    EXPECT_EQ(messageOf(env.Validate()), c.want) << c.name;
  }
}

// Covers the three remaining records in one table. Each has a valid base record, and a helper
// validates an edited copy of it, so the table holds finished results rather than edits to apply
// later.
TEST(ExecutionPlaneRecordsTest, RunnerIntentAndBindingValidate) {
  const RunnerInstance runner{.id = "runner_1",
                              .environment_id = "env_1",
                              .account_id = "acc_1",
                              .workspace_id = "ws_1",
                              .sandbox_id = "sb_1",
                              .status = "connecting"};
  const ExecutionTargetIntent intent{.id = "eti_1",
                                     .account_id = "acc_1",
                                     .workspace_id = "ws_1",
                                     .workspace_project_id = "wp_1",
                                     .session_id = "ses_1",
                                     .chat_id = "chat_1",
                                     .target_kind = "local",
                                     .status = "active"};
  // The mode and provider here are arbitrary words and the record must still pass: a binding's
  // mode has to be non-blank but is not matched against a list, and its provider is not held to
  // the environment's supported values.
  const EnvironmentBinding binding{.id = "bind_1",
                                   .account_id = "acc_1",
                                   .workspace_id = "ws_1",
                                   .workspace_project_id = "wp_1",
                                   .session_id = "ses_1",
                                   .chat_id = "chat_1",
                                   .environment_id = "env_1",
                                   .mode = "any free text",
                                   .provider = "whatever",
                                   .credential_source = "managed"};
  struct Case {
    std::string name;
    // Filled while the table is being built, so the loop at the end only compares messages.
    base::Status got;
    std::string want;
  };
  // The generic parameter takes any callable that edits a runner. Working on a copy keeps the
  // shared base record valid for the cases that follow.
  auto withRunner = [&](auto f) {
    RunnerInstance r = runner;
    f(r);
    return r.Validate();
  };
  auto withIntent = [&](auto f) {
    ExecutionTargetIntent i = intent;
    f(i);
    return i.Validate();
  };
  auto withBinding = [&](auto f) {
    EnvironmentBinding b = binding;
    f(b);
    return b.Validate();
  };
  const Case cases[] = {
      {"runner ok", runner.Validate(), ""},
      {"runner id named runner_id", withRunner([](RunnerInstance& r) {
         // The member is called id, but the message must call it runner_id. A single space is
         // enough to make it blank.
         r.id = " ";
         r.sandbox_id = "";
       }),
       "runner instance missing required fields: runner_id, sandbox_id"},
      {"runner status", withRunner([](RunnerInstance& r) { r.status = "Connected"; }),
       "runner instance status \"Connected\" is not supported"},
      {"intent ok", intent.Validate(), ""},
      {"intent missing", withIntent([](ExecutionTargetIntent& i) {
         // The three blank fields come out in the record's fixed order, with no complaint about an
         // unsupported kind or status, because the missing-field check ends validation first.
         i.chat_id = "";
         i.target_kind = "";
         i.status = "";
       }),
       "execution target intent missing required fields: chat_id, target_kind, status"},
      {"intent kind before status", withIntent([](ExecutionTargetIntent& i) {
         // Kind and status are both unsupported, yet only the kind is reported, which fixes the
         // order of the two value checks.
         i.target_kind = "cloud";
         i.status = "gone";
       }),
       "execution target kind \"cloud\" is not supported"},
      {"intent status", withIntent([](ExecutionTargetIntent& i) { i.status = "Active"; }),
       "execution target intent status \"Active\" is not supported"},
      {"binding ok with free mode", binding.Validate(), ""},
      {"binding missing", withBinding([](EnvironmentBinding& b) {
         b.id = "";
         // Free text still has to contain something: two spaces are reported as a missing mode.
         b.mode = "  ";
         b.credential_source = "";
       }),
       "environment binding missing required fields: id, mode, credential_source"},
  };
  for (const Case& c : cases) EXPECT_EQ(messageOf(c.got), c.want) << c.name;
}

// Compares the transition check with an independent list over all 64 pairs of the eight statuses.
// The 19 listed moves and the 8 same-status pairs must pass, and the other 37 must fail with a
// message naming both ends. Adding a status or a move means changing these lists too.
TEST(ExecutionPlaneRecordsTest, StatusTransitionTable) {
  const std::string all[] = {"starting", "ready",   "paused", "resuming",
                             "stopping", "stopped", "failed", "orphaned"};
  // "stopped", "failed" and "orphaned" never appear on the left, so nothing leads out of them.
  // "paused" has no direct move to "ready": it has to pass through "resuming" first.
  const std::pair<std::string, std::string> allowed[] = {
      {"starting", "ready"},   {"starting", "stopped"}, {"starting", "failed"},
      {"ready", "paused"},     {"ready", "resuming"},   {"ready", "stopping"},
      {"ready", "stopped"},    {"ready", "failed"},     {"ready", "orphaned"},
      {"paused", "resuming"},  {"paused", "stopping"},  {"paused", "failed"},
      {"paused", "orphaned"},  {"resuming", "ready"},   {"resuming", "paused"},
      {"resuming", "stopped"}, {"resuming", "failed"},  {"stopping", "stopped"},
      {"stopping", "failed"},
  };
  // Every pair of the eight: same status always allowed, others per table.
  for (const std::string& from : all) {
    for (const std::string& to : all) {
      bool want = from == to;
      // Starts from the same-status answer and turns true on any match. For "paused" to "ready" no
      // entry matches, so want stays false and the refusal text is checked as well.
      for (const auto& [f, t] : allowed) want = want || (f == from && t == to);
      const base::Status got = ValidateEnvironmentStatusTransition(from, to);
      EXPECT_EQ(got.has_value(), want) << from << " -> " << to;
      if (!want) {
        EXPECT_EQ(messageOf(got), "environment status transition \"" + from + "\" -> \"" + to +
                                      "\" is not allowed");
      }
    }
  }
  // Both ends are unknown here, and the from status is the one reported, so it must be checked
  // first.
  EXPECT_EQ(messageOf(ValidateEnvironmentStatusTransition("Ready", "nope")),
            "from status \"Ready\" is not supported");
  EXPECT_EQ(messageOf(ValidateEnvironmentStatusTransition("ready", "")),
            "to status \"\" is not supported");
  // The newline is neither trimmed nor printed raw: the status is refused, and the message shows
  // it as a backslash followed by n, keeping the error on one line.
  EXPECT_EQ(messageOf(ValidateEnvironmentStatusTransition("ready\n", "ready")),
            "from status \"ready\\n\" is not supported");
}

// Callers in other layers test errors with base::Is against their own names, so those names must
// match the domain's errors. The first table checks that link, and the pointer grid after it
// checks that the domain's errors stay distinct from one another.
TEST(ExecutionPlaneRecordsTest, SharedErrorsHaveOneIdentityAcrossLayers) {
  struct Case {
    // References keep the comparison on the declared error objects themselves instead of copies
    // held by the table.
    const base::Error& layer;
    const base::Error& own;
    std::string message;
  } cases[] = {
      {api::ErrExecutionEnvironmentNotReady, ErrEnvironmentNotReady,
       "execution environment is not ready"},
      {api::ErrExecutionRunnerNotReady, ErrRunnerNotReady, "execution runner is not ready"},
      {api::ErrExecutionEnvironmentNotFound, ErrEnvironmentNotFound,
       "execution environment not found"},
      {api::ErrExecutionTargetSelectorIncomplete, ErrTargetSelectorIncomplete,
       "execution target selector is incomplete"},
      {api::ErrExecutionTargetIntentMissing, ErrTargetIntentMissing,
       "execution target intent is missing"},
      {api::ErrExecutionEnvironmentScopeMismatch, ErrEnvironmentScopeMismatch,
       "execution environment scope mismatch"},
      {api::ErrExecutionBridgeUnavailable, ErrBridgeUnavailable, "execution bridge is unavailable"},
      {api::ErrRunnerAdmissionRejected, ErrRunnerAdmissionRejected, "runner admission rejected"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.own.message(), c.message);
    // Wrapping adds context text in front, and the match must survive it, because errors reach
    // other layers wrapped.
    EXPECT_TRUE(base::Is(base::Wrap(c.own, "executionplane.X(k)"), c.layer)) << c.message;
    // A new error with the very same message must not match, which proves that the comparison goes
    // by identity and not by text.
    EXPECT_FALSE(base::Is(base::Error::New(c.message), c.layer)) << c.message;
  }
  // Pointers are stored so that the loop below can tell by address whether two entries are the
  // same object.
  const base::Error* distinct[] = {&ErrEnvironmentNotFound,
                                   &ErrEnvironmentScopeMismatch,
                                   &ErrEnvironmentNotReady,
                                   &ErrEnvironmentNotPaused,
                                   &ErrRunnerNotReady,
                                   &ErrTargetSelectorIncomplete,
                                   &ErrTargetIntentMissing,
                                   &ErrRunnerAdmissionRejected,
                                   &ErrSandboxNotFound,
                                   &ErrSandboxProviderUnavailable,
                                   &ErrBridgeUnavailable,
                                   &ErrWorkspaceProjectRequired,
                                   &ErrProjectMaterializationFailed,
                                   &ErrMaterializationSourceUnsupported,
                                   &ErrPersistentGitCredentials,
                                   &ErrArchiveMaterializationUnsupported};
  for (const base::Error* a : distinct) {
    // Over the 16 errors this makes 256 comparisons: each must match itself and none of the
    // others. Two entries that matched each other would send a caller down the wrong branch.
    for (const base::Error* b : distinct) EXPECT_EQ(a == b, base::Is(*a, *b)) << a->message();
  }
}

}  // namespace
}  // namespace velmora::executionplane
