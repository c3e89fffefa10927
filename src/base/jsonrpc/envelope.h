// The top level of a JSON-RPC message, read without building the rest: what
// a message too large to take can still be answered by.
//
//   EnvelopeReader env;
//   (void)base::ParseJSONEvents(text, limits, env);
//   if (env.has_method && env.id) answerWithError(*env.id);
//
// The reader stops at anything but an object. A text cut short (the head of
// a line too long to keep) is read as far as it goes: the members before the
// cut are seen, those after it are not.
//
// EnvelopeScanner finds the same members in a text fed to it in pieces of
// any size as its bytes pass, keeping no more than a few small buffers: for
// a line too long to keep, whose members may come in any order.
//
//   EnvelopeScanner scan;
//   for (std::string_view piece : pieces) scan.Feed(piece);
//   if (scan.has_method && scan.id) answerWithError(*scan.id);
//
// Thread-safety: plain values, each used by one reader.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace velmora::jsonrpc {

class EnvelopeReader final : public base::JSONEventHandler {
 public:
  bool root_object = false;
  bool has_method = false;
  bool has_result = false;  // a "result" or an "error" member
  nlohmann::ordered_json method;
  std::optional<nlohmann::ordered_json> id;  // scalar ids only; a container id stays unanswerable

  bool Null() override { return scalar(nlohmann::ordered_json(nullptr)); }
  bool Boolean(bool v) override { return scalar(nlohmann::ordered_json(v)); }
  bool Integer(int64_t v) override { return scalar(nlohmann::ordered_json(v)); }
  bool Unsigned(uint64_t v) override { return scalar(nlohmann::ordered_json(v)); }
  bool Float(double v) override { return scalar(nlohmann::ordered_json(v)); }
  bool String(std::string& v) override {
    return depth_ > 1 || scalar(nlohmann::ordered_json(std::move(v)));
  }
  bool Key(std::string& key) override {
    if (depth_ == 1) key_ = std::move(key);
    return true;
  }
  bool StartObject() override { return open(true); }
  bool StartArray() override { return open(false); }
  bool EndObject() override { return close(); }
  bool EndArray() override { return close(); }

 private:
  bool scalar(nlohmann::ordered_json v) {
    if (depth_ == 1) member(&v);
    return depth_ > 0;
  }
  bool open(bool object) {
    if (depth_ == 0) root_object = object;
    if (depth_ == 1) member(nullptr);
    ++depth_;
    return root_object;  // anything else is no message: stop reading
  }
  bool close() {
    --depth_;
    return true;
  }
  // A member of the envelope: its value when a scalar, else null.
  void member(nlohmann::ordered_json* v) {
    if (key_ == "id") {
      id.reset();
      if (v != nullptr) id = std::move(*v);
    } else if (key_ == "method") {
      has_method = true;
      method = v != nullptr ? std::move(*v) : nlohmann::ordered_json();
    } else if (key_ == "result" || key_ == "error") {
      has_result = true;
    }
  }

  int depth_ = 0;
  std::string key_;
};

// The top-level members of a JSON-RPC message read through its bytes: it
// follows nesting and strings only, so an "id" or a "method" inside the
// params is never taken for the message's own. The fields mean what
// EnvelopeReader's do, but a member counts from its value's first byte (a
// text cut inside a result is still a reply), and a scalar id or method is
// kept once its value ends, unless its text is longer than kMaxScalarBytes. Any bytes are
// taken: at the first that breaks the envelope's shape (a root that is no
// object, a member without its colon) it reads no further and keeps what it
// found before; past the root's end it reads nothing.
class EnvelopeScanner {
 public:
  static constexpr size_t kMaxScalarBytes = 1024;

  void Feed(std::string_view bytes);

  bool root_object = false;
  bool has_id = false;
  bool has_method = false;
  bool has_result = false;  // a "result" or an "error" member
  nlohmann::ordered_json method;
  std::optional<nlohmann::ordered_json> id;
  // The root object was read to its end.
  bool complete = false;

 private:
  enum class State {
    kStart,        // before the root
    kBeforeKey,    // in the root, where a member or its end may come
    kKey,          // in a member's name
    kColon,        // after a name
    kBeforeValue,  // after the colon
    kStringValue,  // in a member's string value
    kBareValue,    // in a number, true, false or null
    kNested,       // in a member's object or array, `depth_` deep below the root
    kAfterValue,   // after a member's value
    kDone,         // past the root's end, or past a fault: nothing more is read
  };
  // What the member now read is, by its name.
  enum class Member { kOther, kID, kMethod, kResult };

  void startMember();
  void capture(char c);
  void beginValue();
  // The member's value ends; an id's or a method's text is in `value_`
  // unless it was too long or a container.
  void endValue();
  size_t skipNested(std::string_view bytes, size_t i);

  State state_ = State::kStart;
  Member member_ = Member::kOther;
  bool escape_ = false;     // the last byte in a string was a backslash
  bool in_string_ = false;  // in a string below the root (kNested)
  size_t depth_ = 0;
  std::string key_;  // the raw name, kept while it could be one of ours
  bool key_long_ = false;
  std::string value_;  // the raw text of an id or method, kept while it fits
  bool value_long_ = false;
};

}  // namespace velmora::jsonrpc
