// Chat tag labels: the one label rule, shared by the tag repositories of
// both store drivers and the thread tools, and the sentinels of tagging.
//
// The lower-case form is the tag's identity. A chat carries at most 12 tags.
//
//   VM_ASSIGN_OR_RETURN(ChatTagLabel l, NormalizeChatTagLabel("  Bug   Fix "));  // "Bug Fix"
//
// Thread-safety: pure functions and immutable values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::persistence {

inline const base::Error ErrChatTagLabelInvalid = base::Error::New("chat tag label invalid");
inline const base::Error ErrChatTagLimitExceeded = base::Error::New("chat tag limit exceeded");
inline const base::Error ErrChatTagSourceInvalid = base::Error::New("chat tag source invalid");

// The most tags one chat may carry.
inline constexpr int64_t kMaxChatTags = 12;

// A label after the label rule.
struct ChatTagLabel {
  std::string display;     // white space collapsed, one leading "#" removed
  std::string normalized;  // its Unicode lower-case form
};

// The label rule: a control character (U+0000-U+001F, U+007F-U+009F, so also
// tabs and line breaks) or malformed UTF-8 anywhere refuses the label; then
// surrounding white space is trimmed, one leading "#" removed and trimmed
// again, inner white-space runs become one space, and 1-48 code points must
// remain. Failure: ErrChatTagLabelInvalid. No database access.
base::Result<ChatTagLabel> NormalizeChatTagLabel(std::string_view label);

}  // namespace velmora::persistence
