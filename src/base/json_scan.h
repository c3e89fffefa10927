// One pass over JSON text that builds nothing: it checks the text the way
// ParseJSON accepts it (the grammar, UTF-8 in strings, escapes with paired
// surrogates, finite numbers, an optional byte-order mark at the start) and
// either writes its compact form as it goes or tells its shape.
//
//   std::string out;
//   if (!AppendCompactJSON(out, raw)) ...  // not one JSON text; `out` as it was
//
//   class Shape : public JSONShapeObserver { ... };
//   Shape shape;
//   if (ScanJSON(text, kOwnJSONLimits, shape) == JSONScan::kInvalid) ...
//
// Neither keeps a string of the text: a text holding one string of many
// megabytes costs what the caller writes, where a parser would hold that
// string twice while reading it. Nesting is kept on a stack of its own, so
// any depth costs memory, not stack.
//
// Thread-safety: pure functions, callable from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/json.h"

namespace velmora::base {

// `raw` in the compact form the encoder writes for embedded raw JSON:
// insignificant white space removed and, inside strings, "<", ">", "&",
// U+2028 and U+2029 escaped; everything else byte for byte (number spelling,
// key order, duplicate keys). Appended to `out`; false, and `out` as it was,
// when `raw` is not one valid JSON text.
bool AppendCompactJSON(std::string& out, std::string_view raw);

// True when `text` is one JSON text already in that compact form:
// AppendCompactJSON would append it unchanged. Such a text can be embedded
// as it is, without a copy.
bool IsCompactJSON(std::string_view text);

// What ScanJSON tells of a text as it reads it, in text order. Every call
// returns false to stop the reading there.
class JSONShapeObserver {
 public:
  enum class Kind { kNull, kBoolean, kNumber, kString, kObject, kArray };
  virtual ~JSONShapeObserver() = default;
  // A value starting with `depth` arrays and objects open around it (0 for
  // the document itself); an object or array is told at its start.
  virtual bool Value(int depth, Kind kind) = 0;
  // A member's key, as written between its quotes (escapes left as they
  // are), `depth` counting its own object.
  virtual bool Key(int depth, std::string_view raw_key) = 0;
};

enum class JSONScan { kValid, kStopped, kInvalid };

// Reads `text`, telling `observer` its shape. kInvalid: ParseJSON with the
// same `limits` refuses it (ParseJSON says why); kStopped: the observer
// stopped, and what followed was not looked at.
JSONScan ScanJSON(std::string_view text, const JSONLimits& limits, JSONShapeObserver& observer);

}  // namespace velmora::base
