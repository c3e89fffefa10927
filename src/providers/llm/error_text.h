// The part of an error's text that says what went wrong, for the adapters'
// classification by substrings.
//
// A transport failure of the HTTP client reads `Post "<url>": <reason>`; the
// URL may hold anything (a port 45003, a host named "api-429"), so matching
// "429" or "500" against the whole text would classify by the address. The
// address is left out of what is matched; the error's text itself is kept
// unchanged as the ProviderError's message.
//
//   ClassifiedErrorText(R"(Post "http://127.0.0.1:45003/v1/messages": Connection refused)")
//     // "Connection refused"
//   ClassifiedErrorText("429 Too Many Requests: {...}")  // unchanged
//
// Thread-safety: a pure function.
#pragma once

#include <string_view>

namespace velmora::llm {

// `text` without a leading `<Method> "<quoted URL>": ` of the HTTP client;
// any other text unchanged. The result views `text`.
std::string_view ClassifiedErrorText(std::string_view text);

}  // namespace velmora::llm
