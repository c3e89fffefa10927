// StreamRegistry: the reply handler's active, cancellable response streams,
// cancelled as a whole at shutdown (the cleanup step "streams").
//
//   StreamRegistry streams;
//   streams.Register({.id = "s1", .chat_id = "c1", .cancel = [&] { ctx_cancel(); }});
//   streams.Unregister("s1");   // finished normally: not cancelled
//   streams.CancelAll();        // shutdown: cancels and removes every stream
//
// Thread-safety: thread-safe. CancelAll may run while streams come and go;
// it visits each entry at most once and calls the cancel functions without
// holding the lock.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace velmora::api {

struct ActiveStream {
  std::string id;
  std::string chat_id;
  std::function<void()> cancel;
  std::chrono::system_clock::time_point created_at{};
};

class StreamRegistry {
 public:
  // Adds or replaces the stream under its id.
  void Register(ActiveStream stream);
  // Removes the stream without cancelling it.
  void Unregister(const std::string& id);
  // Cancels and removes every stream registered now.
  void CancelAll();
  size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, ActiveStream> streams_;
};

}  // namespace velmora::api
