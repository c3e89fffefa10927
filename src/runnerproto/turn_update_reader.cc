#include "runnerproto/turn_update_reader.h"

#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include "runnerproto/protocol.h"

namespace velmora::runnerproto {
namespace {

enum class Kind { kString, kInt, kBool, kDouble, kOther };

struct Member {
  std::string_view name;
  Kind kind;
  std::string TurnEvent::*str = nullptr;
  int64_t TurnEvent::*integer = nullptr;
  bool TurnEvent::*boolean = nullptr;
  double TurnEvent::*number = nullptr;
};

constexpr Member S(std::string_view n, std::string TurnEvent::*m) {
  return {n, Kind::kString, m, nullptr, nullptr, nullptr};
}
constexpr Member I(std::string_view n, int64_t TurnEvent::*m) {
  return {n, Kind::kInt, nullptr, m, nullptr, nullptr};
}
constexpr Member B(std::string_view n, bool TurnEvent::*m) {
  return {n, Kind::kBool, nullptr, nullptr, m, nullptr};
}
constexpr Member D(std::string_view n, double TurnEvent::*m) {
  return {n, Kind::kDouble, nullptr, nullptr, nullptr, m};
}
// Members of nested shapes: taken only when null (read as absent).
constexpr Member O(std::string_view n) { return {n, Kind::kOther}; }

// Every member ReadMembers(Decoder&, TurnEvent&) reads; anything else is
// ignored there and skipped here.
constexpr std::array<Member, 28> kMembers = {
    S("parent_tool_call_id", &TurnEvent::parent_tool_call_id),
    S("turn_id", &TurnEvent::turn_id),
    I("seq", &TurnEvent::seq),
    S("type", &TurnEvent::type),
    S("token", &TurnEvent::token),
    S("thinking", &TurnEvent::thinking),
    S("error", &TurnEvent::error),
    O("wire_error"),
    S("tool_call_id", &TurnEvent::tool_call_id),
    S("tool_name", &TurnEvent::tool_name),
    O("tool_input"),
    S("tool_result", &TurnEvent::tool_result),
    S("tool_error", &TurnEvent::tool_error),
    S("tool_title", &TurnEvent::tool_title),
    S("tool_kind", &TurnEvent::tool_kind),
    S("tool_status", &TurnEvent::tool_status),
    B("tool_input_set", &TurnEvent::tool_input_set),
    I("tool_started_at_ms", &TurnEvent::tool_started_at_ms),
    O("tool_content"),
    O("tool_locations"),
    B("tool_locations_null", &TurnEvent::tool_locations_null),
    S("mode_id", &TurnEvent::mode_id),
    S("title", &TurnEvent::title),
    O("plan"),
    I("context_used", &TurnEvent::context_used),
    I("context_size", &TurnEvent::context_size),
    D("total_cost", &TurnEvent::total_cost),
    B("has_total_cost", &TurnEvent::has_total_cost),
};

// Where the reader is in the message.
enum class At {
  kTop,       // before the root
  kEnvelope,  // in the JSON-RPC object
  kBatch,     // in the params of "turn/updates"
  kEvents,    // in its "events" array
  kEvent,     // in one event
  kDone,      // after the root
};

// What the value after the last key is.
enum class Slot { kNone, kSkip, kID, kMethod, kParams, kEventList, kMember };

class Reader final : public base::JSONEventHandler {
 public:
  std::vector<TurnEvent>& events() { return events_; }
  bool complete() const { return at_ == At::kDone; }

  bool Null() override {
    if (skipping()) return true;
    if (at_ == At::kEnvelope && slot_ == Slot::kID) return done();   // a notification still
    if (at_ == At::kEvent && slot_ == Slot::kMember) return done();  // null: absent
    return scalar();
  }
  bool Boolean(bool v) override {
    if (skipping()) return true;
    if (member(Kind::kBool)) {
      event_.*(kMembers[member_].boolean) = v;
      return done();
    }
    return scalar();
  }
  bool Integer(int64_t v) override {
    if (skipping()) return true;
    if (member(Kind::kInt)) {
      event_.*(kMembers[member_].integer) = v;
      return done();
    }
    if (member(Kind::kDouble)) {
      event_.*(kMembers[member_].number) = static_cast<double>(v);
      return done();
    }
    return scalar();
  }
  bool Unsigned(uint64_t v) override {
    if (skipping()) return true;
    if (member(Kind::kInt) && v <= static_cast<uint64_t>(INT64_MAX)) {
      event_.*(kMembers[member_].integer) = static_cast<int64_t>(v);
      return done();
    }
    if (member(Kind::kDouble)) {
      event_.*(kMembers[member_].number) = static_cast<double>(v);
      return done();
    }
    return scalar();
  }
  bool Float(double v) override {
    if (skipping()) return true;
    if (member(Kind::kDouble)) {
      event_.*(kMembers[member_].number) = v;
      return done();
    }
    return scalar();
  }
  bool String(std::string& v) override {
    if (skipping()) return true;
    if (member(Kind::kString)) {
      event_.*(kMembers[member_].str) = std::move(v);
      return done();
    }
    if (at_ == At::kEnvelope && slot_ == Slot::kMethod) {
      if (v == kMethodTurnUpdate) {
        batch_ = false;
      } else if (v == kMethodTurnUpdates) {
        batch_ = true;
      } else {
        return false;
      }
      method_ = true;
      return done();
    }
    return scalar();
  }

  bool Key(std::string& key) override {
    if (skipping()) return true;
    switch (at_) {
      case At::kEnvelope:
        return envelopeKey(key);
      case At::kBatch:
        if (key != "events") return expect(Slot::kSkip);
        return once(batch_seen_, 0) && expect(Slot::kEventList);
      case At::kEvent:
        for (size_t i = 0; i < kMembers.size(); ++i) {
          if (kMembers[i].name != key) continue;
          if (!once(seen_, i)) return false;
          member_ = i;
          return expect(Slot::kMember);
        }
        return expect(Slot::kSkip);
      default:
        return false;
    }
  }

  bool StartObject() override {
    if (skipping()) return enter();
    if (slot_ == Slot::kSkip) return enter();
    switch (at_) {
      case At::kTop:
        at_ = At::kEnvelope;
        return true;
      case At::kEnvelope:
        if (slot_ != Slot::kParams) return false;
        slot_ = Slot::kNone;
        seen_ = 0;
        if (batch_) {
          at_ = At::kBatch;
        } else {
          at_ = At::kEvent;
        }
        return true;
      case At::kEvents:
        at_ = At::kEvent;
        seen_ = 0;
        return true;
      default:
        return false;
    }
  }
  bool EndObject() override {
    if (skipping()) return leave();
    switch (at_) {
      case At::kEvent:
        events_.push_back(std::move(event_));
        event_ = TurnEvent{};
        at_ = batch_ ? At::kEvents : At::kEnvelope;
        if (!batch_) params_ = true;
        return true;
      case At::kBatch:
        at_ = At::kEnvelope;
        params_ = true;
        return true;
      case At::kEnvelope:
        at_ = At::kDone;
        // Without params the record is the empty one: the usual road has it.
        return method_ && params_;
      default:
        return false;
    }
  }
  bool StartArray() override {
    if (skipping()) return enter();
    if (slot_ == Slot::kSkip) return enter();
    if (at_ == At::kBatch && slot_ == Slot::kEventList) {
      slot_ = Slot::kNone;
      at_ = At::kEvents;
      return true;
    }
    return false;
  }
  bool EndArray() override {
    if (skipping()) return leave();
    if (at_ != At::kEvents) return false;
    at_ = At::kBatch;
    return true;
  }

 private:
  bool skipping() const { return skip_depth_ > 0; }
  bool enter() {
    slot_ = Slot::kNone;
    ++skip_depth_;
    return true;
  }
  bool leave() {
    --skip_depth_;
    return true;
  }
  bool expect(Slot s) {
    slot_ = s;
    return true;
  }
  bool done() {
    slot_ = Slot::kNone;
    return true;
  }
  // A member of the current object seen for the first time; a repeated one
  // is left to the usual road, which keeps the last value.
  static bool once(uint64_t& seen, size_t bit) {
    const uint64_t b = uint64_t{1} << bit;
    if (seen & b) return false;
    seen |= b;
    return true;
  }
  bool member(Kind k) const {
    return at_ == At::kEvent && slot_ == Slot::kMember && kMembers[member_].kind == k;
  }
  // A scalar anywhere else: skipped where skipping was asked, else not a
  // message this reader takes.
  bool scalar() {
    if (slot_ == Slot::kSkip) return done();
    return false;
  }
  bool envelopeKey(const std::string& key) {
    if (key == "id") return once(envelope_seen_, 0) && expect(Slot::kID);
    if (key == "method") return once(envelope_seen_, 1) && expect(Slot::kMethod);
    if (key == "params") {
      // Params before the method would need reading twice.
      return method_ && once(envelope_seen_, 2) && expect(Slot::kParams);
    }
    return expect(Slot::kSkip);
  }

  At at_ = At::kTop;
  Slot slot_ = Slot::kNone;
  size_t member_ = 0;
  int skip_depth_ = 0;
  // Members seen so far in the current event, the params of a list and the
  // envelope, each kept apart as they nest.
  uint64_t seen_ = 0;
  uint64_t batch_seen_ = 0;
  uint64_t envelope_seen_ = 0;
  bool method_ = false;
  bool batch_ = false;
  bool params_ = false;
  TurnEvent event_;
  std::vector<TurnEvent> events_;
};

}  // namespace

std::optional<std::vector<TurnEvent>> ReadTurnUpdateNotification(std::string_view text,
                                                                 const base::JSONLimits& limits) {
  // Most messages are not turn updates: a look at the head spares them the
  // reading. The runner writes "jsonrpc" and "method" first.
  constexpr size_t kHead = 96;
  if (text.substr(0, kHead).find(R"("turn/update)") == std::string_view::npos) return std::nullopt;
  Reader reader;
  auto read = base::ParseJSONEvents(text, limits, reader);
  if (!read || !*read || !reader.complete()) return std::nullopt;
  return std::move(reader.events());
}

}  // namespace velmora::runnerproto
