// A chat's JSON text written straight from its record, for the chat read:
// a chat with a large answer is written without a value tree of it beside
// the text.
//
//   std::string text;
//   AppendChatJSON(text, chat);  // the bytes of base::DumpJSON(ordered_json(chat))
//
// Thread-safety: a pure function over the caller's record.
#pragma once

#include <string>

#include "api/store/records.h"

namespace velmora::api {

// Appends the chat's JSON, byte for byte what base::DumpJSON writes of its
// to_json value.
void AppendChatJSON(std::string& out, const Chat& v);
// The same from a record no longer needed: each message's text and parts
// are let go once written, so the record and the text are not both held
// whole.
void AppendChatJSON(std::string& out, Chat&& v);

}  // namespace velmora::api
