#include "api/serving/command_texts.h"

#include <fmt/format.h>

#include "base/strings.h"

namespace velmora::api {

base::Status ValidateCommandText(std::string_view field, std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    return base::Fail(base::Errorf("{} must not contain NUL characters", field));
  }
  if (text.size() > kMaxCommandTextBytes) {
    return base::Fail(base::Errorf("{} must be at most {} bytes", field, kMaxCommandTextBytes));
  }
  return base::Ok();
}

base::Status ValidateArgumentTexts(std::string_view field, const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    VM_RETURN_IF_ERROR(ValidateCommandText(fmt::format("{}[{}]", field, i), args[i]));
  }
  return base::Ok();
}

base::Status ValidateEnvironmentTexts(std::string_view field,
                                      const std::map<std::string, std::string>& env) {
  for (const auto& [name, value] : env) {
    const std::string name_field = fmt::format("{} name", field);
    // A blank name is as empty to the child as none at all.
    if (base::TrimSpace(name).empty()) {
      return base::Fail(base::Errorf("{} must not be empty", name_field));
    }
    VM_RETURN_IF_ERROR(ValidateCommandText(name_field, name));
    if (name.find('=') != std::string::npos) {
      return base::Fail(base::Errorf("{} must not contain '='", name_field));
    }
    // Neither is echoed in the message: a value may be a secret.
    VM_RETURN_IF_ERROR(ValidateCommandText(fmt::format("{} value", field), value));
  }
  return base::Ok();
}

}  // namespace velmora::api
