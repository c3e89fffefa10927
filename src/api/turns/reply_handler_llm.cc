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
#include "base/strings.h"
#include "observability/context_metrics.h"
#include "providers/llm/providers.h"
#include "runtime/contextplanner/skill_invocation.h"
#include "runtime/llmrunner/debug_request.h"
#include "storage/agent_run_repository.h"
#include "storage/errors.h"

namespace velmora::api {

namespace rp = runnerproto;
using Json = nlohmann::ordered_json;

namespace {

// The span of an assistant save by its reported kind.
const char* assistantSaveSpan(const std::string& kind) {
  if (kind == "final") return "server.assistant.final_save";
  if (kind == "first") return "server.assistant.first_save";
  if (kind == "interrupted") return "server.assistant.interrupted_save";
  return "server.assistant.progressive_save";
}

// Nanoseconds since `start`, for a span.
std::chrono::nanoseconds since(std::chrono::steady_clock::time_point start) {
  return std::chrono::steady_clock::now() - start;
}

int64_t unixMillis(base::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

std::pair<bool, bool> ReplyHandler::llmModelSupportsImageInput(const std::string& provider_name,
                                                               const std::string& model) const {
  std::string provider = base::Trimmed(provider_name);
  std::string m = base::Trimmed(model);
  if (provider.empty()) return {false, false};
  if (o_.adapter_registry) {
    if (auto catalog = o_.adapter_registry->Catalog()) {
      std::string want = m;
      if (want.empty()) {
        if (auto p = catalog->Provider(provider)) want = base::Trimmed(p->def.default_model);
      }
      std::vector<ImageInputFlag> flags;
      for (const auto& cm : catalog->ProviderModels(provider)) {
        flags.push_back({cm.id, cm.supports_image_input});
      }
      if (auto got = modelSupportsImageInput(flags, want); got.second) return got;
    }
  }
  if (const llm::ProviderDef* def = llm::FindProviderDef(provider)) {
    std::string want = m.empty() ? base::Trimmed(def->default_model) : m;
    std::vector<ImageInputFlag> flags;
    for (const auto& km : def->known_models) flags.push_back({km.id, km.supports_image_input});
    if (auto got = modelSupportsImageInput(flags, want); got.second) return got;
  }
  return {false, false};
}

base::Status ReplyHandler::validateLLMImageInputSupport(
    const std::string& provider_name, const std::string& model,
    const std::vector<rp::LLMMessage>& messages) const {
  for (const auto& msg : messages) {
    for (const auto& a : msg.attachments) {
      if (!llmAttachmentIsImage(a.name, a.mime_type, a.data)) continue;
      auto [supports, known] = llmModelSupportsImageInput(provider_name, model);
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

base::Result<LLMToolEnvironment> ReplyHandler::buildLLMToolEnvironment(const base::Context& ctx,
                                                                       const ChatTurn& turn,
                                                                       const Chat& chat) const {
  if (c_.tool_environment) return c_.tool_environment(ctx, turn, chat);
  LLMToolEnvironment env;
  auto s = resolveSession(ctx, chat.id);
  if (!s) return env;  // no workspace: a turn without tools
  LLMExtraTools extra{.velmora_tools = c_.velmora_tools};
  if (c_.attachments) {
    extra.read_attachment = [this, chat_id = chat.id](mcp::ToolRegistry& registry) {
      return registerReadAttachmentTool(registry, chat_id,
                                        {.resolver = c_.attachments,
                                         .messages = messages_,
                                         .allow_host_paths = c_.allow_host_path_attachments});
    };
  }
  VM_ASSIGN_OR_RETURN(llmToolEnvironment full,
                      buildLLMToolEnvironmentForWorktree(s->worktree_path, s->workspace_name,
                                                         s->workspace_project_name, extra));
  env.tools = full.promptToolsFor(full.tools);
  for (const auto& t : full.tools) env.tool_names.push_back(t.name);
  env.workspace_name = full.workspace_name;
  env.workspace_project_name = full.workspace_project_name;
  env.workspace_path = full.workspace_path;
  return env;
}

void ReplyHandler::reconcileACPRunnerTranscriptFromDurableEvents(const ChatTurn* turn,
                                                                 StreamProcessor* processor) const {
  if (turn == nullptr || processor == nullptr || !turns_) return;
  auto events = replayDurableTurnEvents(base::Context::Background(), runtimeTurnState(),
                                        o_.durable_events, turn->id);
  if (!events || events->empty()) return;
  auto [merged, changed] =
      mergeDurableToolResultsIntoAccumulator(processor->Accumulator(), *events);
  if (changed) processor->Accumulator() = std::move(merged);
}

void ReplyHandler::holdRuntimeTurnInterest(const base::Context& ctx, const ChatTurn& turn,
                                           const Chat& chat) const {
  if (!c_.session_watch) return;
  std::string session = base::Trimmed(chat.session_id);
  if (turn.workspace_id.empty() || turn.id.empty() || session.empty()) return;
  if (auto st = c_.session_watch->HoldRuntime(ctx, turn.workspace_id, turn.id, session); !st) {
    logger_.Warn("failed to hold runtime session watch interest",
                 {log::String("workspace_id", turn.workspace_id), log::String("chat_id", chat.id),
                  log::String("turn_id", turn.id), log::String("session_id", session),
                  log::Err(st.error())});
  }
}

void ReplyHandler::markTurnPersistenceComplete(const std::string& turn_id) const {
  if (turn_id.empty()) return;
  base::Context bg = base::Context::Background();
  if (auto st = turnRuntime().AcknowledgePersistence(bg, turn_id);
      !st && !base::Is(st.error(), ErrChatTurnNotFound)) {
    logger_.Warn("failed to mark turn persistence complete",
                 {log::String("turn_id", turn_id), log::Err(st.error())});
  }
  if (c_.session_watch) (void)c_.session_watch->ReleaseRuntime(bg, turn_id);
}

base::Result<std::optional<Message>> ReplyHandler::persistInfoMessage(
    const base::Context& ctx, const std::string& chat_id, const std::string& text,
    base::TimePoint created_at) const {
  std::string content = base::Trimmed(text);
  if (content.empty()) return std::optional<Message>();
  Message m;
  m.id = "msg_" + base::NewULID();
  m.role = "info";
  m.content = content;
  m.created_at = Time(created_at == base::TimePoint{} ? now() : created_at);
  m.parts = base::DumpJSON(Json::array({Json{{"type", "text"}, {"content", content}}}));
  VM_RETURN_IF_ERROR(messages_->AddMessage(ctx, chat_id, m));
  return std::optional<Message>(std::move(m));
}

observability::TurnEntry ReplyHandler::enrichTurnUsageEntry(const base::Context& ctx,
                                                            observability::TurnEntry e) const {
  auto fill = [](std::string& field, const std::string& v) {
    if (field.empty()) field = v;
  };
  fill(e.selected_provider_id, e.provider_name);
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
  std::string env = base::EnvTrimmed("VELMORA_ENV");
  fill(e.environment_kind, env.empty() ? "local" : env);
  if (RequestIdentityPtr id = RequestIdentityFromContext(ctx)) {
    fill(e.account_id, id->account_id);
    fill(e.user_id, id->user_id);
    fill(e.server_installation_id, id->server_installation_id);
    fill(e.auth_mode, id->auth_mode);
  }
  return e;
}

void ReplyHandler::recordTurnUsage(const base::Context& ctx, observability::TurnEntry entry) const {
  if (!o_.usage_tracker) return;
  entry = enrichTurnUsageEntry(ctx, std::move(entry));
  base::Context bg = base::Context::Background();
  auto st = o_.usage_tracker->RecordTurn(bg, entry);
  if (st) return;
  logger_.Warn("failed to persist usage turn with message_id; retrying without message reference",
               {log::String("chat_id", entry.chat_id), log::String("message_id", entry.message_id),
                log::String("provider_type", entry.provider_type),
                log::String("process_id", entry.process_id), log::Err(st.error())});
  if (entry.message_id.empty()) return;
  entry.message_id.clear();
  if (auto again = o_.usage_tracker->RecordTurn(bg, entry); !again) {
    logger_.Error(
        "failed to persist usage turn after retry without message_id",
        {log::String("chat_id", entry.chat_id), log::String("provider_type", entry.provider_type),
         log::String("process_id", entry.process_id), log::Err(again.error())});
  }
}

void ReplyHandler::handleLLMReply(LLMReplyRequest req) {
  std::shared_ptr<ChatTurn> turn = req.turn;
  struct DoneOnExit {
    ChatTurn* t;
    ~DoneOnExit() { t->MarkDone(); }
  } done_on_exit{turn.get()};
  const base::Context& run_ctx = turn->RunContext();
  const base::Context bg = base::Context::Background();
  const Chat& chat = req.chat;

  LatencyTurnRef lref{.turn_id = turn->id, .chat_id = chat.id, .workspace_id = turn->workspace_id};
  providerStreamLatencyTracker latency(logger_, req.latency_correlation_id, "llm",
                                       req.provider_name, &lref, req.model);
  TurnEventWriter writer = newTurnEventWriter(*turn, req.agent_run_id, req.latency_correlation_id);

  auto failTurn = [&](const std::string& message, const std::string& code) {
    (void)writer.WriteErrorDetailed({.message = message, .code = code});
    (void)failRuntimeTurn(bg, turn->id, "");
    markTurnPersistenceComplete(turn->id);
  };

  auto env = buildLLMToolEnvironment(run_ctx, *turn, chat);
  if (!env) return failTurn(env.error().message(), "LLM_TOOL_REGISTRY_ERROR");

  std::optional<contextplanner::DirectLLMSkillPrompt> skill_prompt;
  std::optional<std::string> skill_replacement;
  if (auto inv = contextplanner::ParseSkillInvocation(req.user_message.content)) {
    const std::string& name = inv->name;
    const std::string& rest = inv->rest;
    base::Result<ResolvedSkill> skill =
        c_.skills ? c_.skills(run_ctx, chat.id, name)
                  : base::Result<ResolvedSkill>(
                        base::Fail(base::Error::New("skills are not available on this server")));
    if (!skill) {
      return failTurn(
          fmt::format("Skill ${} could not be loaded: {}", name, skill.error().message()),
          "SKILL_NOT_FOUND");
    }
    skill_replacement =
        rest.empty() ? fmt::format("Apply the ${} skill guidance to this response.", name) : rest;
    skill_prompt = contextplanner::DirectLLMSkillPrompt{
        .name = skill->name, .path = skill->path, .content = skill->content};
  }

  // Earlier messages' images go to the model again, read back through the
  // attachment resolver; without one they show as footer lines only.
  ResolveAttachmentsForLLM stored_images;
  if (c_.attachments) {
    stored_images = [&](const std::string& chat_id, const std::vector<AttachmentMetadata>& meta) {
      return AttachmentProcessor(c_.attachments.get(), c_.allow_host_path_attachments)
          .ProcessMetadataForLLM(run_ctx, chat_id, meta);
    };
  }
  auto history = buildMessageHistory(chat.id, chat.messages, req.prompt, req.model_attachments,
                                     req.user_message, stored_images);
  if (!history) return failTurn(history.error().message(), "ATTACHMENT_CONTEXT_ERROR");
  if (skill_replacement) {
    for (auto it = history->rbegin(); it != history->rend(); ++it) {
      if (it->role == "user") {
        it->content = *skill_replacement;
        break;
      }
    }
  }
  if (auto st = validateLLMImageInputSupport(req.provider_name, req.model, *history); !st) {
    return failTurn(st.error().message(), "LLM_MODEL_INPUT_UNSUPPORTED");
  }

  std::string system_prompt = buildDirectLLMSystemPrompt(
      *prompt_loader_, now(), chat.id, env->workspace_name, env->workspace_project_name,
      env->workspace_path, env->tools, skill_prompt, o_.prompt_links);
  if (!base::Trimmed(system_prompt).empty()) {
    history->insert(history->begin(), rp::LLMMessage{.role = "system", .content = system_prompt});
  }

  // Processor, message id, save and finaliser.
  StreamProcessorOptions popts;
  if (auto s = resolveSession(run_ctx, chat.id)) {
    popts.worktree_path = s->worktree_path;
    popts.project_path = s->project_path;
  }
  if (c_.activity) {
    auto activity = c_.activity;
    ChatTurn* t = turn.get();
    popts.on_tool_activity = [activity, t, &chat](const ToolActivity& a) { activity(a, *t, chat); };
  }
  StreamProcessor processor(writer, std::move(popts));
  const std::string message_id = "msg_" + base::NewULID();
  bool created = false;
  bool completed = false;
  observability::UsageAccumulator usage;
  // Every save and closing step reports under the turn's identity, and the
  // store's own save spans read it from the context, so all of them keep the
  // turn's correlation id.
  const MessagePersistenceLatencyContext latency_ctx{.correlation_id = req.latency_correlation_id,
                                                     .workspace_id = turn->workspace_id,
                                                     .chat_id = chat.id,
                                                     .turn_id = turn->id,
                                                     .message_id = message_id,
                                                     .provider_type = "llm",
                                                     .provider_name = req.provider_name};
  auto report = [&](std::string_view span, std::chrono::steady_clock::time_point start,
                    observability::LatencyAttrs attrs, const base::Error* err) {
    logAssistantPersistenceLatency(bg, span, since(start), std::move(attrs), err, latency_ctx);
  };

  auto save = [&](const std::string& kind, bool interrupted) {
    Message m;
    m.id = message_id;
    m.turn_id = turn->id;
    m.role = "assistant";
    m.content = processor.Accumulator().Content();
    m.provider_type = req.user_message.provider_type;
    m.provider_name = req.user_message.provider_name;
    m.created_at = Time(now());
    m.model = req.model;
    m.parts = processor.Accumulator().MarshalParts();
    m.interrupted = interrupted;
    MessagePersistenceLatencyContext save_ctx = latency_ctx;
    save_ctx.save_kind = !created && kind == "progress" ? "first" : kind;
    const base::Context traced = withMessagePersistenceLatencyContext(bg, save_ctx);
    const bool creating = !created;
    const auto started = std::chrono::steady_clock::now();
    base::Status st = created ? messages_->UpdateMessage(traced, chat.id, m)
                              : messages_->AddMessage(traced, chat.id, m);
    logAssistantPersistenceLatency(
        traced, assistantSaveSpan(save_ctx.save_kind), since(started),
        assistantMessagePersistenceAttrs(creating ? "create" : "update", creating && st, m),
        st ? nullptr : &st.error(), save_ctx);
    // Only a stored insert counts as created: after a failed first insert
    // the next save inserts again, so the message is never lost for the
    // whole turn.
    if (!created && st) created = true;
    if (!st) {
      logger_.Warn("assistant message save failed",
                   {log::String("chat_id", chat.id), log::String("turn_id", turn->id),
                    log::String("message_id", message_id), log::String("save_kind", kind),
                    log::Err(st.error())});
    }
  };
  auto finalise = [&] {
    if (!completed && processor.Accumulator().HasContent()) save("interrupted", true);
    markTurnPersistenceComplete(turn->id);
    if (turn->Status() == kChatTurnRunning) {
      if (run_ctx.Done()) {
        (void)cancelRuntimeTurn(bg, turn->id, "context_cancelled");
      } else {
        (void)failRuntimeTurn(bg, turn->id, "");
      }
    }
  };

  base::TimePoint last_save = now();
  llmrunner::DebugRequest dreq;
  dreq.chat_id = chat.id;
  dreq.session_id = chat.session_id;
  dreq.turn_id = turn->id;
  dreq.provider_name = req.provider_name;
  dreq.model = req.model;
  dreq.workspace_path = env->workspace_path;
  if (!history->empty() && history->front().role == "system") {
    dreq.system_prompt = history->front().content;
  }
  if (skill_prompt)
    dreq.skill = llmrunner::DebugSkillFromValues(skill_prompt->name, skill_prompt->path);
  {
    std::vector<std::string> names;
    std::set<std::string> seen;
    for (const auto& n : env->tool_names) {
      if (seen.insert(n).second) names.push_back(n);
    }
    dreq.tools = std::move(names);
  }
  dreq.messages = llmrunner::DebugMessages(*history);
  writeDirectLLMDebugRequest(run_ctx, o_.store.get(), llm_debug_logger_.get(), logger_,
                             std::move(dreq));

  std::optional<StreamComplete> done = dispatchTurnViaRunner({
      .turn = turn,
      .chat = &chat,
      .provider_family = "llm",
      .provider_name = req.provider_name,
      .model = req.model,
      .user_message = &req.user_message,
      .history = std::move(*history),
      .runner_attachments = req.runner_attachments,
      .processor = &processor,
      .usage = &usage,
      .latency = &latency,
      .last_save = &last_save,
      .save_interval = kProgressiveSaveInterval,
      .save = save,
  });
  if (!done) return finalise();

  observability::FinalUsage fu = usage.Finalize(req.model);
  MessageAccumulator& acc = processor.Accumulator();
  if (acc.Content().empty() && !done->content.empty()) acc.AddContent(done->content);
  std::string content = acc.Content();
  int64_t tool_calls = 0;
  for (const auto& p : acc.BuildParts()) {
    if (p.type == "tool_call") ++tool_calls;
  }
  std::string parts = acc.MarshalParts().value_or("");
  directLLMDebugResponse dres{.chat_id = chat.id,
                              .session_id = chat.session_id,
                              .turn_id = turn->id,
                              .provider_name = req.provider_name,
                              .model = req.model,
                              .content = content,
                              .content_bytes = static_cast<int64_t>(content.size()),
                              .input_tokens = fu.input,
                              .output_tokens = fu.output,
                              .cache_read_tokens = fu.cache_read,
                              .cache_write_tokens = fu.cache_write,
                              .reasoning_tokens = fu.reasoning,
                              .tool_call_count = tool_calls,
                              .parts = parts};
  if (!acc.HasVisibleResponseContent()) {
    dres.outcome = "empty_response";
    writeDirectLLMDebugResponse(run_ctx, o_.store.get(), llm_debug_logger_.get(), logger_, dres);
    (void)writer.WriteErrorDetailed(
        {.message = kEmptyLLMResponseText, .code = "LLM_EMPTY_RESPONSE"});
    (void)failRuntimeTurn(bg, turn->id, kEmptyLLMResponseText);
    return finalise();
  }
  dres.outcome = "completed";
  writeDirectLLMDebugResponse(run_ctx, o_.store.get(), llm_debug_logger_.get(), logger_, dres);
  save("final", false);

  const bool model_known = !req.model.empty();
  auto step = std::chrono::steady_clock::now();
  recordTurnUsage(run_ctx, {.chat_id = chat.id,
                            .session_id = chat.session_id,
                            .message_id = message_id,
                            .token_input = fu.input,
                            .token_output = fu.output,
                            .token_cache_read = fu.cache_read,
                            .token_cache_write = fu.cache_write,
                            .token_reasoning = fu.reasoning,
                            .cost = fu.cost,
                            .context_used = fu.context_used,
                            .context_size = fu.context_size,
                            .provider_type = "llm",
                            .provider_name = req.provider_name,
                            .provider_model = req.model,
                            .workspace_id = turn->workspace_id,
                            .turn_id = turn->id,
                            .tool_call_count = tool_calls});
  report("server.assistant.usage_record", step,
         {{"tool_call_count", tool_calls}, {"model_known", model_known}}, nullptr);
  step = std::chrono::steady_clock::now();
  if (o_.store) {
    recordTurnCompletion(bg, *o_.store,
                         {.chat_id = chat.id,
                          .message_id = message_id,
                          .provider_type = "llm",
                          .provider_name = req.provider_name,
                          .model = req.model},
                         logger_, o_.now);
  }
  report("server.assistant.resume_checkpoint", step, {{"model_known", model_known}}, nullptr);
  Json ctx_state = {{"used", fu.context_used}, {"size", fu.context_size}};
  if (fu.context_size > 0) {
    (void)writer.WriteEvent("usage_update", Json{{"context", ctx_state}, {"cost", fu.cost}});
  }
  if (auto w = observability::WarningForUsage(fu.context_used, fu.context_size)) {
    (void)writer.WriteEvent(
        "chat_event",
        Json{{"event_type", "context_warning"}, {"context", ctx_state}, {"message", w->message}});
  }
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
  if (fu.context_size > 0) mc["context"] = ctx_state;
  if (tool_calls > 0) mc["tool_call_count"] = tool_calls;
  step = std::chrono::steady_clock::now();
  base::Status wrote = writer.WriteEvent("message_complete", mc);
  report("server.assistant.message_complete_event", step,
         {{"content_bytes", static_cast<int64_t>(content.size())}, {"tool_call_count", tool_calls}},
         wrote ? nullptr : &wrote.error());
  completed = true;
  step = std::chrono::steady_clock::now();
  base::Status done_turn = completeRuntimeTurnForMessage(bg, turn->id, chat.id, message_id);
  report("server.assistant.runtime_turn_complete", step,
         {{"last_seq", turn->LastSeq()}, {"message_id", message_id}},
         done_turn ? nullptr : &done_turn.error());
  if (!done_turn) {
    logger_.Warn("failed to complete runtime turn",
                 {log::String("turn_id", turn->id), log::Err(done_turn.error())});
  }
  finalise();
}

base::Result<std::string> resolveScopedAgentRunID(const base::Context& ctx, Store& store,
                                                  const std::string& account_id,
                                                  const std::string& workspace_id,
                                                  const std::string& chat_id,
                                                  const std::string& agent_run_id) {
  std::string id = base::Trimmed(agent_run_id);
  if (id.empty()) return std::string();
  if (id != agent_run_id || base::Trimmed(account_id).empty() ||
      base::Trimmed(workspace_id).empty() || base::Trimmed(chat_id).empty()) {
    return base::Fail(ErrAgentRunIDInvalid);
  }
  AgentRunRepositoryProvider* runs = store.AsAgentRunRepositoryProvider();
  if (runs == nullptr) return base::Fail(ErrAgentRunIDInvalid);
  auto run = runs->AgentRunRepository().GetByScope(ctx, id, account_id, workspace_id, chat_id);
  if (!run) {
    // A run of another chat reads exactly like a missing one.
    if (base::Is(run.error(), storage::ErrNotFound) ||
        base::Is(run.error(), storage::ErrAgentRunInvalid) ||
        base::Is(run.error(), storage::ErrAgentRunOwnershipMismatch)) {
      return base::Fail(ErrAgentRunIDInvalid);
    }
    return base::Fail(run.error());
  }
  const std::string status = run->status;
  if (status == "completed" || status == "failed" || status == "cancelled" ||
      status == "abandoned") {
    return base::Fail(ErrAgentRunIDInvalid);
  }
  return id;
}

void writeInfoMessage(TurnEventWriter* writer, const std::string& chat_id, const Message* message) {
  if (writer == nullptr || message == nullptr) return;
  (void)writer->WriteEvent("info_message",
                           Json{{"id", message->id},
                                {"chat_id", chat_id},
                                {"content", message->content},
                                {"created_at", unixMillis(message->created_at.instant())}});
}

}  // namespace velmora::api
