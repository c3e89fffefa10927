/*
 * Decides from the text of a failed model call whether the provider refused the tool definitions.
 * The text is lower-cased and stripped of quote characters, then searched for fixed phrases, and
 * last for "tools" together with a schema validator's complaint. Both overloads end in this one
 * search, and no state is kept.
 */
#include "runtime/toolretry/toolretry.h"

#include <array>
#include <string>

#include "base/strings.h"

namespace velmora::toolretry {
namespace {

// What providers answer when a model or endpoint refuses tool definitions,
// lower-case and without quotes.
constexpr std::array<std::string_view, 26> kRefusals = {
    "unsupported parameter: tools",
    "unknown parameter: tools",
    "unrecognized parameter: tools",
    "unrecognized request argument supplied: tools",
    "unknown field: tools",
    "unrecognized field: tools",
    "tools is not supported",
    "tools are not supported",
    "tool use is not supported",
    "tool calling is not supported",
    "function calling is not supported",
    "invalid parameter: tools is not supported",
    "parameter: tools is not supported",
    "parameter tools is not supported",
    "does not support tools",
    "doesnt support tools",
    "does not support tool use",
    "doesnt support tool use",
    "does not support tool calling",
    "doesnt support tool calling",
    "does not support function calling",
    "doesnt support function calling",
    "not support tools",
    "not support tool use",
    "not support tool calling",
    "not support function calling",
};

}  // namespace

bool isToolsUnsupportedError(std::string_view error_text) {
  std::string text;
  text.reserve(error_text.size());
  // Dropping quotes lets one phrase cover several spellings: "Unknown parameter: 'tools'." becomes
  // "unknown parameter: tools.", and "doesn't" becomes "doesnt", the form the phrases use.
  for (char c : base::ToLowerASCII(error_text)) {
    if (c != '\'' && c != '"' && c != '`') text.push_back(c);
  }
  // One hit settles it, so the order of the phrases does not affect the answer. An entry with an
  // upper-case letter or a quote could never match here.
  for (std::string_view phrase : kRefusals) {
    if (text.find(phrase) != std::string::npos) return true;
  }
  // Schema-validating gateways reject the unknown member instead.
  if (text.find("tools") != std::string::npos &&
      (text.find("extra_forbidden") != std::string::npos ||
       text.find("extra inputs are not permitted") != std::string::npos)) {
    return true;
  }
  return false;
}

bool isToolsUnsupportedError(const base::Error& err) {
  return isToolsUnsupportedError(err.message());
}

}  // namespace velmora::toolretry
