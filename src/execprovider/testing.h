// Test support: a scripted runner connection, a registry of them, and a base
// for execution providers that only run turns.
//
//   auto conn = std::make_shared<ScriptedConn>();
//   conn->replies["git/status"] = Json{{"ok", true}};
//   Local local(ResolveOnly({{"local", conn}}));
//   local.GitStatus(ctx, target, req);
//   EXPECT_EQ(conn->calls[0].method, "git/status");
//
//   class MyRunner : public TurnOnlyProvider { ...Cancel and DispatchTurn... };
//
// Thread-safety: guarded by one mutex; tests read the records after the
// calls returned.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "execprovider/interfaces.h"

namespace velmora::execprovider::testing {

class ScriptedConn : public RunnerConn {
 public:
  struct CallRecord {
    std::string method;
    Json params;
  };

  base::Result<Json> Call(const base::Context&, std::string_view method,
                          const Json& params) override {
    std::lock_guard l(mu);
    calls.push_back({std::string(method), params});
    if (auto it = failures.find(std::string(method)); it != failures.end()) {
      return base::Fail(base::Errorf("runner connection call {}: {}", method, it->second));
    }
    if (auto it = replies.find(std::string(method)); it != replies.end()) return it->second;
    return Json{{"ok", true}};
  }
  std::shared_ptr<TurnMessageQueue> Register(std::string_view turn_id) override {
    std::lock_guard l(mu);
    events.push_back("register " + std::string(turn_id));
    auto q = std::make_shared<TurnMessageQueue>(8);
    deliveries[std::string(turn_id)] = q;
    return q;
  }
  base::Status Send(const base::Context&, const runnerproto::Message& message) override {
    std::lock_guard l(mu);
    auto method = runnerproto::ServerMethodFor(message);
    events.push_back("send " + std::string(method ? *method : "?"));
    if (send_error) return base::Fail(base::Error::New(*send_error));
    sent.push_back(message);
    return base::Ok();
  }
  void Unregister(std::string_view turn_id) override {
    std::lock_guard l(mu);
    events.push_back("unregister " + std::string(turn_id));
    if (auto it = deliveries.find(std::string(turn_id)); it != deliveries.end()) {
      it->second->Close();
      deliveries.erase(it);
    }
  }

  std::mutex mu;
  std::map<std::string, Json> replies;          // by method; default {"ok": true}
  std::map<std::string, std::string> failures;  // by method: the call fails
  std::optional<std::string> send_error;
  std::vector<CallRecord> calls;
  std::vector<runnerproto::Message> sent;
  std::vector<std::string> events;  // "register t", "send turn/dispatch", "unregister t"
  std::map<std::string, std::shared_ptr<TurnMessageQueue>> deliveries;
};

// Resolves the given ids and refuses every other one the way the registry
// does.
inline ResolveFunc ResolveOnly(std::map<std::string, std::shared_ptr<ScriptedConn>> conns) {
  return
      [conns = std::move(conns)](std::string_view id) -> base::Result<std::shared_ptr<RunnerConn>> {
        if (auto it = conns.find(std::string(id)); it != conns.end()) return it->second;
        return base::Fail(base::Errorf("no runner connected for id \"{}\"", id));
      };
}

// An execution provider for turn tests, which write Cancel and DispatchTurn
// (and override whatever else they need): agent-session calls and agent
// process stops fail as unused, debug and runtime settings succeed.
class TurnOnlyProvider : public ExecutionProvider {
 public:
  base::Result<runnerproto::ACPSessionStateSnapshot> ConnectACPSession(
      const base::Context&, const ExecutionTarget&,
      const runnerproto::ConnectACPSessionRequest&) override {
    return unused<runnerproto::ACPSessionStateSnapshot>();
  }
  base::Result<runnerproto::DiscoverACPAuthMethodsResponse> DiscoverACPAuthMethods(
      const base::Context&, const ExecutionTarget&,
      const runnerproto::DiscoverACPAuthMethodsRequest&) override {
    return unused<runnerproto::DiscoverACPAuthMethodsResponse>();
  }
  base::Result<runnerproto::ACPSessionStateSnapshot> GetACPSessionState(const base::Context&,
                                                                        const ExecutionTarget&,
                                                                        std::string_view) override {
    return unused<runnerproto::ACPSessionStateSnapshot>();
  }
  base::Status SetACPDebugEnabled(const base::Context&, const ExecutionTarget&, bool) override {
    return base::Ok();
  }
  base::Status SetACPRuntimeConfig(const base::Context&, const ExecutionTarget&,
                                   const runnerproto::SetACPRuntimeConfigRequest&) override {
    return base::Ok();
  }
  base::Result<runnerproto::ACPSessionStateSnapshot> SetACPSessionConfigOption(
      const base::Context&, const ExecutionTarget&, std::string_view, std::string_view,
      std::string_view) override {
    return unused<runnerproto::ACPSessionStateSnapshot>();
  }
  base::Result<runnerproto::ACPSessionStateSnapshot> SetACPSessionMode(const base::Context&,
                                                                       const ExecutionTarget&,
                                                                       std::string_view,
                                                                       std::string_view) override {
    return unused<runnerproto::ACPSessionStateSnapshot>();
  }
  base::Result<runnerproto::ACPSessionStateSnapshot> SetACPSessionModel(const base::Context&,
                                                                        const ExecutionTarget&,
                                                                        std::string_view,
                                                                        std::string_view) override {
    return unused<runnerproto::ACPSessionStateSnapshot>();
  }
  base::Result<runnerproto::StopACPProcessResponse> StopACPProcess(
      const base::Context&, const ExecutionTarget&,
      const runnerproto::StopACPProcessRequest&) override {
    return unused<runnerproto::StopACPProcessResponse>();
  }

 protected:
  template <typename T>
  static base::Result<T> unused() {
    return base::Fail(base::Error::New("not used by turns"));
  }
};

}  // namespace velmora::execprovider::testing
