#include "api/providers/secret_mask.h"

#include <algorithm>
#include <optional>
#include <set>

#include "base/launch_secrets.h"
#include "base/secret_names.h"
#include "base/strings.h"

namespace velmora::api {
namespace {

// Where the agent connects, and so where a kept secret would go.
bool namesDestination(std::string_view name) {
  const std::string n = base::ToUpperASCII(name);
  for (std::string_view f : {"URL", "ENDPOINT", "HOST", "PROXY"}) {
    if (n.find(f) != std::string::npos) return true;
  }
  return false;
}

// A flag's value, an assignment's or a header's value, or a URL's password.
bool maskedArg(std::string_view arg) { return arg.contains(base::kRedacted); }

bool sameDestinations(const std::map<std::string, std::string>& a,
                      const std::map<std::string, std::string>& b) {
  std::set<std::string> names;
  for (const auto& [k, v] : a) {
    if (namesDestination(k)) names.insert(k);
  }
  for (const auto& [k, v] : b) {
    if (namesDestination(k)) names.insert(k);
  }
  for (const std::string& n : names) {
    auto x = a.find(n);
    auto y = b.find(n);
    if ((x == a.end()) != (y == b.end())) return false;
    if (x != a.end() && x->second != y->second) return false;
  }
  return true;
}

}  // namespace

std::map<std::string, std::string> maskEnvVars(const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> out = env;
  for (auto& [k, v] : out) {
    if (base::isSecretEnvValue(k, v)) v = std::string(kMaskedEnvValue);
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
    const std::string* old = nullptr;
    if (stored) {
      if (auto it = stored->env.find(k); it != stored->env.end()) old = &it->second;
    }
    if (old != nullptr && base::isSecretEnvValue(k, *old)) {
      env.emplace(k, *old);
      if (!first_mask) first_mask = std::string(env_field) + "." + k;
    } else if (old == nullptr && base::isSecretEnvValue(k, "")) {
      continue;  // a mask with nothing behind it
    } else {
      env.emplace(k, v);  // not a secret: the text as sent
    }
  }

  std::vector<std::string> args = sent.args;
  bool args_masked = false;
  if (shared_server) {
    for (size_t i = 0; i < args.size(); ++i) {
      if (!maskedArg(args[i])) continue;
      args_masked = true;
      if (!first_mask) first_mask = "args[" + std::to_string(i) + "]";
    }
  }
  if (args_masked) {
    bool restorable = stored != nullptr && stored->args.size() == args.size();
    if (restorable) {
      const std::vector<std::string> shown = base::redactCommandArgs(stored->args);
      for (size_t i = 0; i < args.size() && restorable; ++i) {
        if (args[i] == stored->args[i]) continue;
        restorable = args[i] == shown[i];  // else a changed argument
        if (restorable) args[i] = stored->args[i];
      }
    }
    if (!restorable) return refused();
  }

  if (shared_server && first_mask) {
    const bool unchanged = sent.command == stored->command && args == stored->args &&
                           sameDestinations(env, stored->env);
    if (!unchanged) return refused();
  }
  sent.env = std::move(env);
  sent.args = std::move(args);
  return base::Ok();
}

}  // namespace velmora::api
