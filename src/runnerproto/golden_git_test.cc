/*
 * Pins the JSON form of the git records: status, history, commit files, diff, stage and chat
 * summaries. The first two tests build tables of rows and hand them to RunGoldenRows. A row pairs
 * a record with its exact text, a text with the record it decodes to, or a text with the error it
 * gives. The last test uses no table: it compares what ListElementSize says about a file entry
 * with what ToJSONText writes for that same entry. The tests share no state, so their order does
 * not matter.
 */
#include <gtest/gtest.h>

#include "runnerproto/git.h"
#include "runnerproto/golden_test_util.h"

namespace velmora::runnerproto {
namespace {

// Whether an empty member is written differs from member to member, and these rows hold the
// choice. A status reply writes its zero totals, while a file entry leaves zero counts out, as in
// {"path":"a.cc","status":"M"}. An empty branch, a zero cursor and a false truncated are left out,
// yet has_more and is_binary are written when false. A list has two empty forms: null when it was
// not set, [] when it was set to an empty vector. Dropping or adding such a member changes the
// text and fails the row, even if the record means the same.
TEST(RunnerProtoGolden, GitRecords) {
  // C++20 wants designated initializers in declaration order, so a row also shows the order of its
  // struct's members, and members it skips keep their defaults. The text follows that order:
  // GitCommitFilesResponse has parent_oids ahead of operation_result, and the text has
  // "parent_oids" ahead of "ok". operation_result and git_status_response get no key of their own;
  // their members stand directly in the record that holds them. In the raw strings \n is a
  // backslash and an n, the JSON escape, while in a plain literal such as "Fix\n\nbody" it is a
  // real line break.
  const GoldenRow rows[] = {
      Golden("status request: empty scope and project written", GitStatusRequest{},
             R"({"scope":{},"project":{}})"),
      Golden("status request: lease",
             GitStatusRequest{
                 .scope = {.chat_id = "c"},
                 .project = {.session_id = "s", .path_mode = "session_workdir"},
                 .lease = CapabilityLease{.lease_id = "cap_1",
                                          .capabilities =
                                              std::vector<std::string>{"git.read", "git.write"}}},
             R"({"scope":{"chat_id":"c"},"project":{"session_id":"s",)"
             R"("path_mode":"session_workdir"},"lease":{"lease_id":"cap_1",)"
             R"("capabilities":["git.read","git.write"],"issued_at":"0001-01-01T00:00:00Z",)"
             R"("expires_at":"0001-01-01T00:00:00Z"}})"),
      // A plain folder: ok, not a repository, zero counts and three [] lists.
      Golden("status reply: plain folder",
             GitStatusResponse{.operation_result = {.ok = true},
                               .staged = std::vector<GitFileEntry>{},
                               .unstaged = std::vector<GitFileEntry>{},
                               .untracked = std::vector<GitFileEntry>{}},
             R"({"ok":true,"is_repo":false,"files_changed":0,"unique_files_changed":0,)"
             R"("insertions":0,"deletions":0,"staged":[],"unstaged":[],"untracked":[]})"),
      Golden("status reply: absent lists are null", GitStatusResponse{},
             R"({"ok":false,"is_repo":false,"files_changed":0,"unique_files_changed":0,)"
             R"("insertions":0,"deletions":0,"staged":null,"unstaged":null,"untracked":null})"),
      Golden(
          "status reply: a file staged and changed again",
          GitStatusResponse{
              .operation_result = {.ok = true},
              .is_repo = true,
              .branch = "main",
              .files_changed = 3,
              .unique_files_changed = 2,
              .insertions = 12,
              .deletions = 1,
              .staged =
                  std::vector<GitFileEntry>{
                      {.path = "a.cc", .status = "M", .insertions = 2, .deletions = 1}},
              .unstaged = std::vector<GitFileEntry>{{.path = "a.cc", .status = "M"}},
              .untracked =
                  std::vector<GitFileEntry>{{.path = "new.txt", .status = "?", .insertions = 10}}},
          R"({"ok":true,"is_repo":true,"branch":"main","files_changed":3,)"
          R"("unique_files_changed":2,"insertions":12,"deletions":1,)"
          R"("staged":[{"path":"a.cc","status":"M","insertions":2,"deletions":1}],)"
          R"("unstaged":[{"path":"a.cc","status":"M"}],)"
          R"("untracked":[{"path":"new.txt","status":"?","insertions":10}]})"),
      // Cut to one message: the counts are the whole status's.
      Golden("status reply: cut lists say truncated",
             GitStatusResponse{.operation_result = {.ok = true},
                               .is_repo = true,
                               .files_changed = 200000,
                               .unique_files_changed = 200000,
                               .staged = std::vector<GitFileEntry>{},
                               .unstaged = std::vector<GitFileEntry>{},
                               .untracked = std::vector<GitFileEntry>{{.path = "a", .status = "?"}},
                               .truncated = true},
             R"({"ok":true,"is_repo":true,"files_changed":200000,)"
             R"("unique_files_changed":200000,"insertions":0,"deletions":0,"staged":[],)"
             R"("unstaged":[],"untracked":[{"path":"a","status":"?"}],"truncated":true})"),
      Golden("history request: all stands before the scope",
             GitHistoryRequest{.all = true, .cursor = 20, .limit = 500},
             R"({"all":true,"scope":{},"project":{},"cursor":20,"limit":500})"),
      Golden("history request: all false is left out", GitHistoryRequest{},
             R"({"scope":{},"project":{}})"),
      Golden(
          "history reply: one commit with its graph",
          GitHistoryResponse{
              .operation_result = {.ok = true},
              .is_repo = true,
              .branch = "main",
              .commits =
                  std::vector<GitHistoryCommit>{
                      {.oid = "c1",
                       .short_oid = "c1s",
                       .parent_oids =
                           std::vector<std::string>{"p1", "p2"},
                       .lane = 0,
                       .parents =
                           std::vector<GitHistoryParentEdge>{{.oid = "p1", .lane = 0},
                                                             {.oid = "p2", .lane = 1}},
                       .input_swimlanes = std::vector<GitHistorySwimlane>{{.id = "l0", .color = 0}},
                       .output_swimlanes =
                           std::vector<GitHistorySwimlane>{
                               {.id = "l0", .color = 0},
                               {.id = "l1", .color = 3, .is_stash = true}},
                       .summary = "Merge",
                       .author_name =
                           "Ann",
                       .author_email = "ann@example.org",
                       .authored_at =
                           "2025-12-17T19:33:20+01:00",
                       .refs = {{.name = "main", .kind = "local"}, {.name = "v1", .kind = "tag"}},
                       .files_changed = 2,
                       .insertions = 5,
                       .deletions = 4}},
              .has_more = true,
              .next_cursor = "40"},
          R"({"ok":true,"is_repo":true,"branch":"main","commits":[{"oid":"c1","short_oid":"c1s",)"
          R"("parent_oids":["p1","p2"],"lane":0,"parents":[{"oid":"p1","lane":0},)"
          R"({"oid":"p2","lane":1}],"input_swimlanes":[{"id":"l0","color":0}],)"
          R"("output_swimlanes":[{"id":"l0","color":0},{"id":"l1","color":3,"is_stash":true}],)"
          R"("summary":"Merge","author_name":"Ann","author_email":"ann@example.org",)"
          R"("authored_at":"2025-12-17T19:33:20+01:00","refs":[{"name":"main","kind":"local"},)"
          R"({"name":"v1","kind":"tag"}],"files_changed":2,"insertions":5,"deletions":4}],)"
          R"("has_more":true,"next_cursor":"40"})"),
      Golden("history reply: a root commit with absent lists, past the end",
             GitHistoryResponse{.operation_result = {.ok = true},
                                .is_repo = true,
                                .commits = std::vector<GitHistoryCommit>{{.oid = "r"}}},
             R"({"ok":true,"is_repo":true,"commits":[{"oid":"r","short_oid":"",)"
             R"("parent_oids":null,"lane":0,"parents":null,"input_swimlanes":null,)"
             R"("output_swimlanes":null,"summary":"","author_name":"","author_email":"",)"
             R"("authored_at":""}],"has_more":false})"),
      Golden("commit files request", GitCommitFilesRequest{.oid = "c1"},
             R"({"scope":{},"project":{},"oid":"c1"})"),
      // Three members stand before the result head.
      Golden("commit files reply: members before the head",
             GitCommitFilesResponse{
                 .message = "Fix\n\nbody",
                 .parent_oids = std::vector<std::string>{"p1"},
                 .comparison_parent_oid = "p1",
                 .operation_result = {.ok = true, .duration_ms = 9},
                 .is_repo = true,
                 .oid = "c1",
                 .files = std::vector<GitHistoryCommitFile>{{.old_path = "old.cc",
                                                             .line_metrics_available = true,
                                                             .path = "new.cc",
                                                             .status = "R",
                                                             .insertions = 1,
                                                             .deletions = 2},
                                                            {.path = "bin.dat", .status = "A"}}},
             R"({"message":"Fix\n\nbody","parent_oids":["p1"],"comparison_parent_oid":"p1",)"
             R"("ok":true,"duration_ms":9,"is_repo":true,"oid":"c1","files":[{"old_path":"old.cc",)"
             R"("line_metrics_available":true,"path":"new.cc","status":"R","insertions":1,)"
             R"("deletions":2},{"line_metrics_available":false,"path":"bin.dat","status":"A"}]})"),
      Golden("commit files reply: empty keeps the null list before the head",
             GitCommitFilesResponse{},
             R"({"parent_oids":null,"ok":false,"is_repo":false,"files":null})"),
      // One member stands before the scope.
      Golden("diff request: commit before the scope",
             GitDiffRequest{.commit_oid = "c1", .scope = {.turn_id = "t"}, .path = "a.cc"},
             R"({"commit_oid":"c1","scope":{"turn_id":"t"},"project":{},"path":"a.cc"})"),
      Golden("diff request: working tree, staged", GitDiffRequest{.path = "a.cc", .staged = true},
             R"({"scope":{},"project":{},"path":"a.cc","staged":true})"),
      Golden("diff reply: too large carries the patch only",
             GitDiffResponse{.operation_result = {.ok = true},
                             .path = "big.txt",
                             .is_too_large = true,
                             .patch_text = "@@ -1 +1 @@\n-a\n+b\n"},
             R"({"ok":true,"path":"big.txt","old_text":"","new_text":"","is_binary":false,)"
             R"("is_too_large":true,"patch_text":"@@ -1 +1 @@\n-a\n+b\n"})"),
      Golden("diff reply: both texts",
             GitDiffResponse{.operation_result = {.ok = true},
                             .path = "a.cc",
                             .old_text = "a\n",
                             .new_text = "b\n"},
             R"({"ok":true,"path":"a.cc","old_text":"a\n","new_text":"b\n","is_binary":false})"),
      Golden("stage request: unstaging writes stage false, paths null when absent",
             GitStageRequest{}, R"({"scope":{},"project":{},"paths":null,"stage":false})"),
      Golden("stage request: paths under ask",
             GitStageRequest{.paths = std::vector<std::string>{"a.cc", "b.cc"},
                             .stage = true,
                             .permission_mode = "ask"},
             R"({"scope":{},"project":{},"paths":["a.cc","b.cc"],"stage":true,)"
             R"("permission_mode":"ask"})"),
      Golden("stage reply: the status members at the top level",
             GitStageResponse{.git_status_response = {.operation_result = {.ok = true},
                                                      .is_repo = true,
                                                      .staged = std::vector<GitFileEntry>{}}},
             R"({"ok":true,"is_repo":true,"files_changed":0,"unique_files_changed":0,)"
             R"("insertions":0,"deletions":0,"staged":[],"unstaged":null,"untracked":null})"),
      // Unknown line counts are absent, known zeros are written.
      Golden(
          "chat summaries request: activity with absent, zero and known counts",
          GitChatSummariesRequest{
              .scope = {.workspace_id = "ws"},
              .items =
                  std::vector<GitChatSummaryItem>{
                      {.chat_id = "c1",
                       .activity = {{.path = "a.cc"},
                                    {.path = "b.cc", .insertions = 0, .deletions = 0},
                                    {.path = "c.cc", .insertions = 4}}},
                      {.scope = {.chat_id = "c2"}, .project = {.chat_id = "c2"}, .chat_id = "c2"}}},
          R"({"scope":{"workspace_id":"ws"},"items":[{"scope":{},"project":{},"chat_id":"c1",)"
          R"("activity":[{"path":"a.cc"},{"path":"b.cc","insertions":0,"deletions":0},)"
          R"({"path":"c.cc","insertions":4}]},{"scope":{"chat_id":"c2"},)"
          R"("project":{"chat_id":"c2"},"chat_id":"c2"}]})"),
      Golden("chat summaries request: items null when absent", GitChatSummariesRequest{},
             R"({"scope":{},"items":null})"),
      Golden(
          "chat summaries reply",
          GitChatSummariesResponse{.operation_result = {.ok = true},
                                   .summaries =
                                       std::vector<GitChatSummary>{
                                           {.chat_id = "c1", .is_repo = true, .files_changed = 1},
                                           {.chat_id = "c2",
                                            .is_repo = true,
                                            .files_changed = 2,
                                            .insertions = 7,
                                            .deletions = 3,
                                            .line_metrics_available = true}}},
          R"({"ok":true,"summaries":[{"chat_id":"c1","is_repo":true,"files_changed":1,)"
          R"("insertions":0,"deletions":0,"line_metrics_available":false},{"chat_id":"c2",)"
          R"("is_repo":true,"files_changed":2,"insertions":7,"deletions":3,)"
          R"("line_metrics_available":true}]})"),
  };
  // The totals in the rows are plain numbers that nothing here computes, but they can be followed
  // by hand. In the row where a file is staged and changed again, one staged, one unstaged and one
  // untracked entry give files_changed 3, and the two paths a.cc and new.txt give
  // unique_files_changed 2. Insertions are 2 + 10 = 12. The row with truncated set does not add up
  // that way: it lists one entry beside counts of 200000. A reader that sees truncated must
  // therefore take totals from the counts, not from the length of the lists.
  RunGoldenRows(rows);
}

// Covers the reading direction, where the rules are looser than for writing. Keys may come in any
// order and unknown ones are skipped: in the first row "graph" is dropped, "ok" still lands in
// operation_result, and is_repo, which the text does not have, keeps its default. A null count on
// a chat activity entry reads as unknown, which is not the same as zero: the row with
// "insertions":null and "deletions":3 expects insertions unset and deletions 3. Turning null into
// 0 would make an unknown count look like a known one.
TEST(RunnerProtoGolden, GitDecoding) {
  // The refusal rows hold the error text as well as the failure, since the path in it is how a bad
  // member is found inside a large reply. The path joins member names with dots and puts list
  // positions, counted from zero, in brackets. In the lane row commits[0] is fine, commits[1] has
  // two parents, the first is an empty object and the second has "lane":"1", so the error names
  // commits[1].parents[1].lane. A number sent as text is refused, not converted, both for a plain
  // count and for an optional one.
  const GoldenRow rows[] = {
      // Readers take members in any order; the fixed order is the writer's.
      Parses("members in another order, unknown keys ignored",
             R"({"files":[],"ok":true,"message":"m","graph":{"x":1},"parent_oids":["p"]})",
             GitCommitFilesResponse{.message = "m",
                                    .parent_oids = std::vector<std::string>{"p"},
                                    .operation_result = {.ok = true},
                                    .files = std::vector<GitHistoryCommitFile>{}}),
      Parses("null line counts are unknown", R"({"path":"a","insertions":null,"deletions":3})",
             GitChatActivityEntry{.path = "a", .deletions = 3}),
      Refuses<GitHistoryResponse>("deep member of the wrong type names its path",
                                  R"({"commits":[{"oid":"a"},{"parents":[{},{"lane":"1"}]}]})",
                                  R"(member "commits[1].parents[1].lane": want a 64-bit integer)"),
      Refuses<GitHistoryResponse>("a list element that is not an object", R"({"commits":["c1"]})",
                                  R"(member "commits[0]": want an object, got a string)"),
      Refuses<GitStageRequest>("paths of the wrong type", R"({"paths":"a.cc"})",
                               R"(member "paths": want an array, got a string)"),
      Refuses<GitChatSummariesRequest>(
          "optional count of the wrong type",
          R"({"items":[{"activity":[{"path":"a","insertions":"3"}]}]})",
          R"(member "items[0].activity[0].insertions": want a 64-bit integer, got a string)"),
      Refuses<GitDiffRequest>("project of the wrong type", R"({"project":"/src"})",
                              R"(member "project": want an object, got a string)"),
      Refuses<GitStatusResponse>("a count past 64 bits", R"({"insertions":18446744073709551616})",
                                 R"(member "insertions")"),
  };
  // The last row uses 18446744073709551616, which is 2 to the power 64 and so one more than even
  // an unsigned 64-bit integer can hold. It must end in an error that names the member. If the
  // reader wrapped the number instead, it would come out as 0 and pass for a real count.
  RunGoldenRows(rows);
}

// The size a runner cuts a status by is the size the encoder writes: the
// bytes of the entry and its comma, and its values and members exactly.
TEST(RunnerProtoGolden, StatusEntrySizeIsItsEncoding) {
  // The entries are picked for places where the length of the text is easy to get wrong. Counts
  // may be absent, negative (the sign takes a byte) or as long as 9223372036854775807, the largest
  // signed 64-bit value with 19 digits. Quotes, backslashes and control characters grow when JSON
  // escapes them, so the length of the path is not the length of its text. Others hold bytes that
  // are not valid UTF-8, characters of several bytes, and empty strings. A \x escape takes in
  // every hex digit after it, so the character following one matters when a path is added.
  for (const GitFileEntry& e : std::vector<GitFileEntry>{
           {.path = "a.txt", .status = "?"},
           {.path = "src/main.cc", .status = "M", .insertions = 12, .deletions = 3},
           {.path = "x", .status = "A", .insertions = 1},
           {.path = "y", .status = "D", .deletions = 9223372036854775807},
           {.path = "neg", .status = "M", .insertions = -5},
           {.path = "<a&b>\"q\"\\", .status = "R"},
           {.path = "ctl\x01\t\n", .status = "?"},
           {.path = "bad\xff\xfeutf8 caf\xc3\xa9", .status = "?"},
           {.path = "line\u2028sep\u2029", .status = "?"},
           {.path = "", .status = ""},
       }) {
    // The real encoding is the yardstick, so the test needs no sizes written by hand. If the
    // encoder changes how it escapes a character, the expected length moves with it and
    // ListElementSize has to follow.
    const std::string text = ToJSONText(e);
    SCOPED_TRACE(text);
    // Takes the entry itself and not its text, so the size is found apart from the string it is
    // compared with.
    const WireSize size = ListElementSize(e);
    // The added 1 is the comma that separates list elements. The first entry is written
    // {"path":"a.txt","status":"?"}, which is 29 bytes, so its size must be 30. Both directions
    // matter: a size too small lets a list grow past the limit it is cut by, and one too large
    // cuts entries that would have fitted.
    EXPECT_EQ(size.bytes, text.size() + 1);
    // This check and the next one pin the value count from both sides. With the reported count as
    // the limit the text must pass, which fails if the count is too low.
    EXPECT_EQ(base::BrokenJSONLimit(text, {.max_values = size.values}), base::JSONLimit::kNone);
    // With a limit one lower the text must break the limit on values, which fails if the reported
    // count is too high. Only the exact count satisfies both checks, so neither can be dropped.
    EXPECT_EQ(base::BrokenJSONLimit(text, {.max_values = size.values - 1}),
              base::JSONLimit::kValues);
  }
}

}  // namespace
}  // namespace velmora::runnerproto
