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
// Thread-safety: a plain value, used by one reader.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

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

}  // namespace velmora::jsonrpc
