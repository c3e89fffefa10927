#include <gtest/gtest.h>

#include "runnerproto/files.h"
#include "runnerproto/golden_test_util.h"

namespace velmora::runnerproto {
namespace {

const base::TimePoint kGoldenFilesIssued =
    base::FromUnixMilli(1766000000123);  // 2025-12-17T19:33:20.123Z
const base::TimePoint kGoldenFilesExpires =
    base::FromUnixMilli(1766000300000);  // 2025-12-17T19:38:20Z

FSOperationRequest hostHead() {
  return {.scope = {.workspace_id = "ws_1", .runner_id = "local", .turn_id = "turn_1"},
          .project = {.workspace_project_id = "wp_1", .workdir_hint = "/src/app"},
          .lease = CapabilityLease{.lease_id = "cap_01",
                                   .capabilities = std::vector<std::string>{"fs.read"},
                                   .scope = ExecutionScope{.workspace_id = "ws_1"},
                                   .issued_at = kGoldenFilesIssued,
                                   .expires_at = kGoldenFilesExpires,
                                   .reason = "host_read",
                                   .policy_version = "2026-06-30",
                                   .file_access = FileAccessGrant{.path = "/etc/hosts",
                                                                  .operation = "fs/read"}},
          .path = "/etc/hosts",
          .path_scope = "host"};
}

TEST(RunnerProtoGolden, FilesRecords) {
  const GoldenRow rows[] = {
      // Scope and project are held by value: written as {} even when empty.
      Golden("list: empty head keeps scope and project", FSListRequest{},
             R"({"scope":{},"project":{}})"),
      Golden("read: host path under a lease with a host-file grant",
             FSReadRequest{.fs_operation_request = hostHead(), .max_size_bytes = 2048},
             R"({"scope":{"workspace_id":"ws_1","runner_id":"local","turn_id":"turn_1"},)"
             R"("project":{"workspace_project_id":"wp_1","workdir_hint":"/src/app"},)"
             R"("lease":{"lease_id":"cap_01","capabilities":["fs.read"],)"
             R"("scope":{"workspace_id":"ws_1"},"issued_at":"2025-12-17T19:33:20.123Z",)"
             R"("expires_at":"2025-12-17T19:38:20Z","reason":"host_read",)"
             R"("policy_version":"2026-06-30",)"
             R"("file_access":{"path":"/etc/hosts","operation":"fs/read"}},)"
             R"("path":"/etc/hosts","path_scope":"host","max_size_bytes":2048})"),
      // A lease's capability list is always written and its times too.
      Golden("lease: empty lease writes null capabilities and zero times",
             FSRawReadRequest{.fs_operation_request = {.lease = CapabilityLease{}}},
             R"({"scope":{},"project":{},"lease":{"lease_id":"","capabilities":null,)"
             R"("issued_at":"0001-01-01T00:00:00Z","expires_at":"0001-01-01T00:00:00Z"}})"),
      Golden("list reply: result head first, entries null when absent", FSListResponse{},
             R"({"ok":false,"entries":null})"),
      Golden("list reply: nested children, omitted when empty",
             FSListResponse{
                 .operation_result = {.ok = true, .duration_ms = 3},
                 .entries =
                     std::vector<FileEntry>{
                         {.name = "src",
                          .path = "src",
                          .type = "dir",
                          .children = {{.name = "a.cc", .path = "src/a.cc", .type = "file"}}},
                         {.name = "README", .path = "README", .type = "file"}},
                 .parent_path = "."},
             R"({"ok":true,"duration_ms":3,"entries":[{"name":"src","path":"src","type":"dir",)"
             R"("children":[{"name":"a.cc","path":"src/a.cc","type":"file"}]},)"
             R"({"name":"README","path":"README","type":"file"}],"parent_path":"."})"),
      Golden("list reply: present and empty entries are []",
             FSListResponse{.operation_result = {.ok = true}, .entries = std::vector<FileEntry>{}},
             R"({"ok":true,"entries":[]})"),
      Golden("read reply: refusal in the head",
             FSReadResponse{.operation_result = {.ok = false,
                                                 .error = "file too large",
                                                 .error_code = "too_large",
                                                 .unsupported = true,
                                                 .audit_id = "aud_1"},
                            .path = "big.bin"},
             R"({"ok":false,"error":"file too large","error_code":"too_large","unsupported":true,)"
             R"("audit_id":"aud_1","path":"big.bin","language":"","size":0,"binary":false,)"
             R"("mime_type":""})"),
      // A 2 MiB file over the default limit comes back without content.
      Golden("read reply: over the limit, no content",
             FSReadResponse{.operation_result = {.ok = true},
                            .path = "big.txt",
                            .language = "plaintext",
                            .size = 2097152,
                            .mime_type = "text/plain"},
             R"({"ok":true,"path":"big.txt","language":"plaintext","size":2097152,)"
             R"("binary":false,"mime_type":"text/plain"})"),
      Golden("read reply: content with the encoder's escaping and a host revision",
             FSReadResponse{.operation_result = {.ok = true},
                            .path = "/etc/x.html",
                            .content = "<a href=\"x\">&</a>\n",
                            .language = "html",
                            .size = 18,
                            .mime_type = "text/html",
                            .revision = std::string(64, 'a')},
             R"({"ok":true,"path":"/etc/x.html",)"
             R"("content":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e\n","language":"html",)"
             R"("size":18,"binary":false,"mime_type":"text/html","revision":")" +
                 std::string(64, 'a') + R"("})"),
      Golden("raw read reply: bytes as padded base64, the time written",
             FSRawReadResponse{.operation_result = {.ok = true},
                               .path = "logo.png",
                               .content = std::string("\x89PNG\x00\xff", 6),
                               .size = 6,
                               .mime_type = "image/png",
                               .mod_time = kGoldenFilesIssued},
             R"({"ok":true,"path":"logo.png","content":"iVBORwD/","size":6,)"
             R"("mime_type":"image/png","mod_time":"2025-12-17T19:33:20.123Z"})"),
      Golden("raw read reply: one byte pads twice, unset time is the zero instant",
             FSRawReadResponse{.operation_result = {.ok = true}, .content = "a"},
             R"({"ok":true,"path":"","content":"YQ==","size":0,"mime_type":"",)"
             R"("mod_time":"0001-01-01T00:00:00Z"})"),
      Golden("write: empty content is still written",
             FSWriteRequest{.fs_operation_request = {.path = "empty.txt"}},
             R"({"scope":{},"project":{},"path":"empty.txt","content":""})"),
      Golden("write: host write with expected revision under ask",
             FSWriteRequest{.fs_operation_request = {.path = "/etc/x", .path_scope = "host"},
                            .content = "x",
                            .max_size_bytes = 10,
                            .permission_mode = "ask",
                            .expected_revision = "abc"},
             R"({"scope":{},"project":{},"path":"/etc/x","path_scope":"host","content":"x",)"
             R"("max_size_bytes":10,"permission_mode":"ask","expected_revision":"abc"})"),
      Golden("write reply: the read reply's members at the top level",
             FSWriteResponse{
                 .fs_read_response = {.operation_result = {.ok = false,
                                                           .error = "changed",
                                                           .error_code = "revision_conflict"},
                                      .path = "/etc/x"}},
             R"({"ok":false,"error":"changed","error_code":"revision_conflict","path":"/etc/x",)"
             R"("language":"","size":0,"binary":false,"mime_type":""})"),
      Golden("search", FSSearchRequest{.query = "main"},
             R"({"scope":{},"project":{},"query":"main"})"),
      Golden("search reply",
             FSSearchResponse{.operation_result = {.ok = true},
                              .results =
                                  std::vector<FileMatch>{
                                      {.name = "main.cc", .path = "src/main.cc", .type = "file"}}},
             R"({"ok":true,"results":[{"name":"main.cc","path":"src/main.cc","type":"file"}]})"),
      Golden("stat reply: optional members left out, time and flags written",
             FSStatResponse{.operation_result = {.ok = true}, .exists = false},
             R"({"ok":true,"exists":false,"is_dir":false,"mod_time":"0001-01-01T00:00:00Z",)"
             R"("can_read":false,"can_write":false,"path_in_root":false})"),
      Golden("stat reply: every member",
             FSStatResponse{.operation_result = {.ok = true},
                            .path = "src",
                            .exists = true,
                            .is_dir = true,
                            .size = 4096,
                            .mod_time = kGoldenFilesExpires,
                            .mime_type = "inode/directory",
                            .language = "x",
                            .can_read = true,
                            .can_write = true,
                            .path_in_root = true},
             R"({"ok":true,"path":"src","exists":true,"is_dir":true,"size":4096,)"
             R"("mod_time":"2025-12-17T19:38:20Z","mime_type":"inode/directory","language":"x",)"
             R"("can_read":true,"can_write":true,"path_in_root":true})"),
      Golden("tasks read: candidates in order",
             ProjectTasksReadRequest{.candidates = {".velmora/tasks.json", ".vscode/tasks.json"},
                                     .max_size_bytes = 5},
             R"({"scope":{},"project":{},)"
             R"("candidates":[".velmora/tasks.json",".vscode/tasks.json"],"max_size_bytes":5})"),
      Golden(
          "tasks read reply: no tasks file is not a failure",
          ProjectTasksReadResponse{.operation_result = {.ok = true}, .path = ".velmora/tasks.json"},
          R"({"ok":true,"path":".velmora/tasks.json","exists":false,"binary":false})"),
      Golden("tasks write",
             ProjectTasksWriteRequest{.fs_operation_request = {.path = "t.json"},
                                      .content = "{}",
                                      .permission_mode = "ask"},
             R"({"scope":{},"project":{},"path":"t.json","content":"{}","permission_mode":"ask"})"),
      // The written file is nested with its own head, never flattened.
      Golden("tasks write reply: the file nested under its key",
             ProjectTasksWriteResponse{.operation_result = {.ok = true},
                                       .file = {.operation_result = {.ok = true},
                                                .path = "t.json",
                                                .content = "{}",
                                                .size = 2}},
             R"({"ok":true,"file":{"ok":true,"path":"t.json","content":"{}","language":"",)"
             R"("size":2,"binary":false,"mime_type":""}})"),
      Golden("tasks write reply: empty file still written", ProjectTasksWriteResponse{},
             R"({"ok":false,"file":{"ok":false,"path":"","language":"","size":0,"binary":false,)"
             R"("mime_type":""}})"),
  };
  RunGoldenRows(rows);
}

TEST(RunnerProtoGolden, FilesDecoding) {
  const GoldenRow rows[] = {
      Parses("unknown keys ignored, missing ones empty",
             R"({"path":"a","surprise":[1,2],"scope":{"turn_id":"t","new_member":"x"}})",
             FSReadRequest{.fs_operation_request = {.scope = {.turn_id = "t"}, .path = "a"}}),
      Parses("null scope and project read as empty", R"({"scope":null,"project":null})",
             FSListRequest{}),
      Parses("the zero instant reads back as unset, with or without a fraction",
             R"({"ok":true,"mod_time":"0001-01-01T00:00:00.000000000Z"})",
             FSRawReadResponse{.operation_result = {.ok = true}}),
      Parses("base64 of nothing is empty bytes", R"({"content":""})", FSRawReadResponse{}),
      Refuses<FSReadRequest>("scope member of the wrong type names its path",
                             R"({"scope":{"turn_id":5}})",
                             R"(member "scope.turn_id": want a string, got an integer)"),
      Refuses<FSReadRequest>("lease capability of the wrong type",
                             R"({"lease":{"capabilities":["fs.read",7]}})",
                             R"(member "lease.capabilities[1]": want a string, got an integer)"),
      Refuses<FSReadRequest>("host grant of the wrong type",
                             R"({"lease":{"file_access":{"path":true}}})",
                             R"(member "lease.file_access.path": want a string, got a boolean)"),
      Refuses<FSReadRequest>("size limit as text", R"({"max_size_bytes":"1"})",
                             R"(member "max_size_bytes": want a 64-bit integer, got a string)"),
      Refuses<FSReadResponse>("embedded head member of the wrong type", R"({"ok":"true"})",
                              R"(member "ok": want a boolean, got a string)"),
      Refuses<FSListResponse>("nested child of the wrong type",
                              R"({"entries":[{"name":"a","children":[{"type":1}]}]})",
                              R"(member "entries[0].children[0].type": want a string)"),
      Refuses<FSListResponse>("entries as an object", R"({"entries":{}})",
                              R"(member "entries": want an array, got an object)"),
      Refuses<FSRawReadResponse>("raw content that is not base64", R"({"content":"@@@"})",
                                 R"(member "content")"),
      Refuses<FSRawReadResponse>("raw content as a number", R"({"content":12})",
                                 R"(member "content": want a base64 string, got an integer)"),
      Refuses<FSRawReadResponse>("a time of the wrong type", R"({"mod_time":0})",
                                 R"(member "mod_time": want a time string, got an integer)"),
      Refuses<ProjectTasksWriteResponse>("nested file head", R"({"file":{"size":1.5}})",
                                         R"(member "file.size": want a 64-bit integer)"),
  };
  RunGoldenRows(rows);
}

}  // namespace
}  // namespace velmora::runnerproto
