// Text functions of the web tools: the HTML sanitiser, the HTML-to-Markdown
// converter, the cut to a size limit and the wrapper that marks fetched text
// as outside content.
//
//   std::string md = HTMLToMarkdown(SanitizeHTML(page));
//   return WrapExternalContent(TruncateContent(md, 102400), url, "fetched_page");
//
// Thread-safety: pure functions.
#pragma once

#include <sys/socket.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::tools {

// Only the allowed elements and attributes survive: `script`, `style` and
// the like go with their content, other unknown elements are unwrapped,
// every `on*` and `style` attribute is dropped, links keep safe schemes only.
std::string SanitizeHTML(std::string_view html);

// CommonMark-style Markdown of (sanitised) HTML; relative links stay relative.
std::string HTMLToMarkdown(std::string_view html);

// What to hand on for a body of `content_type` (markdown and plain text as
// they are, HTML sanitised and converted, a doctype sniffed when the type
// says nothing).
std::string ProcessContent(std::string_view body, std::string_view content_type);

// At most `limit` bytes (0 or less: 102400), cut at the last newline in the
// second half when there is one, with a notice naming the limit in KB.
std::string TruncateContent(std::string_view text, int64_t limit);

// <external-content source="..." type="...">\n...\n</external-content>
std::string WrapExternalContent(std::string_view content, std::string_view source,
                                std::string_view type);

// The text of an Exa answer, as an event stream or as plain JSON: the first
// content item of the first JSON-RPC response that has one; its error fails
// with "exa error <code>: <message>"; empty when there is neither.
base::Result<std::string> ParseExaSSEResponse(std::string_view reply);

// True for loopback, link-local, private, unique-local, unspecified and
// other special-purpose addresses a fetch must not reach by default.
bool IsInternalAddress(const sockaddr* addr);

}  // namespace velmora::tools
