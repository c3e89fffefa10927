/*
 * Maps the file and tasks records to JSON members and back. Requests embed FSOperationRequest
 * first and replies embed OperationResult, so the shared head is spelled out once and its members
 * sit at the top level beside those each type adds. FSWriteResponse gets its result head through
 * the FSReadResponse it embeds. Each writer has a reader with the same keys in the same order, and
 * both must change together.
 */
#include "runnerproto/files.h"

namespace velmora::runnerproto {

void WriteMembers(Encoder& e, const FSOperationRequest& v) {
  // These five keys share one object with the members of whichever request embeds the head, so a
  // new request member must not reuse their names. Scope and project are written even when they
  // come out as {}.
  e.Record("scope", v.scope)
      .Record("project", v.project)
      .OptRecord("lease", v.lease)
      .OmitEmptyStr("path", v.path)
      .OmitEmptyStr("path_scope", v.path_scope);
}
void ReadMembers(Decoder& d, FSOperationRequest& v) {
  d.Record("scope", v.scope)
      .Record("project", v.project)
      .OptRecord("lease", v.lease)
      .Str("path", v.path)
      .Str("path_scope", v.path_scope);
}

// The head is the whole request: listing src below /src/app gives
// {"scope":{},"project":{"workdir_hint":"/src/app"},"path":"src"}.
void WriteMembers(Encoder& e, const FSListRequest& v) { e.Embed(v.fs_operation_request); }
void ReadMembers(Decoder& d, FSListRequest& v) { d.Embed(v.fs_operation_request); }

void WriteMembers(Encoder& e, const FileEntry& v) {
  // An entry can hold further entries, so writing goes as deep as the tree does. A directory with
  // no children listed has no children key, just like a file; type is what tells them apart.
  e.Str("name", v.name)
      .Str("path", v.path)
      .Str("type", v.type)
      .OmitEmptyList("children", v.children);
}
void ReadMembers(Decoder& d, FileEntry& v) {
  d.Str("name", v.name).Str("path", v.path).Str("type", v.type).List("children", v.children);
}

void WriteMembers(Encoder& e, const FSListResponse& v) {
  // entries uses List and not OmitEmptyList, so an empty directory still shows the key, unlike
  // children in FileEntry.
  e.Embed(v.operation_result).List("entries", v.entries).OmitEmptyStr("parent_path", v.parent_path);
}
void ReadMembers(Decoder& d, FSListResponse& v) {
  d.Embed(v.operation_result).List("entries", v.entries).Str("parent_path", v.parent_path);
}

void WriteMembers(Encoder& e, const FSReadRequest& v) {
  // A limit of 0 is left out; the reader's default of 0 then stands for the same 1 MiB.
  e.Embed(v.fs_operation_request).OmitEmptyInt("max_size_bytes", v.max_size_bytes);
}
void ReadMembers(Decoder& d, FSReadRequest& v) {
  d.Embed(v.fs_operation_request).Int("max_size_bytes", v.max_size_bytes);
}

void WriteMembers(Encoder& e, const FSReadResponse& v) {
  // size and binary are written even at 0 and false because they explain a missing content.
  // "binary":true means it was withheld as binary, a size above the limit means it was too large,
  // and "size":0 with "binary":false is an empty file.
  e.Embed(v.operation_result)
      .Str("path", v.path)
      .OmitEmptyStr("content", v.content)
      .Str("language", v.language)
      .Int("size", v.size)
      .Bool("binary", v.binary)
      .Str("mime_type", v.mime_type)
      .OmitEmptyStr("revision", v.revision);
}
void ReadMembers(Decoder& d, FSReadResponse& v) {
  d.Embed(v.operation_result)
      .Str("path", v.path)
      .Str("content", v.content)
      .Str("language", v.language)
      .Int("size", v.size)
      .Bool("binary", v.binary)
      .Str("mime_type", v.mime_type)
      .Str("revision", v.revision);
}

void WriteMembers(Encoder& e, const FSRawReadRequest& v) { e.Embed(v.fs_operation_request); }
void ReadMembers(Decoder& d, FSRawReadRequest& v) { d.Embed(v.fs_operation_request); }

void WriteMembers(Encoder& e, const FSRawReadResponse& v) {
  // The string holds arbitrary bytes, which a JSON string cannot carry as they are, so content
  // goes through the byte call and travels as base64: the bytes of abc become "YWJj". The reader
  // needs the matching Bytes call, as Str would hand back the encoded text.
  e.Embed(v.operation_result)
      .Str("path", v.path)
      .OmitEmptyBytes("content", v.content)
      .Int("size", v.size)
      .Str("mime_type", v.mime_type)
      .Time("mod_time", v.mod_time);
}
void ReadMembers(Decoder& d, FSRawReadResponse& v) {
  d.Embed(v.operation_result)
      .Str("path", v.path)
      .Bytes("content", v.content)
      .Int("size", v.size)
      .Str("mime_type", v.mime_type)
      .Time("mod_time", v.mod_time);
}

void WriteMembers(Encoder& e, const FSWriteRequest& v) {
  // content is written even when empty, so that emptying a file does not look like a request that
  // lacks its content. An empty expected_revision is left out, and the request then names no
  // revision to compare with.
  e.Embed(v.fs_operation_request)
      .Str("content", v.content)
      .OmitEmptyInt("max_size_bytes", v.max_size_bytes)
      .OmitEmptyStr("permission_mode", v.permission_mode)
      .OmitEmptyStr("expected_revision", v.expected_revision);
}
void ReadMembers(Decoder& d, FSWriteRequest& v) {
  d.Embed(v.fs_operation_request)
      .Str("content", v.content)
      .Int("max_size_bytes", v.max_size_bytes)
      .Str("permission_mode", v.permission_mode)
      .Str("expected_revision", v.expected_revision);
}

// The embedding is two levels deep, through FSReadResponse to OperationResult, and all members
// land in one object. The reply thus has the same JSON shape as that of a read.
void WriteMembers(Encoder& e, const FSWriteResponse& v) { e.Embed(v.fs_read_response); }
void ReadMembers(Decoder& d, FSWriteResponse& v) { d.Embed(v.fs_read_response); }

void WriteMembers(Encoder& e, const FSSearchRequest& v) {
  // With limit 0 the key is left out and the runner's 50 applies; a limit of 5 is sent as
  // "limit":5.
  e.Embed(v.fs_operation_request).Str("query", v.query).OmitEmptyInt("limit", v.limit);
}
void ReadMembers(Decoder& d, FSSearchRequest& v) {
  d.Embed(v.fs_operation_request).Str("query", v.query).Int("limit", v.limit);
}

void WriteMembers(Encoder& e, const FileMatch& v) {
  e.Str("name", v.name).Str("path", v.path).Str("type", v.type);
}
void ReadMembers(Decoder& d, FileMatch& v) {
  d.Str("name", v.name).Str("path", v.path).Str("type", v.type);
}

void WriteMembers(Encoder& e, const FSSearchResponse& v) {
  // The results key stays in the reply when nothing matched, so no hits is stated and not implied.
  e.Embed(v.operation_result).List("results", v.results);
}
void ReadMembers(Decoder& d, FSSearchResponse& v) {
  d.Embed(v.operation_result).List("results", v.results);
}

void WriteMembers(Encoder& e, const FSStatRequest& v) { e.Embed(v.fs_operation_request); }
void ReadMembers(Decoder& d, FSStatRequest& v) { d.Embed(v.fs_operation_request); }

void WriteMembers(Encoder& e, const FSStatResponse& v) {
  // The flags are written even when false, because false is an answer here: a missing file is
  // reported as "exists":false. A size of 0 is left out, so a missing size has to be read together
  // with exists.
  e.Embed(v.operation_result)
      .OmitEmptyStr("path", v.path)
      .Bool("exists", v.exists)
      .Bool("is_dir", v.is_dir)
      .OmitEmptyInt("size", v.size)
      .Time("mod_time", v.mod_time)
      .OmitEmptyStr("mime_type", v.mime_type)
      .OmitEmptyStr("language", v.language)
      .Bool("can_read", v.can_read)
      .Bool("can_write", v.can_write)
      .Bool("path_in_root", v.path_in_root);
}
void ReadMembers(Decoder& d, FSStatResponse& v) {
  d.Embed(v.operation_result)
      .Str("path", v.path)
      .Bool("exists", v.exists)
      .Bool("is_dir", v.is_dir)
      .Int("size", v.size)
      .Time("mod_time", v.mod_time)
      .Str("mime_type", v.mime_type)
      .Str("language", v.language)
      .Bool("can_read", v.can_read)
      .Bool("can_write", v.can_write)
      .Bool("path_in_root", v.path_in_root);
}

void WriteMembers(Encoder& e, const ProjectTasksReadRequest& v) {
  // The order of candidates is the order of trying and must survive the trip. An empty list is
  // left out and stands for the default paths.
  e.Embed(v.fs_operation_request)
      .OmitEmptyList("candidates", v.candidates)
      .OmitEmptyInt("max_size_bytes", v.max_size_bytes);
}
void ReadMembers(Decoder& d, ProjectTasksReadRequest& v) {
  d.Embed(v.fs_operation_request)
      .List("candidates", v.candidates)
      .Int("max_size_bytes", v.max_size_bytes);
}

void WriteMembers(Encoder& e, const ProjectTasksReadResponse& v) {
  // Neither a missing tasks file nor an empty one has a content key; exists is what separates the
  // two.
  e.Embed(v.operation_result)
      .Str("path", v.path)
      .OmitEmptyStr("content", v.content)
      .Bool("exists", v.exists)
      .Bool("binary", v.binary);
}
void ReadMembers(Decoder& d, ProjectTasksReadResponse& v) {
  d.Embed(v.operation_result)
      .Str("path", v.path)
      .Str("content", v.content)
      .Bool("exists", v.exists)
      .Bool("binary", v.binary);
}

void WriteMembers(Encoder& e, const ProjectTasksWriteRequest& v) {
  e.Embed(v.fs_operation_request)
      .Str("content", v.content)
      .OmitEmptyInt("max_size_bytes", v.max_size_bytes)
      .OmitEmptyStr("permission_mode", v.permission_mode);
}
void ReadMembers(Decoder& d, ProjectTasksWriteRequest& v) {
  d.Embed(v.fs_operation_request)
      .Str("content", v.content)
      .Int("max_size_bytes", v.max_size_bytes)
      .Str("permission_mode", v.permission_mode);
}

void WriteMembers(Encoder& e, const ProjectTasksWriteResponse& v) {
  // file is a complete FSReadResponse with its own result head. It needs a key of its own, since
  // embedding it would put ok and the other result members twice into one object.
  e.Embed(v.operation_result).Record("file", v.file);
}
void ReadMembers(Decoder& d, ProjectTasksWriteResponse& v) {
  d.Embed(v.operation_result).Record("file", v.file);
}

}  // namespace velmora::runnerproto
