// The records of the git operations a runner carries out for the git panel
// and the chats' change summaries: status, one page of the history graph, the
// files of one commit, the two sides of one file's diff, staging, and per-chat
// summaries. Every reply embeds `OperationResult`; a directory outside a git
// working tree is not a failure but `is_repo` false.
//
// Three records put members before their shared head, and the wire keeps that
// order: `GitHistoryRequest` (`all`), `GitDiffRequest` (`commit_oid`) and
// `GitCommitFilesResponse` (`message`, `parent_oids`,
// `comparison_parent_oid` before the result head).
//
//   GitDiffRequest req{.commit_oid = "abc", .path = "main.cc"};
//   // {"commit_oid":"abc","scope":{},"project":{},"path":"main.cc"}
//
// Records are plain values, safe to copy between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runnerproto/protocol.h"
#include "runnerproto/turn.h"
#include "runnerproto/wire.h"

namespace velmora::runnerproto {

// Params of "git/status".
struct GitStatusRequest {
  ExecutionScope scope;
  ProjectRef project;
  std::optional<CapabilityLease> lease;
  bool operator==(const GitStatusRequest&) const = default;
};
void WriteMembers(Encoder& e, const GitStatusRequest& v);
void ReadMembers(Decoder& d, GitStatusRequest& v);

// One changed file in one of the three status lists.
struct GitFileEntry {
  std::string path;
  std::string status;  // git's one-letter short status; "?" for untracked
  int64_t insertions = 0;
  int64_t deletions = 0;
  bool operator==(const GitFileEntry&) const = default;
};
void WriteMembers(Encoder& e, const GitFileEntry& v);
void ReadMembers(Decoder& d, GitFileEntry& v);

// The share of one message an entry takes as an element of a status list:
// its values and object members as base::JSONLimits counts them, and its
// bytes as the encoder writes them, the comma before it included. What a
// runner cuts the lists of a status by so that its reply fits one message.
struct WireSize {
  size_t values = 0;
  size_t bytes = 0;
  bool operator==(const WireSize&) const = default;
};
WireSize ListElementSize(const GitFileEntry& v);

// Reply of "git/status" and the body of "git/stage" replies. The three lists
// are written as [] when empty, never null, also outside a repository. A
// status too large for one message carries the leading entries of each list
// with `truncated` true (left out when false); the counts stay those of the
// whole status.
struct GitStatusResponse {
  OperationResult operation_result;
  bool is_repo = false;
  std::string branch;
  int64_t files_changed = 0;
  int64_t unique_files_changed = 0;
  int64_t insertions = 0;
  int64_t deletions = 0;
  std::optional<std::vector<GitFileEntry>> staged;
  std::optional<std::vector<GitFileEntry>> unstaged;
  std::optional<std::vector<GitFileEntry>> untracked;
  bool truncated = false;
  bool operator==(const GitStatusResponse&) const = default;
};
void WriteMembers(Encoder& e, const GitStatusResponse& v);
void ReadMembers(Decoder& d, GitStatusResponse& v);

// Params of "git/history": one page of the commit graph; `all` stands before
// the scope.
struct GitHistoryRequest {
  bool all = false;
  ExecutionScope scope;
  ProjectRef project;
  std::optional<CapabilityLease> lease;
  int64_t cursor = 0;
  int64_t limit = 0;  // 0 or less means 20, more than 100 means 100
  bool operator==(const GitHistoryRequest&) const = default;
};
void WriteMembers(Encoder& e, const GitHistoryRequest& v);
void ReadMembers(Decoder& d, GitHistoryRequest& v);

// An edge from a commit to a parent and the column it runs to.
struct GitHistoryParentEdge {
  std::string oid;
  int64_t lane = 0;
  bool operator==(const GitHistoryParentEdge&) const = default;
};
void WriteMembers(Encoder& e, const GitHistoryParentEdge& v);
void ReadMembers(Decoder& d, GitHistoryParentEdge& v);

// One vertical lane of the drawn graph.
struct GitHistorySwimlane {
  std::string id;
  int64_t color = 0;
  bool is_stash = false;
  bool operator==(const GitHistorySwimlane&) const = default;
};
void WriteMembers(Encoder& e, const GitHistorySwimlane& v);
void ReadMembers(Decoder& d, GitHistorySwimlane& v);

// A ref that points at a commit, without its "refs/..." prefix.
struct GitHistoryRef {
  std::string name;
  std::string kind;  // "local", "tag", "remote" or "other"
  bool operator==(const GitHistoryRef&) const = default;
};
void WriteMembers(Encoder& e, const GitHistoryRef& v);
void ReadMembers(Decoder& d, GitHistoryRef& v);

// One commit with its place in the drawn graph.
struct GitHistoryCommit {
  std::string oid;
  std::string short_oid;
  std::optional<std::vector<std::string>> parent_oids;
  int64_t lane = 0;
  std::optional<std::vector<GitHistoryParentEdge>> parents;
  std::optional<std::vector<GitHistorySwimlane>> input_swimlanes;
  std::optional<std::vector<GitHistorySwimlane>> output_swimlanes;
  std::string summary;
  std::string author_name;
  std::string author_email;
  std::string authored_at;  // strict ISO 8601 text, as git prints it
  std::vector<GitHistoryRef> refs;
  int64_t files_changed = 0;
  int64_t insertions = 0;
  int64_t deletions = 0;
  bool operator==(const GitHistoryCommit&) const = default;
};
void WriteMembers(Encoder& e, const GitHistoryCommit& v);
void ReadMembers(Decoder& d, GitHistoryCommit& v);

// Reply of "git/history": newest first; `next_cursor` is decimal text.
struct GitHistoryResponse {
  OperationResult operation_result;
  bool is_repo = false;
  std::string branch;
  std::optional<std::vector<GitHistoryCommit>> commits;
  bool has_more = false;
  std::string next_cursor;
  bool operator==(const GitHistoryResponse&) const = default;
};
void WriteMembers(Encoder& e, const GitHistoryResponse& v);
void ReadMembers(Decoder& d, GitHistoryResponse& v);

// Params of "git/commit-files".
struct GitCommitFilesRequest {
  ExecutionScope scope;
  ProjectRef project;
  std::optional<CapabilityLease> lease;
  std::string oid;
  bool operator==(const GitCommitFilesRequest&) const = default;
};
void WriteMembers(Encoder& e, const GitCommitFilesRequest& v);
void ReadMembers(Decoder& d, GitCommitFilesRequest& v);

// One file changed by a commit; `old_path` and `line_metrics_available`
// stand before `path`.
struct GitHistoryCommitFile {
  std::string old_path;
  bool line_metrics_available = false;
  std::string path;
  std::string status;
  int64_t insertions = 0;
  int64_t deletions = 0;
  bool operator==(const GitHistoryCommitFile&) const = default;
};
void WriteMembers(Encoder& e, const GitHistoryCommitFile& v);
void ReadMembers(Decoder& d, GitHistoryCommitFile& v);

// Reply of "git/commit-files"; its first three members stand before the
// result head.
struct GitCommitFilesResponse {
  std::string message;
  std::optional<std::vector<std::string>> parent_oids;
  std::string comparison_parent_oid;
  OperationResult operation_result;
  bool is_repo = false;
  std::string oid;
  std::optional<std::vector<GitHistoryCommitFile>> files;
  bool operator==(const GitCommitFilesResponse&) const = default;
};
void WriteMembers(Encoder& e, const GitCommitFilesResponse& v);
void ReadMembers(Decoder& d, GitCommitFilesResponse& v);

// Params of "git/diff": with `commit_oid` the file's change in that commit,
// without it the working tree's (or, `staged`, the index's) change.
// `commit_oid` stands before the scope.
struct GitDiffRequest {
  std::string commit_oid;
  ExecutionScope scope;
  ProjectRef project;
  std::optional<CapabilityLease> lease;
  std::string path;
  bool staged = false;
  bool operator==(const GitDiffRequest&) const = default;
};
void WriteMembers(Encoder& e, const GitDiffRequest& v);
void ReadMembers(Decoder& d, GitDiffRequest& v);

// Reply of "git/diff": both texts are empty for a binary or too large file;
// a too large one carries git's patch instead.
struct GitDiffResponse {
  OperationResult operation_result;
  std::string path;
  std::string old_text;
  std::string new_text;
  bool is_binary = false;
  bool is_too_large = false;
  std::string patch_text;
  bool operator==(const GitDiffResponse&) const = default;
};
void WriteMembers(Encoder& e, const GitDiffResponse& v);
void ReadMembers(Decoder& d, GitDiffResponse& v);

// Params of "git/stage": stage (or, `stage` false, unstage) paths.
struct GitStageRequest {
  ExecutionScope scope;
  ProjectRef project;
  std::optional<CapabilityLease> lease;
  std::optional<std::vector<std::string>> paths;
  bool stage = false;
  std::string permission_mode;  // "" or "ask"
  bool operator==(const GitStageRequest&) const = default;
};
void WriteMembers(Encoder& e, const GitStageRequest& v);
void ReadMembers(Decoder& d, GitStageRequest& v);

// Reply of "git/stage": the status after the change.
struct GitStageResponse {
  GitStatusResponse git_status_response;
  bool operator==(const GitStageResponse&) const = default;
};
void WriteMembers(Encoder& e, const GitStageResponse& v);
void ReadMembers(Decoder& d, GitStageResponse& v);

// One file a chat touched, as the server recorded it; unknown line counts
// are absent, not 0.
struct GitChatActivityEntry {
  std::string path;
  std::optional<int64_t> insertions;
  std::optional<int64_t> deletions;
  bool operator==(const GitChatActivityEntry&) const = default;
};
void WriteMembers(Encoder& e, const GitChatActivityEntry& v);
void ReadMembers(Decoder& d, GitChatActivityEntry& v);

// One chat asked for.
struct GitChatSummaryItem {
  ExecutionScope scope;
  ProjectRef project;
  std::string chat_id;
  std::vector<GitChatActivityEntry> activity;
  bool operator==(const GitChatSummaryItem&) const = default;
};
void WriteMembers(Encoder& e, const GitChatSummaryItem& v);
void ReadMembers(Decoder& d, GitChatSummaryItem& v);

// Params of "git/chat-summaries": summaries come back in item order.
struct GitChatSummariesRequest {
  ExecutionScope scope;
  std::optional<std::vector<GitChatSummaryItem>> items;
  bool operator==(const GitChatSummariesRequest&) const = default;
};
void WriteMembers(Encoder& e, const GitChatSummariesRequest& v);
void ReadMembers(Decoder& d, GitChatSummariesRequest& v);

// The change summary of one chat.
struct GitChatSummary {
  std::string chat_id;
  bool is_repo = false;
  int64_t files_changed = 0;
  int64_t insertions = 0;
  int64_t deletions = 0;
  bool line_metrics_available = false;
  bool operator==(const GitChatSummary&) const = default;
};
void WriteMembers(Encoder& e, const GitChatSummary& v);
void ReadMembers(Decoder& d, GitChatSummary& v);

// Reply of "git/chat-summaries".
struct GitChatSummariesResponse {
  OperationResult operation_result;
  std::optional<std::vector<GitChatSummary>> summaries;
  bool operator==(const GitChatSummariesResponse&) const = default;
};
void WriteMembers(Encoder& e, const GitChatSummariesResponse& v);
void ReadMembers(Decoder& d, GitChatSummariesResponse& v);

}  // namespace velmora::runnerproto
