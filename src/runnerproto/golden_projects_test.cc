/*
 * Pins the JSON form of the records for probing, discovering and materializing projects, for
 * creating and removing git worktrees, and for asking an environment about its capabilities. The
 * first test pairs records with their text; the second covers inputs that are accepted and inputs
 * that are refused with a member path. Both collect rows in a local array and pass it to
 * RunGoldenRows. The fixed expiry and the shared candidate below feed rows of the first test, so
 * changing either also means changing the JSON written out there.
 */
#include <gtest/gtest.h>

#include "runnerproto/golden_test_util.h"
#include "runnerproto/projects.h"

namespace velmora::runnerproto {
namespace {

// The half second is there to show how a fraction is written: 500 ms appears as 20.5Z in the
// private clone row, with the trailing zeros dropped, not as 20.500Z. A whole-second value would
// leave that rule untested in this test. The instant is a constant, so the expected text does not
// depend on the clock.
const base::TimePoint kExpiry = base::FromUnixMilli(1766000000500);  // 2025-12-17T19:33:20.5Z

// Returns a new record on each call. The discover reply calls it twice, for opened_candidate and
// for the single entry of candidates, so the same object text occurs twice in that row's JSON. An
// edit here needs the same edit in both places. In that reply opened_candidate is a single nested
// record and candidates a list; when nothing is found both keys are left out, not written as null
// or [].
ProjectDiscoveryCandidate repoCandidate() {
  // Designated initializers must follow the declaration order of the members. outside_origin is
  // not set here, yet the JSON shows it as false between source and selected_by_default, so it is
  // written even at its default. The order of the flags is specific to this record: can_files
  // comes last here, while the project facts in a probe reply put it before can_git. Copying one
  // block of expected text to the other record would give the wrong order.
  return {.name = "app",
          .path = "/src/app",
          .kind = "git_repo",
          .description = "git repository",
          .repo_root_path = "/src/app",
          .branch = "main",
          .source = "opened_path",
          .selected_by_default = true,
          .can_git = true,
          .can_worktrees = true,
          .can_terminal = true,
          .can_files = true};
}

// Whether false or zero is written depends on the record, not on the type. A discover request
// drops deep_scan when it is false, but the reply writes requires_selection, can_scan_deeper and
// deep_scan_performed as false. A materialize target drops reuse when false, yet keeps an empty
// workdir. Likewise the worktree request writes sequence 0, while the refused create reply, whose
// sequence is also 0, leaves the key out. Check the rows of the record in question before changing
// how a member is omitted.
TEST(RunnerProtoGolden, ProjectsRecords) {
  // Records held by value are written even when empty, and optional ones just when set. An empty
  // materialize request therefore has source, target and setup, but no lease, and no credential
  // inside source. The two setup records differ: in a request the empty one is {}, in a reply it
  // is {"setup_started":false}. A lease with just an id still writes capabilities as null and both
  // times as the zero instant, as the private clone row shows.
  const GoldenRow rows[] = {
      Golden("probe request: empty scope and project written", ProjectProbeRequest{},
             R"({"scope":{},"project":{}})"),
      Golden("probe reply: the facts nested, always written", ProjectProbeResponse{},
             R"({"ok":false,"project":{"workdir":"","kind":"","is_repo":false,"can_files":false,)"
             R"("can_git":false,"can_worktrees":false,"can_terminal":false}})"),
      Golden("probe reply: a linked worktree",
             ProjectProbeResponse{.operation_result = {.ok = true, .duration_ms = 12},
                                  .project = {.workspace_project_id = "wp",
                                              .workdir = "/src/app.worktrees/w1",
                                              .kind = "linked_worktree",
                                              .repo_root = "/src/app",
                                              .branch = "velmora/worktrees/1",
                                              .is_repo = true,
                                              .can_files = true,
                                              .can_git = true,
                                              .can_worktrees = false,
                                              .can_terminal = true}},
             R"({"ok":true,"duration_ms":12,"project":{"workspace_project_id":"wp",)"
             R"("workdir":"/src/app.worktrees/w1","kind":"linked_worktree","repo_root":"/src/app",)"
             R"("branch":"velmora/worktrees/1","is_repo":true,"can_files":true,"can_git":true,)"
             R"("can_worktrees":false,"can_terminal":true}})"),
      // Discovery carries its directory itself, so it has no project member.
      Golden("discover request: no project member", ProjectDiscoverRequest{.path = "/src"},
             R"({"scope":{},"path":"/src"})"),
      Golden("discover request: deep scan from an origin",
             ProjectDiscoverRequest{.path = "/src", .origin_path = "/home/u", .deep_scan = true},
             R"({"scope":{},"path":"/src","origin_path":"/home/u","deep_scan":true})"),
      Golden("discover reply: a repository opened directly",
             ProjectDiscoverResponse{.operation_result = {.ok = true},
                                     .path = "/src/app",
                                     .name = "app",
                                     .path_exists = true,
                                     .opened_kind = "git_repo",
                                     .suggested_action = "open_directly",
                                     .opened_candidate = repoCandidate(),
                                     .candidates = {repoCandidate()}},
             R"({"ok":true,"path":"/src/app","name":"app","path_exists":true,)"
             R"("opened_kind":"git_repo","suggested_action":"open_directly",)"
             R"("requires_selection":false,"can_scan_deeper":false,"deep_scan_performed":false,)"
             R"("opened_candidate":{"name":"app","path":"/src/app","kind":"git_repo",)"
             R"("description":"git repository","repo_root_path":"/src/app","branch":"main",)"
             R"("source":"opened_path","outside_origin":false,"selected_by_default":true,)"
             R"("can_git":true,"can_worktrees":true,"can_terminal":true,"can_files":true},)"
             R"("candidates":[{"name":"app","path":"/src/app","kind":"git_repo",)"
             R"("description":"git repository","repo_root_path":"/src/app","branch":"main",)"
             R"("source":"opened_path","outside_origin":false,"selected_by_default":true,)"
             R"("can_git":true,"can_worktrees":true,"can_terminal":true,"can_files":true}]})"),
      Golden("discover reply: nothing found, a deeper scan may help",
             ProjectDiscoverResponse{
                 .operation_result = {.ok = true}, .path_exists = true, .can_scan_deeper = true},
             R"({"ok":true,"path_exists":true,"requires_selection":false,"can_scan_deeper":true,)"
             R"("deep_scan_performed":false})"),
      Golden("materialize request: source, target and setup always written",
             ProjectMaterializeRequest{},
             R"({"scope":{},"source":{"kind":""},"target":{"workdir":""},"setup":{}})"),
      Golden("materialize request: a private clone with an expiring credential",
             ProjectMaterializeRequest{
                 .scope = {.environment_id = "env_1"},
                 .lease = CapabilityLease{.lease_id = "cap_1"},
                 .source = {.kind = "git_clone",
                            .repo_url = "https://example.org/app.git",
                            .ref = "v1",
                            .credential = ProjectMaterializeCredential{.kind = "http_basic",
                                                                       .username = "x",
                                                                       .password = "p",
                                                                       .expires_at = kExpiry}},
                 .target = {.workdir = "/work/app", .reuse = true},
                 .setup = {.copy_worktree_includes = true, .run_worktree_setup = true},
                 .permission_mode = "ask"},
             R"({"scope":{"environment_id":"env_1"},"lease":{"lease_id":"cap_1",)"
             R"("capabilities":null,"issued_at":"0001-01-01T00:00:00Z",)"
             R"("expires_at":"0001-01-01T00:00:00Z"},"source":{"kind":"git_clone",)"
             R"("repo_url":"https://example.org/app.git","ref":"v1","credential":)"
             R"({"kind":"http_basic","username":"x","password":"p",)"
             R"("expires_at":"2025-12-17T19:33:20.5Z"}},"target":{"workdir":"/work/app",)"
             R"("reuse":true},"setup":{"copy_worktree_includes":true,"run_worktree_setup":true},)"
             R"("permission_mode":"ask"})"),
      // An absent credential expiry is left out; a present one is written,
      // the zero instant included.
      Golden("credential: absent expiry left out",
             ProjectMaterializeSource{
                 .kind = "git_clone",
                 .credential = ProjectMaterializeCredential{.kind = "http_basic"}},
             R"({"kind":"git_clone","credential":{"kind":"http_basic"}})"),
      Golden("credential: present zero expiry written",
             ProjectMaterializeCredential{.kind = "http_basic", .expires_at = WireTime{}},
             R"({"kind":"http_basic","expires_at":"0001-01-01T00:00:00Z"})"),
      Golden("adopt an existing directory",
             ProjectMaterializeSource{.kind = "existing", .existing_path = "/work/app"},
             R"({"kind":"existing","existing_path":"/work/app"})"),
      Golden("materialize reply: nested records always written", ProjectMaterializeResponse{},
             R"({"ok":false,"repo":{"is_repo":false},"project":{"workdir":"","kind":"",)"
             R"("is_repo":false,"can_files":false,"can_git":false,"can_worktrees":false,)"
             R"("can_terminal":false},"setup":{"setup_started":false}})"),
      Golden("materialize reply: a refusal without the password",
             ProjectMaterializeResponse{
                 .operation_result = {.ok = false,
                                      .error = "repository URL must not carry credentials",
                                      .error_code = "invalid_repo_url"},
                 .workspace_project_id = "wp",
                 .workdir = "/work/app",
                 .repo = {.is_repo = true, .branch = "main", .head = "abc"},
                 .setup = {.files_copied = {".env"},
                           .setup_started = true,
                           .output = "ok",
                           .error = "e"}},
             R"({"ok":false,"error":"repository URL must not carry credentials",)"
             R"("error_code":"invalid_repo_url","workspace_project_id":"wp","workdir":"/work/app",)"
             R"("repo":{"is_repo":true,"branch":"main","head":"abc"},"project":{"workdir":"",)"
             R"("kind":"","is_repo":false,"can_files":false,"can_git":false,)"
             R"("can_worktrees":false,"can_terminal":false},"setup":{"files_copied":[".env"],)"
             R"("setup_started":true,"output":"ok","error":"e"}})"),
      // A zero sequence is written, so the runner can refuse it.
      Golden("worktree create: sequence 0 is written", GitWorktreeCreateRequest{},
             R"({"scope":{},"project":{},"sequence":0,"setup":{}})"),
      Golden("worktree create: every member",
             GitWorktreeCreateRequest{.project = {.workdir_hint = "/src/app"},
                                      .sequence = 3,
                                      .baseline = "head",
                                      .branch_prefix = "b/",
                                      .name_prefix = "w-",
                                      .setup = {.run_worktree_setup = true},
                                      .permission_mode = "ask"},
             R"({"scope":{},"project":{"workdir_hint":"/src/app"},"sequence":3,"baseline":"head",)"
             R"("branch_prefix":"b/","name_prefix":"w-","setup":{"run_worktree_setup":true},)"
             R"("permission_mode":"ask"})"),
      Golden("worktree create reply: refused",
             GitWorktreeCreateResponse{.operation_result = {.ok = false,
                                                            .error = "sequence must be positive",
                                                            .error_code = "invalid_sequence"}},
             R"({"ok":false,"error":"sequence must be positive","error_code":"invalid_sequence",)"
             R"("setup":{"setup_started":false}})"),
      Golden(
          "worktree create reply: made",
          GitWorktreeCreateResponse{.operation_result = {.ok = true},
                                    .sequence = 3,
                                    .worktree_path = "/src/app.worktrees/worktree-session-3",
                                    .branch_name = "velmora/worktrees/3",
                                    .baseline = "abc",
                                    .setup = {.setup_started = true}},
          R"({"ok":true,"sequence":3,"worktree_path":"/src/app.worktrees/worktree-session-3",)"
          R"("branch_name":"velmora/worktrees/3","baseline":"abc","setup":{"setup_started":true}})"),
      Golden("worktree remove",
             GitWorktreeRemoveRequest{
                 .worktree_path = "/w", .branch_name = "b", .remove_branch = true},
             R"({"scope":{},"project":{},"worktree_path":"/w","branch_name":"b",)"
             R"("remove_branch":true})"),
      Golden("worktree remove reply",
             GitWorktreeRemoveResponse{.operation_result = {.ok = true}, .removed_worktree = true},
             R"({"ok":true,"removed_worktree":true})"),
      Golden("environment capabilities request", EnvironmentCapabilitiesRequest{},
             R"({"scope":{}})"),
      Golden("environment capabilities reply: protocol always written",
             EnvironmentCapabilitiesResponse{},
             R"({"ok":false,"protocol":{"major":0,"minor":0},)"
             R"("runner_bootstrap_ready":false,)"
             R"("environment_ready":false})"),
      Golden("environment capabilities reply",
             EnvironmentCapabilitiesResponse{.operation_result = {.ok = true},
                                             .protocol = {.major = 1, .minor = 0},
                                             .capabilities = {"project.probe", "fs.read"},
                                             .runner_bootstrap_ready = true,
                                             .environment_ready = true},
             R"({"ok":true,"protocol":{"major":1,"minor":0},)"
             R"("capabilities":["project.probe","fs.read"],"runner_bootstrap_ready":true,)"
             R"("environment_ready":true})"),
  };
  // A reply with ok false is not cut short: the refusal row still writes the workdir, repo and
  // setup it was given. Its setup has an "error" key of its own, which is separate from the
  // "error" of the result head at the top level. The source and credential rows encode these
  // nested records on their own, so the records must also work as top-level values.
  RunGoldenRows(rows);
}

// The credential expiry has to keep three states apart: absent, present but zero, and a real
// instant. A JSON null reads as absent, just like a missing key, while "0001-01-01T00:00:00Z"
// reads as present and holding the unset WireTime. If the reader merged the first two, a
// credential with a zero expiry would lose its expires_at key when it is encoded again, against
// the rows in the test above.
TEST(RunnerProtoGolden, ProjectsDecoding) {
  // Unknown keys are skipped at both depths tried here, "depth" inside source and "x" at the top,
  // and the target and setup records that the input does not name stay empty. Refusals give the
  // full path: in the candidates input the first entry has no can_git and is fine, so the error
  // names candidates[1].can_git. A number for expires_at is a type error with both types named,
  // while for the string "tomorrow" the row states the member path alone.
  const GoldenRow rows[] = {
      Parses(
          "unknown keys ignored, missing nested records empty",
          R"({"scope":{"account_id":"a"},"source":{"kind":"existing","depth":1},"x":null})",
          ProjectMaterializeRequest{.scope = {.account_id = "a"}, .source = {.kind = "existing"}}),
      Parses("a null expiry is absent", R"({"kind":"http_basic","expires_at":null})",
             ProjectMaterializeCredential{.kind = "http_basic"}),
      Parses("a zero expiry is present and unset",
             R"({"kind":"http_basic","expires_at":"0001-01-01T00:00:00Z"})",
             ProjectMaterializeCredential{.kind = "http_basic", .expires_at = WireTime{}}),
      Refuses<ProjectMaterializeRequest>(
          "credential expiry of the wrong type",
          R"({"source":{"credential":{"expires_at":1766000000}}})",
          R"(member "source.credential.expires_at": want a time string, got an integer)"),
      Refuses<ProjectMaterializeRequest>("credential expiry that is not a time",
                                         R"({"source":{"credential":{"expires_at":"tomorrow"}}})",
                                         R"(member "source.credential.expires_at")"),
      Refuses<ProjectDiscoverResponse>(
          "candidate flag of the wrong type",
          R"({"candidates":[{"name":"a"},{"name":"b","can_git":"yes"}]})",
          R"(member "candidates[1].can_git": want a boolean, got a string)"),
      Refuses<GitWorktreeCreateRequest>(
          "sequence as text", R"({"sequence":"3"})",
          R"(member "sequence": want a 64-bit integer, got a string)"),
      Refuses<EnvironmentCapabilitiesResponse>(
          "protocol version of the wrong type", R"({"protocol":{"major":1.5}})",
          R"(member "protocol.major": want a 64-bit integer, got a number)"),
  };
  // Text is not turned into numbers or flags: "3" is refused as a sequence and "yes" as can_git,
  // and 1.5 is not rounded to a major version. These refusals matter to both sides of the
  // protocol, since a lenient reader would accept input that a stricter peer rejects. The inputs
  // are valid JSON, so it is the member's value that causes the failure.
  RunGoldenRows(rows);
}

}  // namespace
}  // namespace velmora::runnerproto
