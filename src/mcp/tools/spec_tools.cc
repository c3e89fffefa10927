// The in-memory spec store and the write_spec, read_spec and update_status
// tools.
#include <time.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "base/ids.h"
#include "base/json.h"
#include "mcp/tools/input.h"
#include "mcp/tools/spec_store.h"
#include "mcp/tools/tools.h"

namespace velmora::tools {

namespace {

constexpr std::string_view kStatuses[] = {"draft", "ready", "in_progress", "completed",
                                          "cancelled"};

// RFC 3339 in the host's zone, fractional seconds without trailing zeros.
std::string LocalTimeText(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  struct tm tm;
  localtime_r(&secs, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    std::string f = fmt::format("{:09}", frac);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

}  // namespace

bool IsValidStatus(std::string_view status) {
  for (std::string_view s : kStatuses) {
    if (s == status) return true;
  }
  return false;
}

bool StatusTransitionAllowed(std::string_view from, std::string_view to) {
  if (from == "draft") return to == "ready" || to == "cancelled";
  if (from == "ready") return to == "in_progress" || to == "cancelled";
  if (from == "in_progress") return to == "completed" || to == "cancelled";
  if (from == "cancelled") return to == "cancelled";
  return false;
}

std::string SpecJSON(const Spec& s) {
  nlohmann::ordered_json j = {
      {"id", s.id}, {"title", s.title}, {"content", s.content}, {"status", s.status}};
  if (!s.message.empty()) j["message"] = s.message;
  j["created_at"] = LocalTimeText(s.created_at);
  j["updated_at"] = LocalTimeText(s.updated_at);
  return base::DumpJSON(j);
}

Spec SpecStore::Create(std::string id, std::string title, std::string content, std::string status) {
  if (id.empty()) id = base::NewUUIDv4();
  auto now = std::chrono::system_clock::now();
  std::unique_lock lock(mu_);
  auto it = specs_.find(id);
  if (it != specs_.end()) {
    it->second.title = std::move(title);
    it->second.content = std::move(content);
    it->second.status = std::move(status);
    it->second.updated_at = now;
    return it->second;
  }
  Spec s{id, std::move(title), std::move(content), std::move(status), "", now, now};
  specs_[id] = s;
  return s;
}

base::Result<Spec> SpecStore::Get(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = specs_.find(id);
  if (it == specs_.end()) return base::Fail(ErrSpecNotFound);
  return it->second;
}

base::Status SpecStore::UpdateStatus(const std::string& id, const std::string& status,
                                     const std::string& message) {
  std::unique_lock lock(mu_);
  auto it = specs_.find(id);
  if (it == specs_.end()) return base::Fail(ErrSpecNotFound);
  if (!StatusTransitionAllowed(it->second.status, status)) return base::Fail(ErrInvalidTransition);
  it->second.status = status;
  it->second.message = message;
  it->second.updated_at = std::chrono::system_clock::now();
  return base::Ok();
}

namespace {
inline const base::Error ErrInvalidStatus = base::Error::New("invalid status");
inline const base::Error ErrSpecIDRequired = base::Error::New("spec_id is required");
}  // namespace

mcp::ToolHandler MakeWriteSpecHandler(std::shared_ptr<SpecStore> store) {
  return [store](const base::Context&, std::string_view args) -> base::Result<mcp::ToolResult> {
    std::string spec_id, title, content, status;
    InputDecoder d(args);
    d.String("spec_id", spec_id);
    d.String("title", title);
    d.String("content", content);
    d.String("status", status);
    VM_RETURN_IF_ERROR(d.Ok());
    if (title.empty()) return base::Fail(base::Error::New("spec title is required"));
    if (content.empty()) return base::Fail(base::Error::New("content is required"));
    if (status.empty()) status = "draft";
    if (!IsValidStatus(status)) return base::Fail(ErrInvalidStatus);
    Spec s = store->Create(spec_id, title, content, status);
    return mcp::NewTextResult(
        base::DumpJSON(nlohmann::ordered_json{{"spec_id", s.id}, {"status", s.status}}));
  };
}

mcp::ToolHandler MakeReadSpecHandler(std::shared_ptr<SpecStore> store) {
  return [store](const base::Context&, std::string_view args) -> base::Result<mcp::ToolResult> {
    std::string spec_id;
    InputDecoder d(args);
    d.String("spec_id", spec_id);
    VM_RETURN_IF_ERROR(d.Ok());
    if (spec_id.empty()) return base::Fail(ErrSpecIDRequired);
    VM_ASSIGN_OR_RETURN(Spec s, store->Get(spec_id));
    return mcp::NewTextResult(SpecJSON(s));
  };
}

mcp::ToolHandler MakeUpdateStatusHandler(std::shared_ptr<SpecStore> store) {
  return [store](const base::Context&, std::string_view args) -> base::Result<mcp::ToolResult> {
    std::string spec_id, status, message;
    InputDecoder d(args);
    d.String("spec_id", spec_id);
    d.String("status", status);
    d.String("message", message);
    VM_RETURN_IF_ERROR(d.Ok());
    if (spec_id.empty()) return base::Fail(ErrSpecIDRequired);
    if (status.empty()) return base::Fail(base::Error::New("status is required"));
    if (!IsValidStatus(status)) return base::Fail(ErrInvalidStatus);
    VM_RETURN_IF_ERROR(store->UpdateStatus(spec_id, status, message));
    return mcp::NewTextResult(fmt::format("Status updated to {}", status));
  };
}

}  // namespace velmora::tools
