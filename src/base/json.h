// JSON text in and out, the one place the system turns JSON values into bytes.
//
// DumpJSON writes compact JSON with the escaping every client of the API
// expects: `<`, `>`, `&`, U+2028 and U+2029 as `\u003c` style escapes, bytes
// that are not valid UTF-8 as `\ufffd`, other non-ASCII kept as UTF-8,
// floats in their shortest form ("1", "0.5", "1e+21", "1e-7"). It never throws.
// ParseJSON/ParseOrderedJSON read JSON text into values, also without throwing;
// they are the one road for JSON bytes from outside (bodies, messages, files):
// nesting and the count of values are checked on the text before any value is
// built, so a hostile document costs no more memory than its own bytes.
//
//   nlohmann::ordered_json body = {{"id", id}, {"title", title}};
//   std::string text = DumpJSON(body);      // {"id":"c_1","title":"a \u003c b"}
//   VM_ASSIGN_OR_RETURN(auto v, ParseJSON(request_body));
//
// Thread-safety: pure functions, callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::base {

// A binary value with this subtype holds JSON text that is written as it is,
// byte for byte (raw members of protocol records). Other binary values are
// written as base64 strings.
inline constexpr std::uint64_t kRawJSONSubtype = 0x4a;

// Compact JSON (no spaces), escaped as described above. Object keys keep the
// value's own order (insertion order for ordered_json, sorted for json).
// NaN and infinities, which JSON cannot hold, are written as null.
std::string DumpJSON(const nlohmann::ordered_json& value);
std::string DumpJSON(const nlohmann::json& value);

// Appends `s` as one JSON string, quotes included, escaped as DumpJSON does.
void AppendJSONString(std::string& out, std::string_view s);

// The length of the longest prefix of `s` that AppendJSONString writes in at
// most `max_bytes` bytes, quotes not counted. The prefix ends where a
// character ends (an invalid byte is a character of its own, as the writer
// replaces each), so text cut at such lengths writes, piece after piece, what
// the whole writes. `s.size()` when all of it fits; 0 when not even its first
// character does (an escape takes at most 6 bytes).
size_t JSONStringPrefixWithin(std::string_view s, size_t max_bytes);

// DumpJSON without the `<`, `>`, `&` escapes; U+2028/U+2029 are still escaped.
std::string DumpJSONNoHTMLEscape(const nlohmann::ordered_json& value);
std::string DumpJSONNoHTMLEscape(const nlohmann::json& value);

// Indented JSON: each element on its own line, `indent` spaces per level,
// `": "` after keys, empty arrays and objects as `[]` and `{}`, no trailing
// newline. Escaping as DumpJSON.
std::string DumpJSONIndent(const nlohmann::ordered_json& value, int indent);
std::string DumpJSONIndent(const nlohmann::json& value, int indent);

// What a JSON text may hold before it is refused unread.
//
// `max_depth` bounds the nesting of arrays and objects, so neither the writer
// nor a caller's walk over the value can exhaust the stack. `max_values`
// bounds the values plus object members (each member counts once for its key
// and once for its value, since a member costs about twice a value), so the
// tree a text grows into stays bounded whatever the text's size; the count is
// taken on the text before any value is built. The defaults suit request
// bodies and stored records; protocol messages that carry listings pass more.
struct JSONLimits {
  int max_depth = 10000;
  std::size_t max_values = std::size_t{1} << 18;
};

// Which bound of `limits` the text `text` breaks first, as the parsers below
// find it before they read: nesting or the count of values and members. Its
// syntax is not looked at. One pass over the bytes that allocates nothing,
// for a sender that must not send what its peer would refuse, and a reader
// that must tell a text that is too large from one that is broken.
enum class JSONLimit { kNone, kDepth, kValues };
JSONLimit BrokenJSONLimit(std::string_view text, const JSONLimits& limits);

// The limits for JSON this program wrote itself: what it stored, and what it
// built from messages it had already read under their own bounds (a turn's
// message parts grow from thousands of such messages). The nesting stays
// bounded; the count of values is left to whatever bounded the writer.
inline constexpr JSONLimits kOwnJSONLimits{.max_values = SIZE_MAX};

// The value of the JSON text `text`, or an error "invalid JSON: ..." naming
// what is wrong: syntax, trailing data, ill-formed UTF-8, nesting deeper than
// `max_depth` ("invalid JSON: exceeded max depth") or more than `max_values`
// values and members ("invalid JSON: exceeded max values"). Duplicate object
// keys keep the first key's place and the last key's value. Objects with many
// members are built in n log n time, also where member order is kept.
Result<nlohmann::json> ParseJSON(std::string_view text);
Result<nlohmann::json> ParseJSON(std::string_view text, const JSONLimits& limits);
Result<nlohmann::ordered_json> ParseOrderedJSON(std::string_view text);
Result<nlohmann::ordered_json> ParseOrderedJSON(std::string_view text, const JSONLimits& limits);

// The first JSON value of `text`, for readers that take one value from a
// stream and leave the rest unread: what follows the value (more values,
// garbage) is ignored, but counts towards `limits`, which still bound the
// whole text. A text that holds no complete value is an error as ParseJSON
// gives it.
Result<nlohmann::json> ParseFirstJSONValue(std::string_view text, const JSONLimits& limits = {});
Result<nlohmann::ordered_json> ParseFirstOrderedJSONValue(std::string_view text,
                                                          const JSONLimits& limits = {});

// Receives the values of a JSON text as ParseJSONEvents reads them, in text
// order: scalars, keys, and the start and end of each object and array.
// Strings come decoded and may be moved from. Every call returns false to
// stop the reading there.
class JSONEventHandler {
 public:
  virtual ~JSONEventHandler() = default;
  virtual bool Null() = 0;
  virtual bool Boolean(bool v) = 0;
  virtual bool Integer(int64_t v) = 0;    // negative integers
  virtual bool Unsigned(uint64_t v) = 0;  // non-negative integers
  virtual bool Float(double v) = 0;
  virtual bool String(std::string& v) = 0;
  virtual bool Key(std::string& key) = 0;
  virtual bool StartObject() = 0;
  virtual bool EndObject() = 0;
  virtual bool StartArray() = 0;
  virtual bool EndArray() = 0;
};

// Reads `text` by the rules and limits of ParseJSON, handing its values to
// `handler` instead of building a value, for a reader that keeps only what it
// needs. The limits are checked on the text before the first value is
// handed over. True: the text was read whole and is valid; false: the handler
// stopped (what followed was not looked at); an error: the text is refused,
// with the error ParseJSON gives it.
Result<bool> ParseJSONEvents(std::string_view text, const JSONLimits& limits,
                             JSONEventHandler& handler);

}  // namespace velmora::base
