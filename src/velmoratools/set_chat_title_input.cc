/*
 * Turns the raw JSON arguments of a title call into a cleaned title and thread id, or into an
 * error. The parser decodes the text, picks each member through a lookup that prefers the exact
 * key, rewrites the title and only then applies the empty and length rules, so both judge the text
 * that is returned. Rewriting and counting step through the text with the same rune decoder, so
 * they agree on where a character ends.
 */
#include "velmoratools/set_chat_title_input.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "base/utf8.h"

namespace velmora::velmoratools {

namespace {

using OJson = nlohmann::ordered_json;

// The string member `key` of `obj` (exact key first, else one equal
// ignoring ASCII case); "" when absent or null.
base::Result<std::string> stringMember(const OJson& obj, std::string_view key) {
  // For "title" in {"Title":"A","title":"B"} the result is "B" in either order; among keys
  // differing only in case, the first wins.
  const OJson* exact = nullptr;
  const OJson* folded = nullptr;
  for (const auto& [k, v] : obj.items()) {
    if (k == key) {
      exact = &v;
    } else if (!folded && base::EqualFoldASCII(k, key)) {
      folded = &v;
    }
  }
  const OJson* v = exact ? exact : folded;
  // An exact key holding null still hides a folded one: {"title":null,"Title":"x"} gives "".
  if (!v || v->is_null()) return std::string();
  if (!v->is_string()) {
    return base::Fail(base::Errorf("json: member {} is not a string", std::string(key)));
  }
  return v->get<std::string>();
}

}  // namespace

std::string CollapseWhiteSpace(std::string_view s) {
  std::string out;
  bool pending_blank = false;
  size_t i = 0;
  while (i < s.size()) {
    base::DecodedRune r = base::DecodeRune(s.substr(i));
    // A malformed byte is never taken for a blank, so it is copied unchanged.
    bool space = !r.invalid && base::IsUnicodeWhiteSpace(r.rune);
    if (space) {
      // A blank is only remembered here and written before the next visible character. Leading
      // blanks are dropped because `out` is still empty, and trailing ones because nothing follows
      // to write them.
      pending_blank = !out.empty();
    } else {
      if (pending_blank) out.push_back(' ');
      pending_blank = false;
      out.append(s.substr(i, r.width));
    }
    i += r.width;
  }
  return out;
}

size_t CountRunes(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += base::DecodeRune(s.substr(i)).width;
  return n;
}

base::Result<SetChatTitleInput> ParseSetChatTitleInputFull(std::string_view raw) {
  auto parsed = base::ParseOrderedJSON(raw);
  if (!parsed) return base::Fail(base::Wrap(parsed.error(), "invalid input"));
  SetChatTitleInput in;
  // A JSON null skips the members and ends as a missing title, just like {}.
  if (!parsed->is_null()) {
    if (!parsed->is_object()) {
      return base::Fail(base::Error::New("invalid input: json: input is not a JSON object"));
    }
    auto title = stringMember(*parsed, "title");
    if (!title) return base::Fail(base::Wrap(title.error(), "invalid input"));
    auto thread = stringMember(*parsed, "threadId");
    if (!thread) return base::Fail(base::Wrap(thread.error(), "invalid input"));
    in.title = CollapseWhiteSpace(*title);
    in.thread_id = base::Trimmed(*thread);
  }
  if (in.title.empty()) return base::Fail(ErrTitleRequired);
  if (CountRunes(in.title) > kMaxThreadTitleChars) return base::Fail(ErrTitleTooLong);
  return in;
}

}  // namespace velmora::velmoratools
