/*
 * Maps provider names to display names through one function-local static map, so the returned
 * reference stays valid until static destruction at exit.
 */
#include "api/serving/provider_labels.h"

namespace velmora::api {

const std::map<std::string, std::string>& providerFriendlyLabels() {
  static const std::map<std::string, std::string> labels = {
      {"claude-acp", "Claude Agent"}, {"codex-acp", "Codex CLI"}, {"goose", "Goose"},
      {"anthropic", "Anthropic"},     {"openai", "OpenAI"},       {"google", "Google"},
      {"openrouter", "OpenRouter"}};
  return labels;
}

}  // namespace velmora::api
