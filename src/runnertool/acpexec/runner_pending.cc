// Stand-ins for the Runner's steering, session and debug relay methods until
// their own files land: each answers as a runner that has no such feature.
#include "runnertool/acpexec/runner.h"

namespace velmora::acpexec {

namespace rp = runnerproto;

namespace {
// Every method below that returns a base::Result fails with this one value, so a caller gets the
// same error and message whichever of these features it asked for.
const base::Error ErrNotBuilt = base::Error::New("acpexec: not yet built");
}  // namespace

// Fails whatever the request holds. The emitter is dropped without being called, so no session
// message goes out before the error comes back.
base::Result<rp::ACPSessionStateSnapshot> Runner::ConnectSession(
    const base::Context&, const rp::ConnectACPSessionRequest&, runner::MessageEmitter) {
  return base::Fail(ErrNotBuilt);
}
base::Result<rp::ACPSessionStateSnapshot> Runner::GetSessionState(const base::Context&,
                                                                  std::string_view) {
  return base::Fail(ErrNotBuilt);
}
base::Result<rp::ACPSessionStateSnapshot> Runner::SetSessionMode(const base::Context&,
                                                                 std::string_view,
                                                                 std::string_view) {
  return base::Fail(ErrNotBuilt);
}
base::Result<rp::ACPSessionStateSnapshot> Runner::SetSessionModel(const base::Context&,
                                                                  std::string_view,
                                                                  std::string_view) {
  return base::Fail(ErrNotBuilt);
}
base::Result<rp::ACPSessionStateSnapshot> Runner::SetSessionConfigOption(const base::Context&,
                                                                         std::string_view,
                                                                         std::string_view,
                                                                         std::string_view) {
  return base::Fail(ErrNotBuilt);
}
// The request is not read and no process is touched, so this error says nothing about whether the
// process still runs.
base::Result<rp::StopACPProcessResponse> Runner::StopProcess(const base::Context&,
                                                             const rp::StopACPProcessRequest&) {
  return base::Fail(ErrNotBuilt);
}

// The emitter is remembered before the manager's switch changes, so it is in place by the time
// debug output can start. It is remembered when `enabled` is false too.
base::Status Runner::SetDebugEnabled(const base::Context&, bool enabled,
                                     runner::MessageEmitter emit) {
  rememberDebugEmitter(emit);
  manager_->SetEnableDebug(enabled);
  return {};
}
// Reads only `debug_enabled` from the request. When it is absent, both the manager's setting and
// the remembered emitter stay as they were; a present false still goes through SetDebugEnabled and
// turns debug off.
base::Status Runner::SetRuntimeConfig(const base::Context& ctx,
                                      const rp::SetACPRuntimeConfigRequest& req,
                                      runner::MessageEmitter emit) {
  if (req.debug_enabled) (void)SetDebugEnabled(ctx, *req.debug_enabled, emit);  // never fails
  return {};
}
base::Result<rp::DiscoverACPAuthMethodsResponse> Runner::DiscoverAuthMethods(
    const base::Context&, const rp::DiscoverACPAuthMethodsRequest&) {
  return base::Fail(ErrNotBuilt);
}
// The list is empty even while the manager holds live processes, so it cannot be used to tell
// whether an agent is running.
std::vector<rp::ACPProcessState> Runner::ActiveProcessStates() const { return {}; }

base::Result<rp::TurnSteerReceipt> Runner::SteerTurn(const base::Context&,
                                                     const rp::TurnSteerRequest&) {
  return base::Fail(ErrNotBuilt);
}

// Null stands for "no steering execution". The two methods below never dereference their argument,
// so this null can be handed straight to them.
std::shared_ptr<SteeringExecution> Runner::captureSteeringExecution(
    const base::Context&, const std::shared_ptr<acp::Process>&, const rp::DispatchTurn&) {
  return nullptr;
}
void Runner::finishSteeringExecution(const std::shared_ptr<SteeringExecution>&) {}
// Answers false for null as well, so a turn that asks is never held back by a fence.
bool Runner::steeringExecutionFenced(const std::shared_ptr<SteeringExecution>&) const {
  return false;
}

void Runner::ensureSessionStateSubscription(const std::string&, const std::string&,
                                            const std::shared_ptr<acp::Process>&,
                                            const runner::MessageEmitter&) {}
// Fills in the two ids and leaves every other field at its default. Nothing is counted or stored,
// so two calls with the same ids give the same snapshot.
rp::ACPSessionStateSnapshot Runner::nextSessionStateSnapshot(const std::string& chat_id,
                                                             const std::string& workspace_id) {
  rp::ACPSessionStateSnapshot s;
  s.chat_id = chat_id;
  s.workspace_id = workspace_id;
  return s;
}
// Can share the method above only because that one changes no state. Were it to advance a counter,
// a plain read through here would advance it too.
rp::ACPSessionStateSnapshot Runner::currentSessionStateSnapshot(const std::string& chat_id,
                                                                const std::string& workspace_id) {
  return nextSessionStateSnapshot(chat_id, workspace_id);
}
void Runner::clearSessionStateSubscriptions() {}

// False on every call: nothing is subscribed and the emitter is not kept.
bool Runner::ensureDebugSubscription(const std::string&, const std::string&,
                                     const std::shared_ptr<acp::Process>&,
                                     const runner::MessageEmitter&) {
  return false;
}
void Runner::emitBufferedDebug(const std::string&, const std::shared_ptr<acp::Process>&,
                               const runner::MessageEmitter&) {}
void Runner::emitACPProcessState(const std::string&, const std::string&,
                                 const std::shared_ptr<acp::Process>&,
                                 const runner::MessageEmitter&) {}
void Runner::clearDebugSubscriptions() {}
void Runner::removeDebugSubscription(const std::string&) {}
void Runner::handleProcessStopped(const std::shared_ptr<acp::Process>&) {}

}  // namespace velmora::acpexec
