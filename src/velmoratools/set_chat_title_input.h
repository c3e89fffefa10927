// The input of the set_thread_title tool, read the one way every caller
// reads it: the tool itself, its audit record, and the two places that
// announce the new title after a successful call.
//
//   VM_ASSIGN_OR_RETURN(SetChatTitleInput in, ParseSetChatTitleInputFull(args));
//   // in.title: white space collapsed, 1-80 characters; in.thread_id: trimmed
//
// Thread-safety: pure.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::velmoratools {

inline const base::Error ErrTitleRequired = base::Error::New("title is required");
inline const base::Error ErrTitleTooLong = base::Error::New("title must be 80 characters or fewer");

// The most characters (code points) a thread title may have.
inline constexpr size_t kMaxThreadTitleChars = 80;

struct SetChatTitleInput {
  std::string title;
  std::string thread_id;  // "" when the call titles its own thread
};

// Reads {"title", "threadId"} (unknown members ignored; keys also matched
// ignoring ASCII case). Every run of white space in the title becomes one
// blank and the ends are trimmed. Errors: "invalid input: <decoder message>"
// for JSON that is not such an object, ErrTitleRequired, ErrTitleTooLong.
base::Result<SetChatTitleInput> ParseSetChatTitleInputFull(std::string_view raw);

// `s` with every run of Unicode white space made one blank, no blank at
// either end; malformed bytes are kept as they are.
std::string CollapseWhiteSpace(std::string_view s);

// The number of characters of `s`; each malformed byte counts as one.
size_t CountRunes(std::string_view s);

}  // namespace velmora::velmoratools
