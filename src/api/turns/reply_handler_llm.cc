// The direct-model turn task of the reply handler and the small services
// every turn path uses (worktree interest, info messages, usage).
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <set>

#include "api/serving/request_identity.h"
#include "api/store/assistant_persistence_latency.h"
#include "api/turns/events/attachment_processor.h"
#include "api/turns/events/message_history.h"
#include "api/turns/events/turn_completion.h"
#include "api/turns/llm/llm_tool_environment.h"
#include "api/turns/llm/read_attachment_tool.h"
#include "api/turns/reply_handler.h"
#include "base/env.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/scope_exit.h"
#include "base/strings.h"
#include "base/time_text.h"
#include "observability/context_metrics.h"
#include "persistence/agent_run_repository.h"
#include "persistence/errors.h"
#include "providers/llm/providers.h"
#include "runtime/contextplanner/skill_invocation.h"
#include "runtime/llmrunner/debug_request.h"

namespace velmora::api {

namespace rp = runnerproto;
using Json = nlohmann::ordered_json;

namespace {

// The span of an assistant save by its reported kind.
const char* assistantSaveSpan(const std::string& kind) {
  // Expects the kind as persistAssistantMessage maps it, where "first" stands for a progress save
  // before the row exists. A kind not listed here, such as "progress", is reported as a
  // progressive save.
  if (kind == "final") return "server.assistant.final_save";
  if (kind == "first") return "server.assistant.first_save";
  if (kind == "interrupted") return "server.assistant.interrupted_save";
  return "server.assistant.progressive_save";
}

// Nanoseconds since `start`, for a span.
std::chrono::nanoseconds sinceStart(std::chrono::steady_clock::time_point start) {
  return std::chrono::steady_clock::now() - start;
}

// The "message_complete" event of a finished direct-model turn.
Json messageCompletePayload(const std::string& message_id, const std::string& content,
                            const observability::FinalUsage& fu, int64_t tool_calls) {
  // "context" is left out when the window size is unknown, and "tool_call_count" when it is zero;
  // the agent turn's payload, in contrast, sends a zero count.
  Json mc = {{"id", message_id},
             {"content", content},
             {"usage", {{"input_tokens", fu.input}, {"output_tokens", fu.output}}},
             {"detailed_usage",
              {{"input_tokens", fu.input},
               {"output_tokens", fu.output},
               {"cache_read_tokens", fu.cache_read},
               {"cache_write_tokens", fu.cache_write},
               {"reasoning_tokens", fu.reasoning},
               {"cost", fu.cost}}}};
  if (fu.context_size > 0) mc["context"] = {{"used", fu.context_used}, {"size", fu.context_size}};
  if (tool_calls > 0) mc["tool_call_count"] = tool_calls;
  return mc;
}

}  // namespace

// Returns {supports, known}. When `known` is false the first value says nothing, and callers must
// not read it as a refusal. The live catalogue is asked first and the built-in provider
// definitions second.
std::pair<bool, bool> ReplyHandler::llmModelSupportsImageInput(const std::string& provider_name,
                                                               const std::string& model) const {
  std::string provider = base::Trimmed(provider_name);
  std::string m = base::Trimmed(model);
  if (provider.empty()) return {false, false};
  if (o_.adapter_registry) {
    if (auto catalog = o_.adapter_registry->Catalog()) {
      // An empty model means the provider's default, so the flag looked up is that of the model
      // that default names.
      std::string want = m;
      if (want.empty()) {
        if (auto p = catalog->Provider(provider)) want = base::Trimmed(p->def.default_model);
      }
      std::vector<ImageInputFlag> flags;
      for (const auto& cm : catalog->ProviderModels(provider)) {
        flags.push_back({cm.id, cm.supports_image_input});
      }
      // Only a definite answer ends the search; a model the catalogue lacks is still looked up in
      // the built-in list below.
      if (auto got = modelSupportsImageInput(flags, want); got.second) return got;
    }
  }
  if (const llm::ProviderDef* def = llm::FindProviderDef(provider)) {
    // The default is worked out anew from the built-in definition, as the catalogue may be absent
    // or may name no default.
    std::string want = m.empty() ? base::Trimmed(def->default_model) : m;
    std::vector<ImageInputFlag> flags;
    for (const auto& km : def->known_models) flags.push_back({km.id, km.supports_image_input});
    if (auto got = modelSupportsImageInput(flags, want); got.second) return got;
  }
  return {false, false};
}

// Fails only when a message carries an image and the model is known not to take images. The model
// is the same for all of them, so the first image found settles the answer, and a history without
// images needs no lookup.
base::Status ReplyHandler::validateLLMImageInputSupport(
    const std::string& provider_name, const std::string& model,
    const std::vector<rp::LLMMessage>& messages) const {
  for (const auto& msg : messages) {
    for (const auto& a : msg.attachments) {
      if (!llmAttachmentIsImage(a.name, a.mime_type, a.data)) continue;
      auto [supports, known] = llmModelSupportsImageInput(provider_name, model);
      // An unknown model is let through, so a custom model missing from both lists can still be
      // used with images.
      if (!known || supports) return base::Ok();
      std::string m = base::Trimmed(model);
      std::string p = base::Trimmed(provider_name);
      return base::Fail(base::Error::New(fmt::format(
          "Model {} on provider {} does not support image input, but this thread contains image "
          "attachments. Use a vision-capable model or continue from a thread without image "
          "attachments.",
          base::Quote(m.empty() ? "selected model" : m),
          base::Quote(p.empty() ? "selected provider" : p))));
    }
  }
  return base::Ok();
}

// Collects the tools and workspace names for a direct-model turn. A configured `tool_environment`
// replaces all of this. A chat without a session is no error and gives an empty environment.
base::Result<LLMToolEnvironment> ReplyHandler::buildLLMToolEnvironment(const base::Context& ctx,
                                                                       const ChatTurn& turn,
                                                                       const Chat& chat) const {
  if (o_.tool_environment) return o_.tool_environment(ctx, turn, chat);
  LLMToolEnvironment env;
  auto s = resolveSession(ctx, chat.id);
  if (!s) return env;  // no workspace: a turn without tools
  LLMExtraTools extra{.velmora_tools = o_.velmora_tools};
  if (o_.attachments) {
    // The callback keeps its own copy of the chat id but uses `this` for the settings, so the
    // handler has to be alive when the tool is registered.
    extra.read_attachment = [this, chat_id = chat.id](mcp::ToolRegistry& registry) {
      return registerReadAttachmentTool(registry, chat_id,
                                        {.resolver = o_.attachments,
                                         .messages = messages_,
                                         .allow_host_paths = o_.allow_host_path_attachments});
    };
  }
  // A failure returns from here, and handleLLMReply ends the turn with the code
  // "LLM_TOOL_REGISTRY_ERROR".
  VM_ASSIGN_OR_RETURN(DirectLLMToolSet full,
                      buildLLMToolEnvironmentForWorktree(s->worktree_path, s->workspace_name,
                                                         s->workspace_project_name, extra));
  env.tools = full.promptToolsFor(full.tools);
  // The plain names are kept beside the prompt form of the tools, for the debug request.
  for (const auto& t : full.tools) env.tool_names.push_back(t.name);
  env.workspace_name = full.workspace_name;
  env.workspace_project_name = full.workspace_project_name;
  env.workspace_path = full.workspace_path;
  return env;
}

// Merges tool results from the replayed durable events into the transcript. It does its best only:
// with a null argument, no turn service, a failed replay or no events, the streamed transcript
// stays as it is.
void ReplyHandler::reconcileACPRunnerTranscriptFromDurableEvents(const ChatTurn* turn,
                                                                 StreamProcessor* processor) const {
  if (turn == nullptr || processor == nullptr || !turns_) return;
  // A background context lets the replay run even when the turn's own context has ended.
  auto events = replayDurableTurnEvents(base::Context::Background(), runtimeTurnState(),
                                        o_.durable_events, turn->id);
  if (!events || events->empty()) return;
  auto [merged, changed] =
      mergeDurableToolResultsIntoAccumulator(processor->Accumulator(), *events);
  // The accumulator is assigned in place, and only when the merge changed something; the processor
  // goes on with the merged one.
  if (changed) processor->Accumulator() = std::move(merged);
}

// Registers the turn's interest in its session's watch. markTurnPersistenceComplete releases it by
// turn id, so each way a turn ends has to pass through there.
void ReplyHandler::holdRuntimeTurnInterest(const base::Context& ctx, const ChatTurn& turn,
                                           const Chat& chat) const {
  if (!o_.session_watch) return;
  std::string session = base::Trimmed(chat.session_id);
  // The hold is named by workspace, turn and session together; if one of them is empty, nothing is
  // held.
  if (turn.workspace_id.empty() || turn.id.empty() || session.empty()) return;
  if (auto st = o_.session_watch->HoldRuntime(ctx, turn.workspace_id, turn.id, session); !st) {
    logger_.Warn("failed to hold runtime session watch interest",
                 {log::String("workspace_id", turn.workspace_id), log::String("chat_id", chat.id),
                  log::String("turn_id", turn.id), log::String("session_id", session),
                  log::Err(st.error())});
  }
}

// Called once the last save of a turn has been made or given up. It acknowledges persistence to
// the runtime and then releases the watch held for the turn.
void ReplyHandler::markTurnPersistenceComplete(const std::string& turn_id) const {
  if (turn_id.empty()) return;
  base::Context bg = base::Context::Background();
  // A turn the runtime no longer knows is an accepted outcome and is not logged.
  if (auto st = turnRuntime().AcknowledgePersistence(bg, turn_id);
      !st && !base::Is(st.error(), ErrChatTurnNotFound)) {
    logger_.Warn("failed to mark turn persistence complete",
                 {log::String("turn_id", turn_id), log::Err(st.error())});
  }
  // Runs after a failed acknowledgement too, so the watch is not held on because of it.
  if (o_.session_watch) (void)o_.session_watch->ReleaseRuntime(bg, turn_id);
}

// Stores a standalone "info" message in the chat. The three results are an error, an empty
// optional when the text is blank and nothing was stored, and the stored message with its new id.
base::Result<std::optional<Message>> ReplyHandler::persistInfoMessage(
    const base::Context& ctx, const std::string& chat_id, const std::string& text,
    base::TimePoint created_at) const {
  std::string content = base::Trimmed(text);
  if (content.empty()) return std::optional<Message>();
  Message m;
  m.id = "msg_" + base::NewULID();
  m.role = "info";
  m.content = content;
  // A default-constructed time means "now", so a caller with no time of its own does not create a
  // row dated at the clock's epoch.
  m.created_at = Time(created_at == base::TimePoint{} ? now() : created_at);
  // The text is stored twice, as plain content and as a single text part: "Done" gives
  // [{"type":"text","content":"Done"}].
  m.parts = base::DumpJSON(Json::array({Json{{"type", "text"}, {"content", content}}}));
  VM_RETURN_IF_ERROR(messages_->AddMessage(ctx, chat_id, m));
  return std::optional<Message>(std::move(m));
}

// Completes a usage entry before it is stored. Only empty fields are filled, so whatever the
// caller set wins. The identity fields come from the request identity carried by `ctx`.
observability::TurnEntry ReplyHandler::enrichTurnUsageEntry(const base::Context& ctx,
                                                            observability::TurnEntry e) const {
  auto fill = [](std::string& field, const std::string& v) {
    if (field.empty()) field = v;
  };
  fill(e.selected_provider_id, e.provider_name);
  // Applies to direct-model entries only. The registry's answer comes first; without one, a
  // provider with a built-in definition counts as "static" and one without as
  // "local_custom_provider".
  if (e.catalog_source.empty() && e.provider_type == "llm" && !e.provider_name.empty()) {
    std::optional<std::string> src;
    if (o_.adapter_registry) src = o_.adapter_registry->ProviderCatalogSource(e.provider_name);
    if (src) {
      e.catalog_source = *src;
    } else if (llm::FindProviderDef(e.provider_name) != nullptr) {
      e.catalog_source = "static";
    } else {
      e.catalog_source = "local_custom_provider";
    }
  }
  fill(e.runtime_kind, "local");
  fill(e.server_kind, "local");
  // An unset or blank variable falls back to "local".
  std::string env = base::EnvTrimmed("VELMORA_ENV");
  fill(e.environment_kind, env.empty() ? "local" : env);
  // Without an identity in the context these fields stay as the caller left them.
  if (RequestIdentityPtr id = RequestIdentityFromContext(ctx)) {
    fill(e.account_id, id->account_id);
    fill(e.user_id, id->user_id);
    fill(e.server_installation_id, id->server_installation_id);
    fill(e.auth_mode, id->auth_mode);
  }
  return e;
}

// Stores the usage of one turn, at most in two attempts. Failures are logged and not returned, so
// a turn never fails over its usage record.
void ReplyHandler::recordTurnUsage(const base::Context& ctx, observability::TurnEntry entry) const {
  if (!o_.usage_tracker) return;
  entry = enrichTurnUsageEntry(ctx, std::move(entry));
  // `ctx` serves for the identity alone; the write uses a background context, so a cancelled
  // turn's usage can still be recorded.
  base::Context bg = base::Context::Background();
  auto st = o_.usage_tracker->RecordTurn(bg, entry);
  if (st) return;
  logger_.Warn("failed to persist usage turn with message_id; retrying without message reference",
               {log::String("chat_id", entry.chat_id), log::String("message_id", entry.message_id),
                log::String("provider_type", entry.provider_type),
                log::String("process_id", entry.process_id), log::Err(st.error())});
  // An entry without a message id would be sent again unchanged, so there is no second attempt.
  if (entry.message_id.empty()) return;
  // The reference to the message is given up to keep the token counts and cost.
  entry.message_id.clear();
  if (auto again = o_.usage_tracker->RecordTurn(bg, entry); !again) {
    logger_.Error(
        "failed to persist usage turn after retry without message_id",
        {log::String("chat_id", entry.chat_id), log::String("provider_type", entry.provider_type),
         log::String("process_id", entry.process_id), log::Err(again.error())});
  }
}

// One direct-model turn on its task: the writer and processor of its
// events, the assistant message it saves, and its usage.
struct ReplyHandler::LLMTurnRun {
  // As in ACPTurnRun, initialisation follows the declarations, so `req` has to stay the first
  // member: the others are built from it and not from the moved-from argument.
  LLMTurnRun(ReplyHandler& h, LLMReplyRequest request)
      : req(std::move(request)),
        turn(req.turn),
        lref{.turn_id = turn->id, .chat_id = req.chat.id, .workspace_id = turn->workspace_id},
        latency(h.logger_, req.latency_correlation_id, "llm", req.provider_name, &lref, req.model),
        writer(h.newTurnEventWriter(*turn, req.agent_run_id, req.latency_correlation_id)) {}

  LLMReplyRequest req;
  std::shared_ptr<ChatTurn> turn;
  LatencyTurnRef lref;
  ProviderStreamLatencyTracker latency;
  TurnEventWriter writer;
  // Set by startLLMTurnProcessing, once the prompt is ready. The failures before that do not touch
  // it.
  std::optional<StreamProcessor> processor;
  // Fixed for the turn, so repeated saves reach the same row.
  const std::string message_id = "msg_" + base::NewULID();
  bool created = false;    // the assistant message was stored once
  bool completed = false;  // "message_complete" went out
  // The accumulator's revision an interrupted save stored (that of a
  // failing end): the closing step writes the same row again only past it.
  std::optional<uint64_t> interrupted_revision;
  observability::UsageAccumulator usage;
  MessagePersistenceLatencyContext latency_ctx;
};

// Runs the turn from start to end: tools, prompt, processor, dispatch, completion. A failure in
// the first two steps is settled wholly by failLLMTurn; after the dispatch, finaliseLLMTurn does
// the settling.
void ReplyHandler::handleLLMReply(LLMReplyRequest req) {
  // Takes its own share of the turn before `req` is moved from. Being declared ahead of `run`, it
  // fires after `run` is destroyed, so the turn is marked done last on each return.
  base::ScopeExit done_on_exit([t = req.turn] { t->MarkDone(); });
  LLMTurnRun run(*this, std::move(req));
  const base::Context& run_ctx = run.turn->RunContext();

  auto env = buildLLMToolEnvironment(run_ctx, *run.turn, run.req.chat);
  if (!env) return failLLMTurn(run, {env.error().message(), "LLM_TOOL_REGISTRY_ERROR"});
  // Comes after the tool environment, because the system prompt lists the tools and workspace
  // names.
  auto prompt = prepareLLMPrompt(run, *env);
  if (!prompt) return failLLMTurn(run, prompt.error());

  startLLMTurnProcessing(run);
  base::TimePoint last_save = now();
  // Has to come before the dispatch, whose arguments move the history out of `prompt`.
  writeLLMDebugRequest(run, *env, *prompt);
  // The save callback drops the result of the save: a progressive save that fails is logged and
  // the stream goes on. `last_save` lives on this frame, which outlasts the call.
  std::optional<StreamComplete> done = dispatchTurnViaRunner({
      .turn = run.turn,
      .chat = &run.req.chat,
      .provider_family = "llm",
      .provider_name = run.req.provider_name,
      .model = run.req.model,
      .user_message = &run.req.user_message,
      .history = std::move(prompt->history),
      .runner_attachments = run.req.runner_attachments,
      .processor = &*run.processor,
      .usage = &run.usage,
      .latency = &run.latency,
      .last_save = &last_save,
      .save_interval = kProgressiveSaveInterval,
      .save = [this, &run](const std::string& kind,
                           bool interrupted) { saveAssistantMessage(run, kind, interrupted); },
  });
  if (done) completeLLMTurn(run, *done);
  // Called with or without a completion. After a good one it finds nothing left to save and marks
  // only the persistence.
  finaliseLLMTurn(run);
}

// Ends a turn that failed before the dispatch. No assistant content exists yet, so no save is made
// and persistence can be marked complete at once.
void ReplyHandler::failLLMTurn(LLMTurnRun& run, const LLMTurnFailure& failure) {
  // The error ends the turn before it goes out, as in the dispatch loop.
  (void)run.writer.WriteFailure({.message = failure.message, .code = failure.code});
  (void)failRuntimeTurn(base::Context::Background(), run.turn->id, "");
  markTurnPersistenceComplete(run.turn->id);
}

// Builds the history sent to the model in this order: skill, earlier messages with their
// attachments, skill replacement, image check, system prompt. The first step that fails ends it
// with a message and code for failLLMTurn.
std::expected<ReplyHandler::LLMPrompt, ReplyHandler::LLMTurnFailure> ReplyHandler::prepareLLMPrompt(
    LLMTurnRun& run, const LLMToolEnvironment& env) const {
  const base::Context& run_ctx = run.turn->RunContext();
  const Chat& chat = run.req.chat;
  const LLMReplyRequest& req = run.req;
  LLMPrompt out;

  // A "$name" prompt loads that skill; the user's words after the name (or
  // a request to apply it) replace the prompt in the history.
  std::optional<std::string> skill_replacement;
  if (auto inv = contextplanner::ParseSkillInvocation(req.user_message.content)) {
    const std::string& name = inv->name;
    // A server without a skill resolver yields an ordinary error here, so both cases share the
    // "SKILL_NOT_FOUND" answer below.
    base::Result<ResolvedSkill> skill =
        o_.skills ? o_.skills(run_ctx, chat.id, name)
                  : base::Result<ResolvedSkill>(
                        base::Fail(base::Error::New("skills are not available on this server")));
    if (!skill) {
      return std::unexpected(LLMTurnFailure{
          fmt::format("Skill ${} could not be loaded: {}", name, skill.error().message()),
          "SKILL_NOT_FOUND"});
    }
    // "$review check the tests" sends "check the tests" to the model; "$review" alone sends "Apply
    // the $review skill guidance to this response."
    skill_replacement = inv->rest.empty()
                            ? fmt::format("Apply the ${} skill guidance to this response.", name)
                            : inv->rest;
    // The skill's content goes into the system prompt, not into the user's message.
    out.skill = contextplanner::DirectLLMSkillPrompt{
        .name = skill->name, .path = skill->path, .content = skill->content};
  }

  // Earlier messages' images go to the model again, read back through the
  // attachment resolver; without one they show as footer lines only.
  ResolveAttachmentsForLLM stored_images;
  if (o_.attachments) {
    // Captures locals by reference, so the resolver is good only within this function, where
    // buildMessageHistory gets it.
    stored_images = [&](const std::string& chat_id, const std::vector<AttachmentMetadata>& meta) {
      return AttachmentProcessor(o_.attachments.get(), o_.allow_host_path_attachments)
          .ProcessMetadataForLLM(run_ctx, chat_id, meta);
    };
  }
  auto history = buildMessageHistory(chat.id, chat.messages, req.prompt, req.model_attachments,
                                     req.user_message, stored_images);
  if (!history) {
    return std::unexpected(LLMTurnFailure{history.error().message(), "ATTACHMENT_CONTEXT_ERROR"});
  }
  out.history = std::move(*history);
  if (skill_replacement) {
    // Searches from the end, so the newest user message is the one replaced: in user, assistant,
    // user it is the third. Only its text changes; its attachments stay.
    for (auto it = out.history.rbegin(); it != out.history.rend(); ++it) {
      if (it->role == "user") {
        it->content = *skill_replacement;
        break;
      }
    }
  }
  // Checks the assembled history rather than the new message alone, so an image from an earlier
  // message counts as well.
  if (auto st = validateLLMImageInputSupport(req.provider_name, req.model, out.history); !st) {
    return std::unexpected(LLMTurnFailure{st.error().message(), "LLM_MODEL_INPUT_UNSUPPORTED"});
  }

  // Built last, when the skill is known and the history has passed its checks.
  std::string system_prompt = buildDirectLLMSystemPrompt(
      *prompt_loader_, now(), chat.id, env.workspace_name, env.workspace_project_name,
      env.workspace_path, env.tools, out.skill, o_.prompt_links);
  if (!base::Trimmed(system_prompt).empty()) {
    // Goes to the front, where writeLLMDebugRequest looks for it. A blank prompt adds no message
    // at all.
    out.history.insert(out.history.begin(),
                       rp::LLMMessage{.role = "system", .content = system_prompt});
  }
  return out;
}

// Creates the stream processor and the identity under which saves are timed. It has to run before
// the dispatch and before the first call of saveAssistantMessage, which dereferences the
// processor.
void ReplyHandler::startLLMTurnProcessing(LLMTurnRun& run) const {
  const Chat& chat = run.req.chat;
  StreamProcessorOptions popts;
  // Without a session the paths stay empty and the processor is created all the same.
  if (auto s = resolveSession(run.turn->RunContext(), chat.id)) {
    popts.worktree_path = s->worktree_path;
    popts.project_path = s->project_path;
  }
  if (o_.activity) {
    // The turn pointer and the chat reference point into `run`, so the callback must not be used
    // once the run is gone.
    popts.on_tool_activity = [activity = o_.activity, t = run.turn.get(),
                              &chat](const ToolActivity& a) { activity(a, *t, chat); };
  }
  run.processor.emplace(run.writer, std::move(popts));
  // Every save and closing step reports under the turn's identity, and the
  // store's own save spans read it from the context, so all of them keep the
  // turn's correlation id.
  run.latency_ctx =
      MessagePersistenceLatencyContext{.correlation_id = run.req.latency_correlation_id,
                                       .workspace_id = run.turn->workspace_id,
                                       .chat_id = chat.id,
                                       .turn_id = run.turn->id,
                                       .message_id = run.message_id,
                                       .provider_type = "llm",
                                       .provider_name = run.req.provider_name};
}

// Describes the request for the debug log: the identity, tools, skill and messages as they are
// about to be sent. It only reads the prompt, which the dispatch needs afterwards.
void ReplyHandler::writeLLMDebugRequest(const LLMTurnRun& run, const LLMToolEnvironment& env,
                                        const LLMPrompt& prompt) const {
  const Chat& chat = run.req.chat;
  llmrunner::DebugRequest dreq;
  dreq.chat_id = chat.id;
  dreq.session_id = chat.session_id;
  dreq.turn_id = run.turn->id;
  dreq.provider_name = run.req.provider_name;
  dreq.model = run.req.model;
  dreq.workspace_path = env.workspace_path;
  // The system prompt is recognised by its place and role; if the first message has another role,
  // the field stays empty.
  if (!prompt.history.empty() && prompt.history.front().role == "system") {
    dreq.system_prompt = prompt.history.front().content;
  }
  if (prompt.skill) {
    dreq.skill = llmrunner::DebugSkillFromValues(prompt.skill->name, prompt.skill->path);
  }
  // Drops repeated names but keeps the order of first appearance: read, grep, read becomes read,
  // grep.
  std::set<std::string> seen;
  for (const auto& n : env.tool_names) {
    if (seen.insert(n).second) dreq.tools.push_back(n);
  }
  dreq.messages = llmrunner::DebugMessages(prompt.history);
  writeDirectLLMDebugRequest(run.turn->RunContext(), o_.store.get(), llm_debug_logger_.get(),
                             logger_, std::move(dreq));
}

// Builds the full row from the accumulator and hands it to persistAssistantMessage. The text is
// not set here, as that function takes it from the accumulator.
bool ReplyHandler::saveAssistantMessage(LLMTurnRun& run, const std::string& kind,
                                        bool interrupted) const {
  const std::string& chat_id = run.req.chat.id;
  MessageAccumulator& acc = run.processor->Accumulator();
  Message m;
  m.id = run.message_id;
  m.turn_id = run.turn->id;
  m.role = "assistant";
  // The provider is copied from the user's message, so question and answer carry the same provider
  // in the chat.
  m.provider_type = run.req.user_message.provider_type;
  m.provider_name = run.req.user_message.provider_name;
  m.created_at = Time(now());
  m.model = run.req.model;
  m.parts = acc.MarshalParts();
  m.interrupted = interrupted;
  const bool stored = persistAssistantMessage(chat_id, run.turn->id, std::move(m), acc, kind,
                                              run.latency_ctx, run.created);
  // Remembered so that finaliseLLMTurn does not write the same content twice: a save at revision
  // 12 is repeated only once the accumulator has moved past 12.
  if (stored && kind == "interrupted") run.interrupted_revision = acc.Revision();
  return stored;
}

// The common save of both turn kinds. It inserts the row until one insert has succeeded and
// updates it from then on, and it retries once with reduced parts when the store refuses the full
// ones. Returns whether the row was stored in the end; failures are logged here, so callers need
// not log them.
bool ReplyHandler::persistAssistantMessage(const std::string& chat_id, const std::string& turn_id,
                                           Message m, MessageAccumulator& acc,
                                           const std::string& kind,
                                           const MessagePersistenceLatencyContext& latency_ctx,
                                           bool& created) const {
  MessagePersistenceLatencyContext save_ctx = latency_ctx;
  // A "progress" save is reported as "first" while no row exists. Other kinds keep their name even
  // when they make the insert: a short answer may have "final" as its only save.
  save_ctx.save_kind = !created && kind == "progress" ? "first" : kind;
  // Based on the background context, so that the answer is still stored after the turn was
  // cancelled.
  const base::Context traced =
      withMessagePersistenceLatencyContext(base::Context::Background(), save_ctx);
  // May run twice. Each run takes the text anew and gives it up again, so `m.content` is empty
  // between the attempts.
  auto save = [&] {
    // Held separately because `created` can change below.
    const bool creating = !created;
    const auto started = std::chrono::steady_clock::now();
    // The store reads the answer's text from the accumulator itself where
    // it is one run, and gives it back: a long answer is not held twice
    // while its row is written.
    std::optional<std::string> lent = acc.LendContent();
    const bool was_lent = lent.has_value();
    // When the accumulator cannot lend its text, a copy is made for this save.
    m.content = was_lent ? std::move(*lent) : acc.Content();
    base::Status st = creating ? messages_->AddMessage(traced, chat_id, m)
                               : messages_->UpdateMessage(traced, chat_id, m);
    logAssistantPersistenceLatency(
        traced, assistantSaveSpan(save_ctx.save_kind), sinceStart(started),
        assistantMessagePersistenceAttrs(creating ? "create" : "update", creating && st, m),
        st ? nullptr : &st.error(), save_ctx);
    // Has to follow the write and the log above, which both read the message; until the text is
    // given back, the accumulator is without it.
    if (was_lent) {
      acc.ReturnContent(std::move(m.content));
    }
    // Swapping with an empty string frees the buffer of a copied text, which clear() would keep.
    std::string().swap(m.content);
    // Only a stored insert counts as created: after a failed first insert
    // the next save inserts again (an update would meet no row), so the
    // turn's answer is never lost.
    if (creating && st) created = true;
    return st;
  };
  // Parts that do not encode, or that the store refuses, are stored with the
  // tool calls it cannot take reduced: the answer is kept either way.
  std::vector<std::string> reduced;
  // Fills `reduced` with the ids of the tool calls it had to cut down. The list doubles as the
  // sign that reduced parts are already in use.
  if (!m.parts) m.parts = acc.MarshalStorableParts(reduced);
  base::Status st = save();
  // A retry makes sense only if the first attempt used full parts.
  if (!st && reduced.empty() && m.parts) {
    std::optional<std::string> parts = acc.MarshalStorableParts(reduced);
    // If nothing could be reduced, the second attempt would send the same row, so the first error
    // stands.
    if (!reduced.empty()) {
      m.parts = std::move(parts);
      st = save();
    }
  }
  // Logged even when the save succeeded, as the stored tool calls then differ from the streamed
  // ones.
  if (!reduced.empty()) {
    logger_.Warn("assistant message parts reduced for storage",
                 {log::String("chat_id", chat_id), log::String("turn_id", turn_id),
                  log::String("message_id", m.id), log::String("save_kind", kind),
                  log::String("tool_call_ids", base::JoinStrings(reduced, ","))});
  }
  if (!st) {
    logger_.Warn(
        "assistant message save failed",
        {log::String("chat_id", chat_id), log::String("turn_id", turn_id),
         log::String("message_id", m.id), log::String("save_kind", kind), log::Err(st.error())});
  }
  return static_cast<bool>(st);
}

// Closes a turn whose stream completed. An answer with no visible content is ended as a failure;
// otherwise it is saved, its usage and checkpoint are recorded, and only then is the client told.
void ReplyHandler::completeLLMTurn(LLMTurnRun& run, const StreamComplete& done) {
  const base::Context& run_ctx = run.turn->RunContext();
  const base::Context bg = base::Context::Background();
  const Chat& chat = run.req.chat;
  const std::string& model = run.req.model;
  auto report = [&](std::string_view span, std::chrono::steady_clock::time_point start,
                    observability::LatencyAttrs attrs, const base::Error* err) {
    logAssistantPersistenceLatency(bg, span, sinceStart(start), std::move(attrs), err,
                                   run.latency_ctx);
  };

  observability::FinalUsage fu = run.usage.Finalize(model);
  MessageAccumulator& acc = run.processor->Accumulator();
  // A model that answered without streaming delivers its text in the completion alone. Text that
  // did stream is not added again.
  if (acc.ContentEmpty() && !done.content.empty()) acc.AddContent(done.content);
  // A copy, taken once the text is complete; the debug response and the "message_complete" event
  // both use it.
  std::string content = acc.Content();
  const int64_t tool_calls = acc.ToolCallParts();
  DirectLLMDebugResponse dres{.chat_id = chat.id,
                              .session_id = chat.session_id,
                              .turn_id = run.turn->id,
                              .provider_name = run.req.provider_name,
                              .model = model,
                              .content = content,
                              .content_bytes = static_cast<int64_t>(content.size()),
                              .input_tokens = fu.input,
                              .output_tokens = fu.output,
                              .cache_read_tokens = fu.cache_read,
                              .cache_write_tokens = fu.cache_write,
                              .reasoning_tokens = fu.reasoning,
                              .tool_call_count = tool_calls,
                              .parts = acc.MarshalParts().value_or("")};
  // The turn ends here with "LLM_EMPTY_RESPONSE", before the final save and the usage record.
  // `completed` stays false, so content that is not visible can still be stored by finaliseLLMTurn
  // as interrupted.
  if (!acc.HasVisibleResponseContent()) {
    dres.outcome = "empty_response";
    writeDirectLLMDebugResponse(run_ctx, o_.store.get(), llm_debug_logger_.get(), logger_, dres);
    // Both errors go out once the chat is free, as the dispatch loop's do.
    (void)run.writer.WriteFailure({.message = kEmptyLLMResponseText, .code = "LLM_EMPTY_RESPONSE"},
                                  kEmptyLLMResponseText);
    (void)failRuntimeTurn(bg, run.turn->id, kEmptyLLMResponseText);
    return;
  }
  dres.outcome = "completed";
  writeDirectLLMDebugResponse(run_ctx, o_.store.get(), llm_debug_logger_.get(), logger_, dres);
  const bool stored = saveAssistantMessage(run, "final", false);

  const bool model_known = !model.empty();
  auto step = std::chrono::steady_clock::now();
  // Comes after the save, because the entry may name the message only if its row exists. With a
  // failed save the id is empty and the tokens are still counted.
  recordTurnUsage(run_ctx, {.chat_id = chat.id,
                            .session_id = chat.session_id,
                            .message_id = stored ? run.message_id : "",
                            .token_input = fu.input,
                            .token_output = fu.output,
                            .token_cache_read = fu.cache_read,
                            .token_cache_write = fu.cache_write,
                            .token_reasoning = fu.reasoning,
                            .cost = fu.cost,
                            .context_used = fu.context_used,
                            .context_size = fu.context_size,
                            .provider_type = "llm",
                            .provider_name = run.req.provider_name,
                            .provider_model = model,
                            .workspace_id = run.turn->workspace_id,
                            .turn_id = run.turn->id,
                            .tool_call_count = tool_calls});
  report("server.assistant.usage_record", step,
         {{"tool_call_count", tool_calls}, {"model_known", model_known}}, nullptr);
  // Without a stored answer there is no checkpoint and no "message_complete". finaliseLLMTurn then
  // makes another attempt at saving the content.
  if (!stored) return failUnsavedAnswer(run.writer, run.turn->id);
  step = std::chrono::steady_clock::now();
  if (o_.store) {
    recordTurnCompletion(
        bg, {.checkpoints = o_.runner_checkpoints, .provider_events = o_.runner_provider_events},
        {.chat_id = chat.id,
         .message_id = run.message_id,
         .provider_type = "llm",
         .provider_name = run.req.provider_name,
         .model = model},
        logger_, o_.now);
  }
  report("server.assistant.resume_checkpoint", step, {{"model_known", model_known}}, nullptr);
  // Sent ahead of "message_complete", so the client has the usage before it takes the turn as
  // over.
  writeLLMUsageEvents(run, fu);
  // "message_complete" ends the turn: a client that sends its next message
  // on it finds the chat free.
  base::Status done_turn =
      completeRuntimeTurnForMessage(bg, run.turn->id, chat.id, run.message_id, [&] {
        // `step` restarts here and at the end of the callback, so writing the event and completing
        // the turn are reported as separate spans.
        step = std::chrono::steady_clock::now();
        base::Status wrote = run.writer.WriteMessageComplete(
            messageCompletePayload(run.message_id, content, fu, tool_calls));
        report("server.assistant.message_complete_event", step,
               {{"content_bytes", static_cast<int64_t>(content.size())},
                {"tool_call_count", tool_calls}},
               wrote ? nullptr : &wrote.error());
        // Marks the answer as done whatever the outcome of the write, which keeps finaliseLLMTurn
        // from turning the stored final row into an interrupted one.
        run.completed = true;
        step = std::chrono::steady_clock::now();
      });
  report("server.assistant.runtime_turn_complete", step,
         {{"last_seq", run.turn->LastSeq()}, {"message_id", run.message_id}},
         done_turn ? nullptr : &done_turn.error());
  // finaliseLLMTurn follows and still ends the turn if its status is running.
  if (!done_turn) {
    logger_.Warn("failed to complete runtime turn",
                 {log::String("turn_id", run.turn->id), log::Err(done_turn.error())});
  }
}

// Sends the context fill and the cost, then a warning if the fill calls for one. Failed writes are
// ignored, as the answer does not depend on them.
void ReplyHandler::writeLLMUsageEvents(LLMTurnRun& run, const observability::FinalUsage& fu) const {
  Json ctx_state = {{"used", fu.context_used}, {"size", fu.context_size}};
  // A size of 0 stands for an unknown window, against which the used tokens could not be shown.
  if (fu.context_size > 0) {
    (void)run.writer.WriteEvent("usage_update", Json{{"context", ctx_state}, {"cost", fu.cost}});
  }
  if (auto w = observability::WarningForUsage(fu.context_used, fu.context_size)) {
    (void)run.writer.WriteEvent(
        "chat_event",
        Json{{"event_type", "context_warning"}, {"context", ctx_state}, {"message", w->message}});
  }
}

// The counterpart of cleanupACPRunnerTurn for direct-model turns. It does not mark the turn done;
// the scope exit in handleLLMReply does that.
void ReplyHandler::finaliseLLMTurn(LLMTurnRun& run) {
  const base::Context bg = base::Context::Background();
  // Saves what was streamed when the turn did not complete, unless the accumulator is empty or an
  // interrupted save already holds this very revision.
  if (!run.completed && run.processor && run.processor->Accumulator().HasContent() &&
      run.interrupted_revision != run.processor->Accumulator().Revision()) {
    saveAssistantMessage(run, "interrupted", true);
  }
  // Follows the save, so that persistence is not acknowledged while a write is still to come.
  markTurnPersistenceComplete(run.turn->id);
  // Settles only a turn that nothing else has ended.
  if (run.turn->Status() == kChatTurnRunning) {
    // A turn that told its completion is not cancelled; failing it ends it
    // completed.
    if (run.turn->RunContext().Done() && !run.turn->CompletionTold()) {
      (void)cancelRuntimeTurn(bg, run.turn->id, "context_cancelled");
    } else {
      (void)failRuntimeTurn(bg, run.turn->id, "");
    }
  }
}

// Checks a run id given with a request against its account, workspace and chat. A blank id is
// valid and means no run, so it gives an empty string; otherwise the id comes back only if the run
// exists in that scope and has not ended.
base::Result<std::string> resolveScopedAgentRunID(
    const base::Context& ctx, persistence::AgentRunRepository* runs, const std::string& account_id,
    const std::string& workspace_id, const std::string& chat_id, const std::string& agent_run_id) {
  std::string id = base::Trimmed(agent_run_id);
  if (id.empty()) return std::string();
  // Stray spaces are refused, not removed: " run1" is invalid although "run1" may exist. The
  // lookup also needs all three parts of the scope.
  if (id != agent_run_id || base::Trimmed(account_id).empty() ||
      base::Trimmed(workspace_id).empty() || base::Trimmed(chat_id).empty()) {
    return base::Fail(ErrAgentRunIDInvalid);
  }
  // A given id that cannot be looked up is refused rather than accepted unchecked.
  if (runs == nullptr) return base::Fail(ErrAgentRunIDInvalid);
  auto run = runs->GetByScope(ctx, id, account_id, workspace_id, chat_id);
  if (!run) {
    // A run of another chat reads exactly like a missing one.
    if (base::Is(run.error(), persistence::ErrNotFound) ||
        base::Is(run.error(), persistence::ErrAgentRunInvalid) ||
        base::Is(run.error(), persistence::ErrAgentRunOwnershipMismatch)) {
      return base::Fail(ErrAgentRunIDInvalid);
    }
    // Other errors, such as a failing store, are passed on as they are, so the caller can tell
    // them from an invalid id.
    return base::Fail(run.error());
  }
  // A run in one of these end states cannot take another turn.
  const std::string status = run->status;
  if (status == "completed" || status == "failed" || status == "cancelled" ||
      status == "abandoned") {
    return base::Fail(ErrAgentRunIDInvalid);
  }
  return id;
}

// Announces an info message to the client under the id of its stored row, with the time in Unix
// milliseconds. A null writer or message makes it do nothing.
void writeInfoMessage(TurnEventWriter* writer, const std::string& chat_id, const Message* message) {
  if (writer == nullptr || message == nullptr) return;
  (void)writer->WriteEvent("info_message",
                           Json{{"id", message->id},
                                {"chat_id", chat_id},
                                {"content", message->content},
                                {"created_at", base::UnixMilli(message->created_at.instant())}});
}

}  // namespace velmora::api
