// The records with which the server lists, reads, searches, stats and writes
// files and the project's tasks file on a runner. Every request starts with
// the file head `FSOperationRequest` (scope, project, lease, path, path
// scope), embedded at its top level; every reply embeds `OperationResult`, so
// a refusal (bad path, missing file, lease refused) is `ok` false with
// `error` and `error_code`, never a JSON-RPC error.
//
//   FSReadRequest req;
//   req.fs_operation_request.project.workdir_hint = "/src/app";
//   req.fs_operation_request.path = "README.md";
//   // {"scope":{},"project":{"workdir_hint":"/src/app"},"path":"README.md"}
//
// Records are plain values, safe to copy between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runnerproto/protocol.h"
#include "runnerproto/turn.h"
#include "runnerproto/wire.h"

namespace velmora::runnerproto {

// The head of every file and tasks request. `path` is relative to the
// project's `workdir_hint` with path scope "project" (also when empty), or an
// absolute host path with path scope "host", which only a lease whose
// `file_access` names that path and operation opens.
struct FSOperationRequest {
  ExecutionScope scope;
  ProjectRef project;
  std::optional<CapabilityLease> lease;
  std::string path;
  std::string path_scope;  // "project" or "host"
  bool operator==(const FSOperationRequest&) const = default;
};
void WriteMembers(Encoder& e, const FSOperationRequest& v);
void ReadMembers(Decoder& d, FSOperationRequest& v);

// Params of "fs/list": `path` names the directory.
struct FSListRequest {
  FSOperationRequest fs_operation_request;
  bool operator==(const FSListRequest&) const = default;
};
void WriteMembers(Encoder& e, const FSListRequest& v);
void ReadMembers(Decoder& d, FSListRequest& v);

// One directory entry.
struct FileEntry {
  std::string name;
  std::string path;
  std::string type;  // "dir" or "file"
  std::vector<FileEntry> children;
  bool operator==(const FileEntry&) const = default;
};
void WriteMembers(Encoder& e, const FileEntry& v);
void ReadMembers(Decoder& d, FileEntry& v);

// Reply of "fs/list": directories first, then by name without regard to case.
struct FSListResponse {
  OperationResult operation_result;
  std::optional<std::vector<FileEntry>> entries;
  std::string parent_path;
  bool operator==(const FSListResponse&) const = default;
};
void WriteMembers(Encoder& e, const FSListResponse& v);
void ReadMembers(Decoder& d, FSListResponse& v);

// Params of "fs/read"; `max_size_bytes` 0 or less means 1 MiB.
struct FSReadRequest {
  FSOperationRequest fs_operation_request;
  int64_t max_size_bytes = 0;
  bool operator==(const FSReadRequest&) const = default;
};
void WriteMembers(Encoder& e, const FSReadRequest& v);
void ReadMembers(Decoder& d, FSReadRequest& v);

// Reply of "fs/read", and the file part of the write replies. `content` is
// absent for a binary file or one over the limit; `revision` (host scope) is
// the lower-case hex SHA-256 of the content.
struct FSReadResponse {
  OperationResult operation_result;
  std::string path;
  std::string content;
  std::string language;
  int64_t size = 0;
  bool binary = false;
  std::string mime_type;
  std::string revision;
  bool operator==(const FSReadResponse&) const = default;
};
void WriteMembers(Encoder& e, const FSReadResponse& v);
void ReadMembers(Decoder& d, FSReadResponse& v);

// Params of "fs/raw/read": read a file as bytes.
struct FSRawReadRequest {
  FSOperationRequest fs_operation_request;
  bool operator==(const FSRawReadRequest&) const = default;
};
void WriteMembers(Encoder& e, const FSRawReadRequest& v);
void ReadMembers(Decoder& d, FSRawReadRequest& v);

// Reply of "fs/raw/read"; `content` travels as base64.
struct FSRawReadResponse {
  OperationResult operation_result;
  std::string path;
  std::string content;  // bytes
  int64_t size = 0;
  std::string mime_type;
  WireTime mod_time;
  bool operator==(const FSRawReadResponse&) const = default;
};
void WriteMembers(Encoder& e, const FSRawReadResponse& v);
void ReadMembers(Decoder& d, FSRawReadResponse& v);

// Params of "fs/write": write a text file, creating missing parents.
// `content` is always written, also when empty.
struct FSWriteRequest {
  FSOperationRequest fs_operation_request;
  std::string content;
  int64_t max_size_bytes = 0;
  std::string permission_mode;    // "" or "ask"
  std::string expected_revision;  // host scope: refused as "revision_conflict" when stale
  bool operator==(const FSWriteRequest&) const = default;
};
void WriteMembers(Encoder& e, const FSWriteRequest& v);
void ReadMembers(Decoder& d, FSWriteRequest& v);

// Reply of "fs/write": the file as written.
struct FSWriteResponse {
  FSReadResponse fs_read_response;
  bool operator==(const FSWriteResponse&) const = default;
};
void WriteMembers(Encoder& e, const FSWriteResponse& v);
void ReadMembers(Decoder& d, FSWriteResponse& v);

// Params of "fs/search": find files by name or path; `limit` 0 or less means 50.
struct FSSearchRequest {
  FSOperationRequest fs_operation_request;
  std::string query;
  int64_t limit = 0;
  bool operator==(const FSSearchRequest&) const = default;
};
void WriteMembers(Encoder& e, const FSSearchRequest& v);
void ReadMembers(Decoder& d, FSSearchRequest& v);

// One search hit.
struct FileMatch {
  std::string name;
  std::string path;
  std::string type;  // "dir" or "file"
  bool operator==(const FileMatch&) const = default;
};
void WriteMembers(Encoder& e, const FileMatch& v);
void ReadMembers(Decoder& d, FileMatch& v);

// Reply of "fs/search": hits, best first.
struct FSSearchResponse {
  OperationResult operation_result;
  std::optional<std::vector<FileMatch>> results;
  bool operator==(const FSSearchResponse&) const = default;
};
void WriteMembers(Encoder& e, const FSSearchResponse& v);
void ReadMembers(Decoder& d, FSSearchResponse& v);

// Params of "fs/stat".
struct FSStatRequest {
  FSOperationRequest fs_operation_request;
  bool operator==(const FSStatRequest&) const = default;
};
void WriteMembers(Encoder& e, const FSStatRequest& v);
void ReadMembers(Decoder& d, FSStatRequest& v);

// Reply of "fs/stat".
struct FSStatResponse {
  OperationResult operation_result;
  std::string path;
  bool exists = false;
  bool is_dir = false;
  int64_t size = 0;
  WireTime mod_time;
  std::string mime_type;
  std::string language;
  bool can_read = false;
  bool can_write = false;
  bool path_in_root = false;
  bool operator==(const FSStatResponse&) const = default;
};
void WriteMembers(Encoder& e, const FSStatResponse& v);
void ReadMembers(Decoder& d, FSStatResponse& v);

// Params of "project/tasks/read": `candidates` are tried in order (when empty,
// ".velmora/tasks.json" then ".vscode/tasks.json"); a non-empty `path` in the
// head replaces them.
struct ProjectTasksReadRequest {
  FSOperationRequest fs_operation_request;
  std::vector<std::string> candidates;
  int64_t max_size_bytes = 0;
  bool operator==(const ProjectTasksReadRequest&) const = default;
};
void WriteMembers(Encoder& e, const ProjectTasksReadRequest& v);
void ReadMembers(Decoder& d, ProjectTasksReadRequest& v);

// Reply of "project/tasks/read"; a missing tasks file is `exists` false, not
// a failure.
struct ProjectTasksReadResponse {
  OperationResult operation_result;
  std::string path;
  std::string content;
  bool exists = false;
  bool binary = false;
  bool operator==(const ProjectTasksReadResponse&) const = default;
};
void WriteMembers(Encoder& e, const ProjectTasksReadResponse& v);
void ReadMembers(Decoder& d, ProjectTasksReadResponse& v);

// Params of "project/tasks/write": write the tasks file at the head's `path`.
struct ProjectTasksWriteRequest {
  FSOperationRequest fs_operation_request;
  std::string content;
  int64_t max_size_bytes = 0;
  std::string permission_mode;  // carried; the runner does not act on it here
  bool operator==(const ProjectTasksWriteRequest&) const = default;
};
void WriteMembers(Encoder& e, const ProjectTasksWriteRequest& v);
void ReadMembers(Decoder& d, ProjectTasksWriteRequest& v);

// Reply of "project/tasks/write": the file as written, nested under `file`
// with its own result head.
struct ProjectTasksWriteResponse {
  OperationResult operation_result;
  FSReadResponse file;
  bool operator==(const ProjectTasksWriteResponse&) const = default;
};
void WriteMembers(Encoder& e, const ProjectTasksWriteResponse& v);
void ReadMembers(Decoder& d, ProjectTasksWriteResponse& v);

}  // namespace velmora::runnerproto
