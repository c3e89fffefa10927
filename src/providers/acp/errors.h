// Failure classification of agent sessions: every failure that can reach a
// user (a failed handshake, a refused session, a failed prompt, an agent
// that disconnects or exits) becomes one ClassifiedError, carried inside the
// base::Error that travels up, so any caller finds it again.
//
//   ClassifiedError ce = ClassifyError(err, kStageInitialize, auth_methods, "");
//   base::Error e = base::Wrap(ClassifiedErrorToError(ce), "initialize call");
//   ...
//   if (auto found = AsClassifiedError(e)) show(MessageForUser(&*found));
//
// An agent's JSON-RPC error object (jsonrpc::RPCError inside the error)
// decides the name, code and recovery; its `data` may add a message, an
// error kind and authentication methods. Without one, the text decides.
//
// Thread-safety: pure functions; a ClassifiedError is a value.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "providers/acp/events.h"

namespace velmora::acp {

using ErrorStage = std::string;
inline constexpr std::string_view kStageInitialize = "initialize";
inline constexpr std::string_view kStageSessionNew = "session_new";
inline constexpr std::string_view kStageSessionPrompt = "session_prompt";
inline constexpr std::string_view kStageProcessIO = "process_io";

inline constexpr std::string_view kRecoveryNone = "none";
inline constexpr std::string_view kRecoveryAuthenticate = "authenticate";
inline constexpr std::string_view kRecoverySelectModel = "select_model";
// Connect the chat's agent again (acp/ensure): what clears a failure the chat
// keeps after its agent went away.
inline constexpr std::string_view kRecoveryReconnect = "reconnect";

// Classifies `err` at `stage`. An error that already carries a
// ClassifiedError gives a copy of it with an empty stage filled in, the
// given auth methods merged after its own and a non-blank `user_message`
// put in place; the carried one is not changed.
ClassifiedError ClassifyError(const base::Error& err, std::string_view stage,
                              const std::vector<AuthMethod>& auth_methods,
                              std::string_view user_message);
// The nullable form: no error gives no classification.
std::optional<ClassifiedError> ClassifyError(const std::optional<base::Error>& err,
                                             std::string_view stage,
                                             const std::vector<AuthMethod>& auth_methods,
                                             std::string_view user_message);

// The classified error's text: its cause's text, else its normalized
// message; empty for none.
std::string ClassifiedErrorText(const ClassifiedError* ce);
// What to show a user: the user message when not blank; else the cause's
// text when the normalized message is blank; else the normalized message,
// followed by ": " and the details of the error's data when the message is
// only JSON-RPC's generic text for its code ("Internal error"): a data
// string, or the "details" text of a data object. Empty for none.
std::string MessageForUser(const ClassifiedError* ce);

// A base::Error whose text is ClassifiedErrorText(ce) and whose chain holds
// the classification (found by AsClassifiedError under any number of wraps)
// and the cause (so Is() and jsonrpc::AsRPCError still see it).
base::Error ClassifiedErrorToError(const ClassifiedError& ce);
// The classification nearest the top of `err`'s chain, with its cause.
std::optional<ClassifiedError> AsClassifiedError(const base::Error& err);

// The lists walked in order, each entry normalized (a blank type becomes
// "agent") and kept the first time it is met.
std::vector<AuthMethod> MergeAuthMethods(
    std::initializer_list<const std::vector<AuthMethod>*> lists);

// True when the text, in lower case, names an unsupported model.
bool IsUnsupportedModelText(std::string_view text);

// Whether the failure is a reply of the agent too long to read, which ended
// its process: the agent itself is sound, so a new process serves the next
// message, and the failure is not kept for the chat.
bool IsOverlongReplyFailure(const ClassifiedError& ce);

// The failure as the chat keeps it until the agent is connected again: an
// agent that went away (stage "process_io") with no action of its own to
// offer names the reconnect, which the user can take. Everything else keeps
// its classification's recovery, the one its error event showed: a start
// the agent refused fails the same way when connected again.
ClassifiedError KeptFailure(ClassifiedError ce);

// A failure of a prompt on a process that was ready (stage
// "session_prompt"), or a reply of the agent too long to read: the agent is
// fine and a new process would get as far, so the failure ends that turn
// only and the chat is not kept failed.
bool EndsOnlyItsTurn(const ClassifiedError& ce);

// Whether a failed start would fail the same way when tried again: the
// agent refused it with an error of its own (an initialize or session/new
// refusal, authentication required). An agent that went away or ran out of
// time may well start the next time.
bool RefusedByAgent(const ClassifiedError& ce);

}  // namespace velmora::acp
