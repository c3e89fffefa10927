// The runner protocol's record decoders: for every record type, a JSON text
// that decodes encodes to a text that decodes to an equal record and
// encodes to the same text again (decode -> encode -> decode is stable).
// The first byte picks the record type; the rest is the JSON text.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/json.h"
#include "fuzz/fuzz_support.h"
#include "runnerproto/acp_debug.h"
#include "runnerproto/acp_session.h"
#include "runnerproto/audit.h"
#include "runnerproto/callbacks.h"
#include "runnerproto/files.h"
#include "runnerproto/git.h"
#include "runnerproto/operations.h"
#include "runnerproto/projects.h"
#include "runnerproto/protocol.h"
#include "runnerproto/steering.h"
#include "runnerproto/terminal.h"
#include "runnerproto/turn.h"
#include "runnerproto/wire.h"

namespace {

using namespace velmora::runnerproto;  // NOLINT: the record list below names them bare

// Runs one record type through three decodes and two encodes: `a` from the input, `b` from the
// text of `a`, `c` from the text of `b`. The parameter `first` only has to be JSON; whether it is
// a `T` is settled by the first FromJSON. The name goes into every failure message, since the same
// check lines serve all the record types.
template <typename T>
void roundTrip(const Json& first, const char* name) {
  auto a = FromJSON<T>(first);
  // A refusal is an ordinary outcome here: JSON that is no `T` ends the run without a complaint.
  // From this point on a refusal is a failure, because the text being read is the encoder's own.
  if (!a) return;
  std::string text = ToJSONText(*a);
  // The encoding is read under the default limits, not the depth cap of 64 that the entry point
  // puts on the input. An encoder that wrote text beyond those defaults would be reported here as
  // not parsing.
  auto parsed = velmora::base::ParseOrderedJSON(text, velmora::base::JSONLimits{});
  FUZZ_CHECK(parsed.has_value(), "{}: the encoding does not parse: {}", name, text);
  // Decoding goes through the parsed text rather than straight from `a`, so string escaping and
  // number spelling are part of what is tested.
  auto b = FromJSON<T>(*parsed);
  // This is where an encoder and decoder that disagree show up, for example an encoder that leaves
  // out a member its decoder insists on. The conditional in the arguments reads the error only
  // when `b` holds none of the record.
  FUZZ_CHECK(b.has_value(), "{}: the encoding does not decode ({}): {}", name,
             b ? "" : b.error().message(), text);
  // One round may still change a spelling (-0.0 is written "-0", which reads
  // back as 0); after that the text is fixed.
  std::string again = ToJSONText(*b);
  auto reparsed = velmora::base::ParseOrderedJSON(again, velmora::base::JSONLimits{});
  FUZZ_CHECK(reparsed.has_value(), "{}: the encoding does not parse: {}", name, again);
  auto c = FromJSON<T>(*reparsed);
  // The comparison is between the second and third encodings; `text` is deliberately left out of
  // it. With a -0.0 in the record, `text` may hold "-0" while `again` and the encoding of `c` both
  // hold "0". The has_value() test must stay first, as it guards the dereference of `c`.
  FUZZ_CHECK(c.has_value() && ToJSONText(*c) == again, "{}: encodes as {} then otherwise", name,
             again);
  // The requires-expression asks only whether `==` compiles for `T`. For a record without it the
  // branch is discarded at compile time, and the text checks above are all that record gets, so
  // giving a type an operator== strengthens its test.
  if constexpr (requires(const T& x) { x == x; }) {
    // Stable text alone would miss a member that the encoder drops, since it would be missing from
    // every later round too; comparing the records catches it. A -0.0 that came back as 0 still
    // passes, because the two compare equal as floating-point numbers.
    FUZZ_CHECK(*a == *b, "{}: decodes to another record after {}", name, text);
  }
}

using RoundTrip = void (*)(const Json&, const char*);
// One row of the table: a roundTrip instance behind a plain function pointer, so that a type
// chosen at compile time can be picked by an index at run time.
struct Entry {
  RoundTrip run;
  const char* name;
};

// Taking the address instantiates roundTrip for `T`, so a listed type needs a working FromJSON and
// ToJSONText to build. `#T` turns the type's spelling into the name used in messages.
#define VM_RECORD(T) \
  Entry { &roundTrip<T>, #T }
// clang-format off
constexpr Entry kRecords[] = {
    VM_RECORD(ACPDebugEvent),
    VM_RECORD(ACPProcessState),
    VM_RECORD(ConnectACPSessionRequest),
    VM_RECORD(ACPSessionStateRequest),
    VM_RECORD(ACPSessionProcessStatus),
    VM_RECORD(ACPAgentInfo),
    VM_RECORD(ACPSteeringCapability),
    VM_RECORD(ACPSessionMode),
    VM_RECORD(ACPSessionModes),
    VM_RECORD(ACPModelInfo),
    VM_RECORD(ACPSessionModels),
    VM_RECORD(ACPAvailableCommandInput),
    VM_RECORD(ACPAvailableCommand),
    VM_RECORD(ACPConfigOptionValue),
    VM_RECORD(ACPConfigOption),
    VM_RECORD(ACPSessionStateSnapshot),
    VM_RECORD(SetACPSessionModeRequest),
    VM_RECORD(SetACPSessionModelRequest),
    VM_RECORD(SetACPSessionConfigOptionRequest),
    VM_RECORD(SetACPRuntimeConfigRequest),
    VM_RECORD(SetACPDebugEnabledRequest),
    VM_RECORD(DiscoverACPAuthMethodsRequest),
    VM_RECORD(ACPAuthDebugMessage),
    VM_RECORD(DiscoverACPAuthMethodsResponse),
    VM_RECORD(StopACPProcessRequest),
    VM_RECORD(StopACPProcessResponse),
    VM_RECORD(AuditEvent),
    VM_RECORD(PermissionDiffContext),
    VM_RECORD(PermissionRequestOption),
    VM_RECORD(PermissionOperation),
    VM_RECORD(PermissionRequestPayload),
    VM_RECORD(PermissionResponsePayload),
    VM_RECORD(PermissionRequestResult),
    VM_RECORD(ToolExecuteRequest),
    VM_RECORD(ToolExecuteResult),
    VM_RECORD(ProviderEventPayload),
    VM_RECORD(SessionCheckpointPayload),
    VM_RECORD(SessionHistoryRequestPayload),
    VM_RECORD(SessionHistoryMessage),
    VM_RECORD(SessionHistoryResponsePayload),
    VM_RECORD(FSOperationRequest),
    VM_RECORD(FSListRequest),
    VM_RECORD(FileEntry),
    VM_RECORD(FSListResponse),
    VM_RECORD(FSReadRequest),
    VM_RECORD(FSReadResponse),
    VM_RECORD(FSRawReadRequest),
    VM_RECORD(FSRawReadResponse),
    VM_RECORD(FSWriteRequest),
    VM_RECORD(FSWriteResponse),
    VM_RECORD(FSSearchRequest),
    VM_RECORD(FileMatch),
    VM_RECORD(FSSearchResponse),
    VM_RECORD(FSStatRequest),
    VM_RECORD(FSStatResponse),
    VM_RECORD(ProjectTasksReadRequest),
    VM_RECORD(ProjectTasksReadResponse),
    VM_RECORD(ProjectTasksWriteRequest),
    VM_RECORD(ProjectTasksWriteResponse),
    VM_RECORD(GitStatusRequest),
    VM_RECORD(GitFileEntry),
    VM_RECORD(GitStatusResponse),
    VM_RECORD(GitHistoryRequest),
    VM_RECORD(GitHistoryParentEdge),
    VM_RECORD(GitHistorySwimlane),
    VM_RECORD(GitHistoryRef),
    VM_RECORD(GitHistoryCommit),
    VM_RECORD(GitHistoryResponse),
    VM_RECORD(GitCommitFilesRequest),
    VM_RECORD(GitHistoryCommitFile),
    VM_RECORD(GitCommitFilesResponse),
    VM_RECORD(GitDiffRequest),
    VM_RECORD(GitDiffResponse),
    VM_RECORD(GitStageRequest),
    VM_RECORD(GitStageResponse),
    VM_RECORD(GitChatActivityEntry),
    VM_RECORD(GitChatSummaryItem),
    VM_RECORD(GitChatSummariesRequest),
    VM_RECORD(GitChatSummary),
    VM_RECORD(GitChatSummariesResponse),
    VM_RECORD(CommandRunRequest),
    VM_RECORD(CommandRunResponse),
    VM_RECORD(SkillListRequest),
    VM_RECORD(InstalledSkill),
    VM_RECORD(SkillListResponse),
    VM_RECORD(SkillResolveRequest),
    VM_RECORD(SkillResolveResponse),
    VM_RECORD(SkillInstallRequest),
    VM_RECORD(SkillInstallResponse),
    VM_RECORD(AgentDiscoverRequest),
    VM_RECORD(DetectedAgent),
    VM_RECORD(AgentDiscoverResponse),
    VM_RECORD(DiagnosticsProcessesRequest),
    VM_RECORD(DiagnosticsProcessEntry),
    VM_RECORD(DiagnosticsProcessGroup),
    VM_RECORD(DiagnosticsProcessesResponse),
    VM_RECORD(ProjectProbeRequest),
    VM_RECORD(ProjectInfo),
    VM_RECORD(ProjectProbeResponse),
    VM_RECORD(ProjectDiscoverRequest),
    VM_RECORD(ProjectDiscoveryCandidate),
    VM_RECORD(ProjectDiscoverResponse),
    VM_RECORD(ProjectMaterializeCredential),
    VM_RECORD(ProjectMaterializeSource),
    VM_RECORD(ProjectMaterializeTarget),
    VM_RECORD(ProjectSetupOptions),
    VM_RECORD(ProjectMaterializeRequest),
    VM_RECORD(ProjectRepoInfo),
    VM_RECORD(ProjectSetupResult),
    VM_RECORD(ProjectMaterializeResponse),
    VM_RECORD(GitWorktreeCreateRequest),
    VM_RECORD(GitWorktreeCreateResponse),
    VM_RECORD(GitWorktreeRemoveRequest),
    VM_RECORD(GitWorktreeRemoveResponse),
    VM_RECORD(EnvironmentCapabilitiesRequest),
    VM_RECORD(EnvironmentCapabilitiesResponse),
    VM_RECORD(ProtocolVersion),
    VM_RECORD(RunnerCapabilityReport),
    VM_RECORD(RunnerRuntimeConfig),
    VM_RECORD(RunnerHelloRequest),
    VM_RECORD(RunnerHelloResponse),
    VM_RECORD(RunnerHeartbeat),
    VM_RECORD(RunnerShutdown),
    VM_RECORD(ExecutionScope),
    VM_RECORD(OperationResult),
    VM_RECORD(FileAccessGrant),
    VM_RECORD(CapabilityLease),
    VM_RECORD(WireAuthMethod),
    VM_RECORD(WireNormalizedError),
    VM_RECORD(WireRecovery),
    VM_RECORD(WireError),
    VM_RECORD(TurnSteerRequest),
    VM_RECORD(TurnSteerReceipt),
    VM_RECORD(TerminalOpenRequest),
    VM_RECORD(TerminalOpenResponse),
    VM_RECORD(TerminalInput),
    VM_RECORD(TerminalResize),
    VM_RECORD(TerminalCloseRequest),
    VM_RECORD(TerminalCloseResponse),
    VM_RECORD(TerminalOutput),
    VM_RECORD(TerminalExit),
    VM_RECORD(ProjectRef),
    VM_RECORD(ACPProviderSpec),
    VM_RECORD(ACPPolicyWire),
    VM_RECORD(LLMAdapterSpec),
    VM_RECORD(LLMAttachment),
    VM_RECORD(LLMToolCall),
    VM_RECORD(LLMToolResultData),
    VM_RECORD(LLMMessage),
    VM_RECORD(AttachmentPayload),
    VM_RECORD(DispatchTurn),
    VM_RECORD(PlanEntry),
    VM_RECORD(ToolContentBlock),
    VM_RECORD(ToolTextPosition),
    VM_RECORD(ToolTextRange),
    VM_RECORD(ToolLocationBlock),
    VM_RECORD(TurnEvent),
    VM_RECORD(TurnLifecycle),
    VM_RECORD(CancelTurn),
};
// clang-format on
#undef VM_RECORD

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The selector byte is read next, so an empty input has to leave first.
  if (size == 0) return 0;
  // The position in the table is the selector: byte 0 gives ACPDebugEvent, byte 1 ACPProcessState.
  // Inserting or reordering rows therefore changes which record a saved input exercises, and a
  // single byte can reach no more than 256 rows.
  const Entry& e = kRecords[data[0] % std::size(kRecords)];
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Only the depth is set here; the cap on values keeps its default.
  auto json = velmora::base::ParseOrderedJSON(text, velmora::base::JSONLimits{.max_depth = 64});
  if (!json) return 0;
  e.run(*json, e.name);
  return 0;
}
