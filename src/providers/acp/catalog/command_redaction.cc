#include "providers/acp/catalog/command_redaction.h"

#include <string_view>

#include "base/strings.h"

namespace velmora::acp {
namespace {

bool isSensitiveName(std::string_view name) {
  for (std::string_view s : {"token", "apikey", "secret", "api-key", "password", "auth-token",
                             "credential", "access-token", "refresh-token"}) {
    if (name == s) return true;
  }
  return false;
}

std::string_view stripDashes(std::string_view s) {
  while (!s.empty() && s.front() == '-') s.remove_prefix(1);
  return s;
}

bool isSensitiveCommandFlag(std::string_view arg) {
  return isSensitiveName(stripDashes(base::ToLowerASCII(arg)));
}

bool hasSensitiveCommandAssignment(std::string_view arg) {
  std::string lower = base::ToLowerASCII(arg);
  size_t eq = lower.find('=');
  if (eq == std::string::npos) return false;
  return isSensitiveName(stripDashes(std::string_view(lower).substr(0, eq)));
}

std::string redactCommandAssignment(std::string_view arg) {
  size_t eq = arg.find('=');
  if (eq == std::string_view::npos) return "[REDACTED]";
  return std::string(arg.substr(0, eq)) + "=[REDACTED]";
}

}  // namespace

std::vector<std::string> redactCommandArgs(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  bool redact_next = false;
  for (const std::string& a : args) {
    if (redact_next) {
      out.emplace_back("[REDACTED]");
      redact_next = false;
      continue;
    }
    if (isSensitiveCommandFlag(a)) {
      out.push_back(a);
      redact_next = true;
    } else if (hasSensitiveCommandAssignment(a)) {
      out.push_back(redactCommandAssignment(a));
    } else {
      out.push_back(a);
    }
  }
  return out;
}

}  // namespace velmora::acp
