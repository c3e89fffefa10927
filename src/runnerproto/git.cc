/*
 * Turns the git records into the members of a JSON object and back. Each record has a WriteMembers
 * and a ReadMembers that name the same keys in the same order, and the order of the chained
 * encoder calls is the order on the wire. The writers decide what may be left out, through the
 * OmitEmpty and Opt calls; a reader meets a left-out key as the field's default value.
 * ListElementSize stands apart: it works out what one status entry costs in a message and has to
 * agree with the entry's writer. A new member therefore goes into both functions, and for a status
 * entry into the size as well.
 */
#include "runnerproto/git.h"

#include <fmt/format.h>

#include "base/json.h"

namespace velmora::runnerproto {

// The scope and the project are written even when they hold nothing, while the lease gets a key
// only when it is set. The other requests that carry a lease treat it the same way.
void WriteMembers(Encoder& e, const GitStatusRequest& v) {
  e.Record("scope", v.scope).Record("project", v.project).OptRecord("lease", v.lease);
}
void ReadMembers(Decoder& d, GitStatusRequest& v) {
  d.Record("scope", v.scope).Record("project", v.project).OptRecord("lease", v.lease);
}

// A count of 0 is dropped to keep long lists small. ListElementSize repeats this layout by hand,
// so a key added, renamed or made unconditional here must change there too, or the sizes no longer
// match the text.
void WriteMembers(Encoder& e, const GitFileEntry& v) {
  e.Str("path", v.path)
      .Str("status", v.status)
      .OmitEmptyInt("insertions", v.insertions)
      .OmitEmptyInt("deletions", v.deletions);
}
// Plain Int answers the writer's OmitEmptyInt: a missing count leaves the field at its default 0,
// so an entry with 0 insertions loses the key and still reads back equal.
void ReadMembers(Decoder& d, GitFileEntry& v) {
  d.Str("path", v.path)
      .Str("status", v.status)
      .Int("insertions", v.insertions)
      .Int("deletions", v.deletions);
}

WireSize ListElementSize(const GitFileEntry& v) {
  // ,{"path":…,"status":…[,"insertions":n][,"deletions":n]}, as written
  // above: each member is a key and a value, the object one value more.
  std::string text;
  // Four extra bytes cover the two pairs of quotes. Escaped characters can make the text longer;
  // the string then grows, so this is only a saving, not a limit.
  text.reserve(v.path.size() + v.status.size() + 4);
  // Both strings are really encoded, not just measured, because escaping makes their length on the
  // wire differ from size(): a quote in a path takes two bytes.
  base::AppendJSONString(text, v.path);
  base::AppendJSONString(text, v.status);
  // Five values are the object, two keys and two strings. The minus 1 takes off the literal's
  // closing NUL. For path a.cc and status M the strings take 6 and 3 bytes and the fixed text 20,
  // so 29 bytes. The leading comma is counted for the first element too, which makes the sum for a
  // list one byte too high rather than too low.
  WireSize s{.values = 5, .bytes = text.size() + sizeof(R"(,{"path":,"status":})") - 1};
  // The test must be the one OmitEmptyInt applies in the writer. With 3 insertions the entry above
  // gains a key and a number, 14 bytes of fixed text and one digit, and ends at 7 values and 44
  // bytes.
  if (v.insertions != 0) {
    s.values += 2;
    s.bytes += sizeof(R"(,"insertions":)") - 1 + fmt::formatted_size("{}", v.insertions);
  }
  // Counted apart from insertions, since either key can appear without the other. A value of 12
  // adds 13 bytes of fixed text and two digits; a minus sign would be counted as well.
  if (v.deletions != 0) {
    s.values += 2;
    s.bytes += sizeof(R"(,"deletions":)") - 1 + fmt::formatted_size("{}", v.deletions);
  }
  return s;
}

// The totals are written even at 0, unlike the counts of a single entry. They are fields of their
// own and not derived from the lists here, so cutting the lists leaves them as they were set.
void WriteMembers(Encoder& e, const GitStatusResponse& v) {
  e.Embed(v.operation_result)
      .Bool("is_repo", v.is_repo)
      .OmitEmptyStr("branch", v.branch)
      .Int("files_changed", v.files_changed)
      .Int("unique_files_changed", v.unique_files_changed)
      .Int("insertions", v.insertions)
      .Int("deletions", v.deletions)
      .List("staged", v.staged)
      .List("unstaged", v.unstaged)
      .List("untracked", v.untracked)
      .OmitEmptyBool("truncated", v.truncated);
}
void ReadMembers(Decoder& d, GitStatusResponse& v) {
  d.Embed(v.operation_result)
      .Bool("is_repo", v.is_repo)
      .Str("branch", v.branch)
      .Int("files_changed", v.files_changed)
      .Int("unique_files_changed", v.unique_files_changed)
      .Int("insertions", v.insertions)
      .Int("deletions", v.deletions)
      .List("staged", v.staged)
      .List("unstaged", v.unstaged)
      .List("untracked", v.untracked)
      .Bool("truncated", v.truncated);
}

// A first page with default size sends neither cursor nor limit, since both are 0. The cursor is a
// number here but text in the reply's next_cursor, so a caller has to convert it before asking for
// the next page.
void WriteMembers(Encoder& e, const GitHistoryRequest& v) {
  e.OmitEmptyBool("all", v.all)
      .Record("scope", v.scope)
      .Record("project", v.project)
      .OptRecord("lease", v.lease)
      .OmitEmptyInt("cursor", v.cursor)
      .OmitEmptyInt("limit", v.limit);
}
void ReadMembers(Decoder& d, GitHistoryRequest& v) {
  d.Bool("all", v.all)
      .Record("scope", v.scope)
      .Record("project", v.project)
      .OptRecord("lease", v.lease)
      .Int("cursor", v.cursor)
      .Int("limit", v.limit);
}

void WriteMembers(Encoder& e, const GitHistoryParentEdge& v) {
  e.Str("oid", v.oid).Int("lane", v.lane);
}
void ReadMembers(Decoder& d, GitHistoryParentEdge& v) { d.Str("oid", v.oid).Int("lane", v.lane); }

void WriteMembers(Encoder& e, const GitHistorySwimlane& v) {
  e.Str("id", v.id).Int("color", v.color).OmitEmptyBool("is_stash", v.is_stash);
}
void ReadMembers(Decoder& d, GitHistorySwimlane& v) {
  d.Str("id", v.id).Int("color", v.color).Bool("is_stash", v.is_stash);
}

void WriteMembers(Encoder& e, const GitHistoryRef& v) { e.Str("name", v.name).Str("kind", v.kind); }
void ReadMembers(Decoder& d, GitHistoryRef& v) { d.Str("name", v.name).Str("kind", v.kind); }

// Only refs and the three counts may be missing from a commit. After reading, a count that was
// left out and a count of 0 look the same.
void WriteMembers(Encoder& e, const GitHistoryCommit& v) {
  e.Str("oid", v.oid)
      .Str("short_oid", v.short_oid)
      .List("parent_oids", v.parent_oids)
      .Int("lane", v.lane)
      .List("parents", v.parents)
      .List("input_swimlanes", v.input_swimlanes)
      .List("output_swimlanes", v.output_swimlanes)
      .Str("summary", v.summary)
      .Str("author_name", v.author_name)
      .Str("author_email", v.author_email)
      .Str("authored_at", v.authored_at)
      .OmitEmptyList("refs", v.refs)
      .OmitEmptyInt("files_changed", v.files_changed)
      .OmitEmptyInt("insertions", v.insertions)
      .OmitEmptyInt("deletions", v.deletions);
}
void ReadMembers(Decoder& d, GitHistoryCommit& v) {
  d.Str("oid", v.oid)
      .Str("short_oid", v.short_oid)
      .List("parent_oids", v.parent_oids)
      .Int("lane", v.lane)
      .List("parents", v.parents)
      .List("input_swimlanes", v.input_swimlanes)
      .List("output_swimlanes", v.output_swimlanes)
      .Str("summary", v.summary)
      .Str("author_name", v.author_name)
      .Str("author_email", v.author_email)
      .Str("authored_at", v.authored_at)
      .List("refs", v.refs)
      .Int("files_changed", v.files_changed)
      .Int("insertions", v.insertions)
      .Int("deletions", v.deletions);
}

void WriteMembers(Encoder& e, const GitHistoryResponse& v) {
  e.Embed(v.operation_result)
      .Bool("is_repo", v.is_repo)
      .OmitEmptyStr("branch", v.branch)
      .List("commits", v.commits)
      .Bool("has_more", v.has_more)
      .OmitEmptyStr("next_cursor", v.next_cursor);
}
void ReadMembers(Decoder& d, GitHistoryResponse& v) {
  d.Embed(v.operation_result)
      .Bool("is_repo", v.is_repo)
      .Str("branch", v.branch)
      .List("commits", v.commits)
      .Bool("has_more", v.has_more)
      .Str("next_cursor", v.next_cursor);
}

void WriteMembers(Encoder& e, const GitCommitFilesRequest& v) {
  e.Record("scope", v.scope)
      .Record("project", v.project)
      .OptRecord("lease", v.lease)
      .Str("oid", v.oid);
}
void ReadMembers(Decoder& d, GitCommitFilesRequest& v) {
  d.Record("scope", v.scope)
      .Record("project", v.project)
      .OptRecord("lease", v.lease)
      .Str("oid", v.oid);
}

// The flag is written also when false, while zero counts are dropped. It is thus the one member
// that can tell a reader whether missing counts stand for a measured 0.
void WriteMembers(Encoder& e, const GitHistoryCommitFile& v) {
  e.OmitEmptyStr("old_path", v.old_path)
      .Bool("line_metrics_available", v.line_metrics_available)
      .Str("path", v.path)
      .Str("status", v.status)
      .OmitEmptyInt("insertions", v.insertions)
      .OmitEmptyInt("deletions", v.deletions);
}
void ReadMembers(Decoder& d, GitHistoryCommitFile& v) {
  d.Str("old_path", v.old_path)
      .Bool("line_metrics_available", v.line_metrics_available)
      .Str("path", v.path)
      .Str("status", v.status)
      .Int("insertions", v.insertions)
      .Int("deletions", v.deletions);
}

// Embed puts the members of the result head at its own place in the chain, so moving that call
// would move those keys on the wire.
void WriteMembers(Encoder& e, const GitCommitFilesResponse& v) {
  e.OmitEmptyStr("message", v.message)
      .List("parent_oids", v.parent_oids)
      .OmitEmptyStr("comparison_parent_oid", v.comparison_parent_oid)
      .Embed(v.operation_result)
      .Bool("is_repo", v.is_repo)
      .OmitEmptyStr("oid", v.oid)
      .List("files", v.files);
}
void ReadMembers(Decoder& d, GitCommitFilesResponse& v) {
  d.Str("message", v.message)
      .List("parent_oids", v.parent_oids)
      .Str("comparison_parent_oid", v.comparison_parent_oid)
      .Embed(v.operation_result)
      .Bool("is_repo", v.is_repo)
      .Str("oid", v.oid)
      .List("files", v.files);
}

// For a plain working tree diff neither commit_oid nor staged is sent, and their absence reads
// back as an empty string and false, which select that same diff.
void WriteMembers(Encoder& e, const GitDiffRequest& v) {
  e.OmitEmptyStr("commit_oid", v.commit_oid)
      .Record("scope", v.scope)
      .Record("project", v.project)
      .OptRecord("lease", v.lease)
      .Str("path", v.path)
      .OmitEmptyBool("staged", v.staged);
}
void ReadMembers(Decoder& d, GitDiffRequest& v) {
  d.Str("commit_oid", v.commit_oid)
      .Record("scope", v.scope)
      .Record("project", v.project)
      .OptRecord("lease", v.lease)
      .Str("path", v.path)
      .Bool("staged", v.staged);
}

void WriteMembers(Encoder& e, const GitDiffResponse& v) {
  e.Embed(v.operation_result)
      .Str("path", v.path)
      .Str("old_text", v.old_text)
      .Str("new_text", v.new_text)
      .Bool("is_binary", v.is_binary)
      .OmitEmptyBool("is_too_large", v.is_too_large)
      .OmitEmptyStr("patch_text", v.patch_text);
}
void ReadMembers(Decoder& d, GitDiffResponse& v) {
  d.Embed(v.operation_result)
      .Str("path", v.path)
      .Str("old_text", v.old_text)
      .Str("new_text", v.new_text)
      .Bool("is_binary", v.is_binary)
      .Bool("is_too_large", v.is_too_large)
      .Str("patch_text", v.patch_text);
}

// False is an instruction of its own, to unstage, so it is spelled out. A message that lacks the
// key also reads as false and so asks to unstage.
void WriteMembers(Encoder& e, const GitStageRequest& v) {
  e.Record("scope", v.scope)
      .Record("project", v.project)
      .OptRecord("lease", v.lease)
      .List("paths", v.paths)
      .Bool("stage", v.stage)
      .OmitEmptyStr("permission_mode", v.permission_mode);
}
void ReadMembers(Decoder& d, GitStageRequest& v) {
  d.Record("scope", v.scope)
      .Record("project", v.project)
      .OptRecord("lease", v.lease)
      .List("paths", v.paths)
      .Bool("stage", v.stage)
      .Str("permission_mode", v.permission_mode);
}

// The embedded status embeds the result head in turn, so both end up flat in one object. A member
// added to GitStatusResponse shows up in stage replies too.
void WriteMembers(Encoder& e, const GitStageResponse& v) { e.Embed(v.git_status_response); }
void ReadMembers(Decoder& d, GitStageResponse& v) { d.Embed(v.git_status_response); }

// OptInt and not OmitEmptyInt: a known 0 is written as 0 and an unset count is left out, so the
// two stay apart after a round trip.
void WriteMembers(Encoder& e, const GitChatActivityEntry& v) {
  e.Str("path", v.path).OptInt("insertions", v.insertions).OptInt("deletions", v.deletions);
}
void ReadMembers(Decoder& d, GitChatActivityEntry& v) {
  d.Str("path", v.path).OptInt("insertions", v.insertions).OptInt("deletions", v.deletions);
}

void WriteMembers(Encoder& e, const GitChatSummaryItem& v) {
  e.Record("scope", v.scope)
      .Record("project", v.project)
      .Str("chat_id", v.chat_id)
      .OmitEmptyList("activity", v.activity);
}
void ReadMembers(Decoder& d, GitChatSummaryItem& v) {
  d.Record("scope", v.scope)
      .Record("project", v.project)
      .Str("chat_id", v.chat_id)
      .List("activity", v.activity);
}

// The scope is given once for the request and again in each item; the project exists only per
// item.
void WriteMembers(Encoder& e, const GitChatSummariesRequest& v) {
  e.Record("scope", v.scope).List("items", v.items);
}
void ReadMembers(Decoder& d, GitChatSummariesRequest& v) {
  d.Record("scope", v.scope).List("items", v.items);
}

// Nothing is omitted here, so a chat without changes still sends its three counts as 0.
void WriteMembers(Encoder& e, const GitChatSummary& v) {
  e.Str("chat_id", v.chat_id)
      .Bool("is_repo", v.is_repo)
      .Int("files_changed", v.files_changed)
      .Int("insertions", v.insertions)
      .Int("deletions", v.deletions)
      .Bool("line_metrics_available", v.line_metrics_available);
}
void ReadMembers(Decoder& d, GitChatSummary& v) {
  d.Str("chat_id", v.chat_id)
      .Bool("is_repo", v.is_repo)
      .Int("files_changed", v.files_changed)
      .Int("insertions", v.insertions)
      .Int("deletions", v.deletions)
      .Bool("line_metrics_available", v.line_metrics_available);
}

void WriteMembers(Encoder& e, const GitChatSummariesResponse& v) {
  e.Embed(v.operation_result).List("summaries", v.summaries);
}
void ReadMembers(Decoder& d, GitChatSummariesResponse& v) {
  d.Embed(v.operation_result).List("summaries", v.summaries);
}

}  // namespace velmora::runnerproto
