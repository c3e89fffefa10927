#include "providers/acp/message_chunk.h"

#include <cstdint>
#include <nlohmann/json.hpp>

#include "base/json.h"

namespace velmora::acp {
namespace {

// The shape is four objects deep with eleven values; anything larger is
// some other line.
constexpr base::JSONLimits kChunkLimits{.max_depth = 4, .max_values = 32};

// Where the reader is: the object it is inside, or the member whose value
// comes next.
enum class At : uint8_t {
  kStart,
  kTop,
  kParams,
  kUpdate,
  kContent,
  kJsonrpc,
  kMethod,
  kSessionID,
  kKind,
  kType,
  kText,
  kDone,
};

// Each member once: a repeat goes the general way, which has its own rule.
enum Seen : uint16_t {
  kSeenJsonrpc = 1 << 0,
  kSeenMethod = 1 << 1,
  kSeenParams = 1 << 2,
  kSeenSessionID = 1 << 3,
  kSeenUpdate = 1 << 4,
  kSeenKind = 1 << 5,
  kSeenContent = 1 << 6,
  kSeenType = 1 << 7,
  kSeenText = 1 << 8,
};

class ChunkReader final : public base::JSONEventHandler {
 public:
  explicit ChunkReader(MessageChunk& out) : out_(out) {}

  bool Whole() const {
    constexpr uint16_t kAll = kSeenMethod | kSeenParams | kSeenSessionID | kSeenUpdate | kSeenKind |
                              kSeenContent | kSeenType | kSeenText;
    return at_ == At::kDone && (seen_ & kAll) == kAll;
  }

  bool Null() override { return false; }
  bool Boolean(bool) override { return false; }
  bool Integer(int64_t) override { return false; }
  bool Unsigned(uint64_t) override { return false; }
  bool Float(double) override { return false; }

  bool String(std::string& v) override {
    switch (at_) {
      case At::kJsonrpc:
        at_ = At::kTop;
        return true;
      case At::kMethod:
        at_ = At::kTop;
        return v == "session/update";
      case At::kSessionID:
        out_.session_id = std::move(v);
        at_ = At::kParams;
        return true;
      case At::kKind:
        at_ = At::kUpdate;
        if (v == "agent_message_chunk") return true;
        out_.thought = true;
        return v == "agent_thought_chunk";
      case At::kType:
        at_ = At::kContent;
        return v == "text";
      case At::kText:
        out_.text = std::move(v);
        at_ = At::kContent;
        return true;
      default:
        return false;
    }
  }

  bool Key(std::string& key) override {
    switch (at_) {
      case At::kTop:
        if (key == "jsonrpc") return take(kSeenJsonrpc, At::kJsonrpc);
        if (key == "method") return take(kSeenMethod, At::kMethod);
        if (key == "params") return take(kSeenParams, At::kParams);
        return false;
      case At::kParams:
        if (key == "sessionId") return take(kSeenSessionID, At::kSessionID);
        if (key == "update") return take(kSeenUpdate, At::kUpdate);
        return false;
      case At::kUpdate:
        if (key == "sessionUpdate") return take(kSeenKind, At::kKind);
        if (key == "content") return take(kSeenContent, At::kContent);
        return false;
      case At::kContent:
        if (key == "type") return take(kSeenType, At::kType);
        if (key == "text") return take(kSeenText, At::kText);
        return false;
      default:
        return false;
    }
  }

  // The top object, or the value of a member that names one.
  bool StartObject() override {
    if (at_ == At::kStart) {
      at_ = At::kTop;
      return true;
    }
    return openNamed();
  }

  bool EndObject() override {
    switch (at_) {
      case At::kTop:
        at_ = At::kDone;
        return true;
      case At::kParams:
        at_ = At::kTop;
        return true;
      case At::kUpdate:
        at_ = At::kParams;
        return true;
      case At::kContent:
        at_ = At::kUpdate;
        return true;
      default:
        return false;
    }
  }

  bool StartArray() override { return false; }
  bool EndArray() override { return false; }

 private:
  // Takes a member's key: the reader now waits for its value at `next`.
  bool take(Seen bit, At next) {
    if (seen_ & bit) return false;
    seen_ |= bit;
    pending_object_ = next == At::kParams || next == At::kUpdate || next == At::kContent;
    at_ = next;
    return true;
  }

  // The value of "params", "update" or "content" opens its object; a scalar
  // there ends the reading through the scalar handlers above.
  bool openNamed() {
    if (!pending_object_) return false;
    pending_object_ = false;
    return at_ == At::kParams || at_ == At::kUpdate || at_ == At::kContent;
  }

  MessageChunk& out_;
  At at_ = At::kStart;
  uint16_t seen_ = 0;
  bool pending_object_ = false;
};

}  // namespace

std::optional<MessageChunk> DecodeMessageChunkLine(std::string_view line) {
  MessageChunk c;
  ChunkReader reader(c);
  auto read = base::ParseJSONEvents(line, kChunkLimits, reader);
  if (!read || !*read || !reader.Whole()) return std::nullopt;
  return c;
}

nlohmann::json MessageChunkParams(const MessageChunk& c) {
  return nlohmann::json{
      {"sessionId", c.session_id},
      {"update",
       {{"sessionUpdate", c.thought ? "agent_thought_chunk" : "agent_message_chunk"},
        {"content", {{"type", "text"}, {"text", c.text}}}}}};
}

}  // namespace velmora::acp
