/*
 * Works out which MCP server and tool a tool call names by trying its own fields, its raw input
 * and its title in turn. Every source ends in bothNames, so one that gives only half of the pair
 * is dropped whole and halves from different sources are never mixed.
 */
#include "providers/acp/permission_request.h"

#include <nlohmann/json.hpp>
#include <string_view>

#include "base/json.h"
#include "base/strings.h"

namespace velmora::acp {
namespace {

std::optional<MCPToolIdentity> bothNames(std::string_view server, std::string_view tool) {
  MCPToolIdentity id{base::Trimmed(server), base::Trimmed(tool)};
  if (id.server.empty() || id.tool.empty()) return std::nullopt;
  return id;
}

// A member that is absent or not a string reads as empty, so a number or null falls through to the
// next spelling.
std::string stringMember(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

std::optional<MCPToolIdentity> fromRawInput(const std::string& raw) {
  if (raw.empty()) return std::nullopt;
  auto j = base::ParseJSON(raw);
  if (!j || !j->is_object()) return std::nullopt;
  std::string server = stringMember(*j, "server_name");
  if (base::TrimSpace(server).empty()) server = stringMember(*j, "server");
  std::string tool = stringMember(*j, "tool_name");
  if (base::TrimSpace(tool).empty()) tool = stringMember(*j, "tool");
  // Only the tool can come from the message; the server must still be a member of its own. The
  // text run tool "search" gives search, while a missing closing quote leaves the tool blank.
  if (base::TrimSpace(tool).empty()) {
    auto req = j->find("request");
    if (req != j->end() && req->is_object()) {
      const std::string message = stringMember(*req, "message");
      constexpr std::string_view kLead = "run tool \"";
      if (auto at = message.find(kLead); at != std::string::npos) {
        const size_t begin = at + kLead.size();
        if (auto end = message.find('"', begin); end != std::string::npos) {
          tool = message.substr(begin, end - begin);
        }
      }
    }
  }
  return bothNames(server, tool);
}

// For "Run (@files/read)." the text after the '@' loses its trailing ")." and splits into files
// and read. Only the first slash splits, so "@a/b/c" gives a and b/c.
std::optional<MCPToolIdentity> fromTitle(std::string_view title) {
  auto at = title.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = title.substr(at + 1);
  constexpr std::string_view kCut = " \t\r\n\"'`.,;:)]}";
  while (!rest.empty() && kCut.find(rest.back()) != std::string_view::npos) rest.remove_suffix(1);
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size()) {
    return std::nullopt;
  }
  return bothNames(rest.substr(0, slash), rest.substr(slash + 1));
}

}  // namespace

std::optional<MCPToolIdentity> MCPToolIdentityOf(const ToolCallInfo& call) {
  if (auto id = bothNames(call.mcp_server_name, call.mcp_tool_name)) return id;
  if (auto id = fromRawInput(call.raw_input)) return id;
  return fromTitle(call.title);
}

}  // namespace velmora::acp
