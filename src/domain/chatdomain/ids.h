// Typed identifiers of the conversation model: workspaces, workspace
// projects, sessions, chats and turns.
//
// Services take these types at their borders so that a blank id is refused
// once, by the constructor, and never reaches a store:
//
//   VM_ASSIGN_OR_RETURN(ChatID chat, NewChatID(request.chat_id));  // trims
//   // an id of spaces only fails: "empty id: chat"
//   if (base::Is(err, ErrEmptyID)) ...
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::chatdomain {

// Wrapped with the kind of id: "empty id: workspace".
inline const base::Error ErrEmptyID = base::Error::New("empty id");

// ErrEmptyID wrapped as "empty id: <kind>".
base::Error EmptyIDError(std::string_view kind);

// One identifier type per kind; the tag keeps them apart at compile time.
template <typename Tag>
class ID {
 public:
  ID() = default;
  explicit ID(std::string value) : value_(std::move(value)) {}
  const std::string& String() const { return value_; }
  // True when the text is blank.
  bool Empty() const;
  bool operator==(const ID&) const = default;

 private:
  std::string value_;
};

struct WorkspaceTag {};
struct WorkspaceProjectTag {};
struct SessionTag {};
struct ChatTag {};
struct TurnTag {};

using WorkspaceID = ID<WorkspaceTag>;
using WorkspaceProjectID = ID<WorkspaceProjectTag>;
using SessionID = ID<SessionTag>;
using ChatID = ID<ChatTag>;
using TurnID = ID<TurnTag>;

// The trimmed id, or EmptyIDError(kind) when nothing is left.
base::Result<std::string> normalizeID(std::string_view text, std::string_view kind);

base::Result<WorkspaceID> NewWorkspaceID(std::string_view text);  // "workspace"
base::Result<WorkspaceProjectID> NewWorkspaceProjectID(
    std::string_view text);                                   // "workspace project"
base::Result<SessionID> NewSessionID(std::string_view text);  // "session"
base::Result<ChatID> NewChatID(std::string_view text);        // "chat"

struct ChatRef {
  ChatID id;
  SessionID session_id;
};

struct SessionRef {
  SessionID id;
  WorkspaceID workspace_id;
  std::optional<WorkspaceProjectID> workspace_project_id;  // absent without a project

  // True when `id` is not blank and equals the session's workspace exactly.
  bool BelongsToWorkspace(const WorkspaceID& id) const;
};

}  // namespace velmora::chatdomain
