// Which files of the working tree an assistant message changed: the paths its
// edit and write tool calls name, with the inserted and deleted lines their
// diff blocks show. The store records these entries on every save of a message.
//
//   std::vector<storage::ChatGitActivityEntry> entries =
//       deriveMessageGitActivityEntries("assistant", message.parts, "/home/me/repo");
//   // {{.path = "src/a.cc", .insertions = 3, .deletions = 1}}
//
// Thread-safety: pure function, callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/chat_git_activity_repository.h"

namespace velmora::api {

// One entry per file changed by the edit/write tool calls of an assistant
// message, sorted by path (byte order). Paths are made relative to `root`;
// a path outside it, or the root itself, is never recorded. Insertions and
// deletions are summed over the message's edits of the file and are absent
// when none of them showed line figures. Any other role, absent or empty
// parts, and parts that do not decode give an empty list. Touches no file.
std::vector<storage::ChatGitActivityEntry> deriveMessageGitActivityEntries(
    std::string_view role, const std::optional<std::string>& parts, std::string_view root);

}  // namespace velmora::api
