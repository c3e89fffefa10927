/*
 * Walks a JSON-RPC text one byte at a time through a small state machine, picking out the root
 * object's id, method, result and error while passing over everything else. Feed drives the
 * states. When a name closes, startMember classifies it; beginValue then records that the member
 * is there, capture gathers its raw text and endValue parses that text. All progress lives in the
 * object's fields, so a piece may end anywhere, even between a backslash and the byte it escapes,
 * and the pieces must be fed in order.
 */
#include "base/jsonrpc/envelope.h"

#include "base/json.h"

namespace velmora::jsonrpc {
namespace {

// Longer than any spelling of the names looked for, escapes and all.
constexpr size_t kMaxKeyBytes = 64;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// What a number, true, false or null is spelled with.
bool isBare(char c) {
  // Admits more than valid JSON, such as 1-2 or nul; the parse in endValue decides whether the
  // text is a real scalar.
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' ||
         c == '-' || c == '.';
}

// The first quote or backslash at or after `i`, or the end.
size_t nextQuoteOrEscape(std::string_view bytes, size_t i) {
  while (i < bytes.size() && bytes[i] != '"' && bytes[i] != '\\') ++i;
  return i;
}

}  // namespace

void EnvelopeScanner::Feed(std::string_view bytes) {
  size_t i = 0;
  // A pass may change state without taking a byte, leaving that byte for the next state to read.
  while (i < bytes.size() && state_ != State::kDone) {
    const char c = bytes[i];
    switch (state_) {
      case State::kStart:
        ++i;
        if (isSpace(c)) break;
        root_object = c == '{';
        state_ = root_object ? State::kBeforeKey : State::kDone;
        break;
      case State::kBeforeKey:
        ++i;
        if (isSpace(c)) break;
        if (c == '"') {
          key_.clear();
          key_long_ = false;
          escape_ = false;
          state_ = State::kKey;
        } else {
          complete = c == '}';
          state_ = State::kDone;
        }
        break;
      case State::kKey:
        ++i;
        if (!escape_ && c == '"') {
          startMember();
          state_ = State::kColon;
          break;
        }
        // A backslash that is itself escaped clears the flag, so in "a\\" the last quote still
        // closes the name.
        escape_ = !escape_ && c == '\\';
        if (key_.size() < kMaxKeyBytes) {
          key_.push_back(c);
        } else {
          key_long_ = true;
        }
        break;
      case State::kColon:
        ++i;
        if (isSpace(c)) break;
        state_ = c == ':' ? State::kBeforeValue : State::kDone;
        break;
      case State::kBeforeValue:
        if (isSpace(c)) {
          ++i;
          break;
        }
        value_.clear();
        value_long_ = false;
        escape_ = false;
        beginValue();
        if (c == '{' || c == '[') {
          ++i;
          // Set before endValue so that nothing is parsed; beginValue has already dropped any
          // earlier id, so a container leaves has_id true with id empty.
          value_long_ = true;  // a container is no id or method to keep
          endValue();
          depth_ = 1;
          in_string_ = false;
          state_ = State::kNested;
        } else if (c == '"') {
          ++i;
          capture(c);
          state_ = State::kStringValue;
        } else {
          state_ = isBare(c) ? State::kBareValue : State::kDone;
        }
        break;
      case State::kStringValue:
        // Jumping ahead is allowed only outside an escape, since an escaped quote would otherwise
        // be taken for the closing one.
        if (member_ == Member::kOther && !escape_) {
          // A long text nobody keeps passes without a look at each byte.
          i = nextQuoteOrEscape(bytes, i);
          if (i == bytes.size()) break;
        }
        ++i;
        capture(bytes[i - 1]);
        if (escape_) {
          escape_ = false;
        } else if (bytes[i - 1] == '\\') {
          escape_ = true;
        } else if (bytes[i - 1] == '"') {
          endValue();
          state_ = State::kAfterValue;
        }
        break;
      case State::kBareValue:
        // Only a following byte ends a bare value. A text cut after "id":12 has has_id set but no
        // id, as more digits might have come.
        if (isBare(c)) {
          ++i;
          capture(c);
          break;
        }
        // The byte after it is the next state's.
        endValue();
        state_ = State::kAfterValue;
        break;
      case State::kNested:
        i = skipNested(bytes, i);
        if (depth_ == 0) state_ = State::kAfterValue;
        break;
      case State::kAfterValue:
        ++i;
        if (isSpace(c)) break;
        if (c == ',') {
          state_ = State::kBeforeKey;
        } else {
          complete = c == '}';
          state_ = State::kDone;
        }
        break;
      case State::kDone:
        break;
    }
  }
}

void EnvelopeScanner::startMember() {
  member_ = Member::kOther;
  if (key_long_) return;
  std::string name;
  if (key_.find('\\') == std::string::npos) {
    name = std::move(key_);
  } else {
    auto decoded = base::ParseJSON("\"" + key_ + "\"");
    if (!decoded || !decoded->is_string()) return;
    name = std::move(decoded->get_ref<std::string&>());
  }
  if (name == "id") {
    member_ = Member::kID;
  } else if (name == "method") {
    member_ = Member::kMethod;
  } else if (name == "result" || name == "error") {
    member_ = Member::kResult;
  }
}

void EnvelopeScanner::capture(char c) {
  if (member_ != Member::kID && member_ != Member::kMethod) return;
  // The quotes count too, so a string keeps at most 1022 raw bytes between them.
  if (value_.size() < kMaxScalarBytes) {
    value_.push_back(c);
  } else {
    value_long_ = true;
  }
}

// With duplicate members the last one wins, even if its own value can't be kept.
void EnvelopeScanner::beginValue() {
  // A member counts from its value's first byte, so a text cut inside the
  // value still has it; an id or a method is kept once its value ends.
  switch (member_) {
    case Member::kID:
      has_id = true;
      id.reset();
      break;
    case Member::kMethod:
      has_method = true;
      method = nullptr;
      break;
    case Member::kResult:
      has_result = true;
      break;
    case Member::kOther:
      break;
  }
}

void EnvelopeScanner::endValue() {
  if (!value_long_ && (member_ == Member::kID || member_ == Member::kMethod)) {
    if (auto v = base::ParseOrderedJSON(value_); v && v->is_primitive()) {
      (member_ == Member::kID ? id.emplace() : method) = std::move(*v);
    }
  }
  value_.clear();
}

// Feed has already taken the opening bracket and set the depth to 1. For {"a":[1]} the depth goes
// 1, 2, 1, 0.
size_t EnvelopeScanner::skipNested(std::string_view bytes, size_t i) {
  while (i < bytes.size()) {
    if (in_string_) {
      if (!escape_) {
        i = nextQuoteOrEscape(bytes, i);
        if (i == bytes.size()) break;
      }
      const char c = bytes[i++];
      if (escape_) {
        escape_ = false;
      } else if (c == '\\') {
        escape_ = true;
      } else {
        in_string_ = false;  // the closing quote
      }
      continue;
    }
    switch (bytes[i++]) {
      case '"':
        in_string_ = true;
        break;
      case '{':
      case '[':
        ++depth_;
        break;
      case '}':
      case ']':
        // Returns just past the closing bracket, so the comma or brace after it is left for
        // kAfterValue.
        if (--depth_ == 0) return i;
        break;
      default:
        break;
    }
  }
  return i;
}

}  // namespace velmora::jsonrpc
