#include "providers/acp/process/debug_buffer.h"

#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/secret_names.h"
#include "base/strings.h"
#include "base/time_text.h"

namespace velmora::acp {

namespace {

// "HHMMSS" of the local time of `t`.
std::string localClock(std::chrono::system_clock::time_point t) {
  const std::string text = base::FormatRFC3339NanoLocal(t);  // YYYY-MM-DDTHH:MM:SS...
  if (text.size() < 19) return "000000";
  return text.substr(11, 2) + text.substr(14, 2) + text.substr(17, 2);
}

}  // namespace

std::string GenerateDebugID(std::chrono::system_clock::time_point t, int64_t n) {
  return "dbg-" + localClock(t) + "-" + std::to_string(n);
}

struct DebugBuffer::State {
  mutable std::shared_mutex mu;
  std::deque<DebugMessage> messages;
  int64_t max_size = 1;
  int64_t max_bytes = 0;
  int64_t total_bytes = 0;
  int64_t next_id = 0;
  int64_t next_subscriber_id = 0;
  std::map<int64_t, std::shared_ptr<const DebugSubscriber>> subscribers;
  // The local clock text of the last second seen: formatting the local time
  // for every line would cost more than the rest of Add.
  int64_t clock_second = -1;
  std::string clock_text;
};

DebugBuffer::DebugBuffer(int64_t max_size, int64_t max_bytes) : s_(std::make_shared<State>()) {
  s_->max_size = max_size < 1 ? 1 : max_size;
  s_->max_bytes = max_bytes;
}

DebugMessage DebugBuffer::Add(std::string_view direction, std::string_view process_id,
                              std::string_view data) {
  const auto now = std::chrono::system_clock::now();
  const int64_t second =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  DebugMessage msg{.id = "",
                   .timestamp = now,
                   .direction = std::string(direction),
                   .process_id = std::string(process_id),
                   .data = std::string(data)};
  std::vector<std::shared_ptr<const DebugSubscriber>> subscribers;
  {
    std::unique_lock l(s_->mu);
    if (second != s_->clock_second) {
      s_->clock_second = second;
      s_->clock_text = localClock(now);
    }
    msg.id = "dbg-" + s_->clock_text + "-" + std::to_string(++s_->next_id);
    auto& q = s_->messages;
    if (static_cast<int64_t>(q.size()) >= s_->max_size) {
      s_->total_bytes -= static_cast<int64_t>(q.front().data.size());
      q.pop_front();
    }
    q.push_back(msg);
    s_->total_bytes += static_cast<int64_t>(msg.data.size());
    if (s_->max_bytes > 0) {
      while (s_->total_bytes > s_->max_bytes && q.size() > 1) {
        s_->total_bytes -= static_cast<int64_t>(q.front().data.size());
        q.pop_front();
      }
    }
    if (!s_->subscribers.empty()) {
      subscribers.reserve(s_->subscribers.size());
      for (const auto& [id, cb] : s_->subscribers) subscribers.push_back(cb);
    }
  }
  // Outside the lock: a subscriber may read the buffer or unsubscribe.
  for (const auto& cb : subscribers) (*cb)(msg);
  return msg;
}

std::vector<DebugMessage> DebugBuffer::GetAll() const {
  std::shared_lock l(s_->mu);
  return {s_->messages.begin(), s_->messages.end()};
}

void DebugBuffer::Clear() {
  std::unique_lock l(s_->mu);
  s_->messages.clear();
  s_->total_bytes = 0;
}

size_t DebugBuffer::Len() const {
  std::shared_lock l(s_->mu);
  return s_->messages.size();
}

int64_t DebugBuffer::TotalBytes() const {
  std::shared_lock l(s_->mu);
  return s_->total_bytes;
}

std::function<void()> DebugBuffer::Subscribe(DebugSubscriber callback) {
  if (!callback) return [] {};
  int64_t id;
  {
    std::unique_lock l(s_->mu);
    id = ++s_->next_subscriber_id;
    s_->subscribers[id] = std::make_shared<const DebugSubscriber>(std::move(callback));
  }
  std::weak_ptr<State> weak = s_;
  return [weak, id] {
    if (auto s = weak.lock()) {
      std::unique_lock l(s->mu);
      s->subscribers.erase(id);
    }
  };
}

namespace {

bool secretHeaderName(const std::string& name) {
  const std::string lower = base::ToLowerASCII(name);
  return lower == "authorization" || lower.find("token") != std::string::npos ||
         lower.find("key") != std::string::npos;
}

// True when something was redacted.
bool redactServers(nlohmann::ordered_json& servers) {
  if (!servers.is_array()) return false;
  bool changed = false;
  for (auto& server : servers) {
    if (!server.is_object()) continue;
    auto headers = server.find("headers");
    if (headers == server.end() || !headers->is_array()) continue;
    for (auto& h : *headers) {
      if (!h.is_object()) continue;
      auto name = h.find("name");
      auto value = h.find("value");
      if (name == h.end() || !name->is_string() || value == h.end()) continue;
      if (!secretHeaderName(name->get<std::string>())) continue;
      *value = base::kRedacted;
      changed = true;
    }
  }
  return changed;
}

}  // namespace

std::string RedactDebugLine(std::string_view line) {
  // Cheap test first: nearly every captured line is no session request.
  if (line.find("\"mcpServers\"") == std::string_view::npos) return std::string(line);
  auto msg = base::ParseOrderedJSON(line);
  if (!msg || !msg->is_object()) return std::string(line);
  auto method = msg->find("method");
  if (method == msg->end() || !method->is_string()) return std::string(line);
  const auto& m = method->get_ref<const std::string&>();
  if (m != "session/new" && m != "session/load") return std::string(line);
  auto params = msg->find("params");
  if (params == msg->end() || !params->is_object()) return std::string(line);
  auto servers = params->find("mcpServers");
  if (servers == params->end() || !redactServers(*servers)) return std::string(line);
  return base::DumpJSON(*msg);
}

}  // namespace velmora::acp
