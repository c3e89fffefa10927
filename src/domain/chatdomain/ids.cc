/*
 * Builds typed ids from raw text. Each New function supplies its kind to make, which lets
 * normalizeID trim the text and refuse a blank one before the typed value exists. The public ID
 * constructor skips that path, so Empty trims for itself.
 */
#include "domain/chatdomain/ids.h"

#include "base/strings.h"

namespace velmora::chatdomain {

base::Error EmptyIDError(std::string_view kind) {
  return base::Error::WithCause(fmt::format("{}: {}", ErrEmptyID.message(), kind), ErrEmptyID);
}

template <typename Tag>
bool ID<Tag>::Empty() const {
  return base::TrimSpace(value_).empty();
}

// Empty is defined in this source file, so other files can link to it only for the tags
// instantiated here; a new tag needs its own line.
template class ID<WorkspaceTag>;
template class ID<WorkspaceProjectTag>;
template class ID<SessionTag>;
template class ID<ChatTag>;
template class ID<TurnTag>;

base::Result<std::string> normalizeID(std::string_view text, std::string_view kind) {
  std::string id = base::Trimmed(text);
  if (id.empty()) return base::Fail(EmptyIDError(kind));
  return id;
}

namespace {
template <typename T>
base::Result<T> make(std::string_view text, std::string_view kind) {
  VM_ASSIGN_OR_RETURN(std::string id, normalizeID(text, kind));
  return T(std::move(id));
}
}  // namespace

base::Result<WorkspaceID> NewWorkspaceID(std::string_view text) {
  return make<WorkspaceID>(text, "workspace");
}
base::Result<WorkspaceProjectID> NewWorkspaceProjectID(std::string_view text) {
  return make<WorkspaceProjectID>(text, "workspace project");
}
base::Result<SessionID> NewSessionID(std::string_view text) {
  return make<SessionID>(text, "session");
}
base::Result<ChatID> NewChatID(std::string_view text) { return make<ChatID>(text, "chat"); }

bool SessionRef::BelongsToWorkspace(const WorkspaceID& id) const {
  // Without the blank check, "" would equal the "" of a session that has no workspace.
  return !id.Empty() && id.String() == workspace_id.String();
}

}  // namespace velmora::chatdomain
