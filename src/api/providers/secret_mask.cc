#include "api/providers/secret_mask.h"

#include <algorithm>
#include <optional>

#include "base/launch_secrets.h"
#include "base/secret_names.h"
#include "base/strings.h"

namespace velmora::api {
namespace {

// A redacted argument, whole ("[REDACTED]") or in part ("--token=[REDACTED]").
bool maskedArg(std::string_view arg) { return arg.find(base::kRedacted) != std::string_view::npos; }

}  // namespace

std::map<std::string, std::string> maskEnvVars(const std::map<std::string, std::string>& env,
                                               bool shared_server) {
  std::map<std::string, std::string> out = env;
  for (auto& [k, v] : out) {
    if (base::masksEnvValue(k, v, shared_server)) v = std::string(kMaskedEnvValue);
  }
  return out;
}

std::vector<std::string> maskCommandArgs(const std::vector<std::string>& args, bool shared_server) {
  return shared_server ? base::redactCommandArgs(args) : args;
}

bool carriesMask(const LaunchRecord& sent, bool shared_server) {
  return std::ranges::any_of(sent.env,
                             [](const auto& kv) { return kv.second == kMaskedEnvValue; }) ||
         (shared_server && std::ranges::any_of(sent.args, maskedArg));
}

base::Status restoreMaskedLaunch(LaunchRecord& sent, const LaunchRecord* stored, bool shared_server,
                                 std::string_view env_field) {
  std::optional<std::string> first_mask;  // the field named when the mask cannot stay
  auto refused = [&] {
    return base::Fail(base::Error::New(*first_mask +
                                       " is masked: send its value to change the command, the "
                                       "arguments or the base URL"));
  };
  std::map<std::string, std::string> env;
  for (const auto& [k, v] : sent.env) {
    if (v != kMaskedEnvValue) {
      env.emplace(k, v);
      continue;
    }
    // Whichever values the read masked, a mask stands for what is stored
    // under its name; with nothing there it stands for nothing and goes.
    const std::string* old = nullptr;
    if (stored) {
      if (auto it = stored->env.find(k); it != stored->env.end()) old = &it->second;
    }
    if (old == nullptr) continue;
    env.emplace(k, *old);
    if (!first_mask) first_mask = std::string(env_field) + "." + k;
  }

  std::vector<std::string> args = sent.args;
  if (shared_server) {
    const std::vector<std::string> shown =
        stored ? base::redactCommandArgs(stored->args) : std::vector<std::string>{};
    const bool aligned = stored != nullptr && stored->args.size() == args.size();
    for (size_t i = 0; i < args.size(); ++i) {
      if (aligned && args[i] != stored->args[i] && args[i] == shown[i]) {
        args[i] = stored->args[i];
      } else if (!maskedArg(args[i])) {
        continue;  // as sent; a redacted text left over is a changed argument
      }
      if (!first_mask) first_mask = "args[" + std::to_string(i) + "]";
    }
  }

  // Whatever is masked, the rest of the launch must be the stored one: a
  // mask is only a way to send a record back unchanged.
  if (shared_server && first_mask) {
    const LaunchRecord restored{
        .command = sent.command, .runtime_channel = sent.runtime_channel, .args = args, .env = env};
    if (stored == nullptr || restored != *stored) return refused();
  }
  sent.env = std::move(env);
  sent.args = std::move(args);
  return base::Ok();
}

}  // namespace velmora::api
