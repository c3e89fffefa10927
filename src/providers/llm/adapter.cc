/*
 * Builds the events that a stream returns. Each factory sets the type together with the one member
 * belonging to it and leaves the rest at their defaults, so a switch on the type finds its payload
 * filled.
 */
#include "providers/llm/adapter.h"

namespace velmora::llm {

Event Event::Token(std::string text) {
  Event e;
  e.type = EventType::kToken;
  e.token = std::move(text);
  return e;
}

Event Event::Thinking(std::string text) {
  Event e;
  e.type = EventType::kThinking;
  e.thinking = std::move(text);
  return e;
}

Event Event::ToolCall(ToolCallData call) {
  Event e;
  e.type = EventType::kToolCall;
  e.tool_call = std::move(call);
  return e;
}

Event Event::Complete(CompleteData data) {
  Event e;
  e.type = EventType::kComplete;
  e.complete = std::move(data);
  return e;
}

Event Event::Error(ProviderError err) {
  Event e;
  e.type = EventType::kError;
  e.error = std::move(err);
  return e;
}

}  // namespace velmora::llm
