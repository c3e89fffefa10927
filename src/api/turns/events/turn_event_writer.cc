// The turn event writer.
#include "api/turns/events/turn_event_writer.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "api/turns/events/api_tables.h"
#include "api/turns/events/latency_recorder.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/wake_fanout.h"

namespace velmora::api {
namespace {

using nlohmann::ordered_json;
using SteadyClock = LatencyRecorder::Clock;

std::optional<base::Error> ErrOf(const base::Status& s) {
  if (s) return std::nullopt;
  return s.error();
}

}  // namespace

bool IsDurableTurnEventType(std::string_view type) {
  static constexpr std::string_view kDurable[] = {"error",
                                                  "steering",
                                                  "cancelled",
                                                  "message_complete",
                                                  "permission_request",
                                                  "permission_resolved",
                                                  "agent_run.status_changed"};
  return std::find(std::begin(kDurable), std::end(kDurable), type) != std::end(kDurable);
}

std::string CompactDurablePayload(std::string_view type, const std::string& payload) {
  if (type != "message_complete") return payload;
  // nlohmann::json keeps object members in key order, which is the stored
  // order; numbers are kept as parsed (integers stay integers).
  auto v = base::ParseJSON(payload);
  if (!v || !v->is_object()) return payload;
  v->erase("content");
  return base::DumpJSON(*v);
}

std::unique_lock<std::mutex> WorkspaceWriteLocks::Lock(const std::string& workspace_id) {
  std::mutex* m = nullptr;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto& slot = locks_[workspace_id];
    if (!slot) slot = std::make_unique<std::mutex>();
    m = slot.get();
  }
  return std::unique_lock<std::mutex>(*m);
}

std::shared_ptr<WorkspaceWriteLocks> DefaultWorkspaceWriteLocks() {
  static const auto locks = std::make_shared<WorkspaceWriteLocks>();
  return locks;
}

std::string MarshalErrorEventData(const ErrorEventData& d) {
  ordered_json j = {{"message", d.message}, {"code", d.code}};
  if (d.acp_error) {
    const auto& n = *d.acp_error;
    ordered_json a = ordered_json::object();
    if (!n.name.empty()) a["name"] = n.name;
    if (n.code != 0) a["code"] = n.code;
    if (!n.message.empty()) a["message"] = n.message;
    if (!n.data.empty()) a["data"] = n.data;
    if (!n.stage.empty()) a["stage"] = n.stage;
    if (!n.issue_kind.empty()) a["issue_kind"] = n.issue_kind;
    if (!n.display_summary.empty()) a["display_summary"] = n.display_summary;
    j["acp_error"] = std::move(a);
  }
  if (d.recovery) {
    j["recovery"] = {{"kind", d.recovery->kind}, {"user_actionable", d.recovery->user_actionable}};
  }
  if (!d.auth_methods.empty()) {
    ordered_json list = ordered_json::array();
    for (const auto& m : d.auth_methods) {
      ordered_json a = ordered_json::object();
      if (!m.id.empty()) a["id"] = m.id;
      if (!m.type.empty()) a["type"] = m.type;
      if (!m.args.empty()) a["args"] = m.args;
      if (!m.env.empty()) a["env"] = m.env;
      if (!m.name.empty()) a["name"] = m.name;
      if (!m.url.empty()) a["url"] = m.url;
      if (!m.description.empty()) a["description"] = m.description;
      list.push_back(std::move(a));
    }
    j["auth_methods"] = std::move(list);
  }
  if (!d.provider_name.empty()) j["provider_name"] = d.provider_name;
  return base::DumpJSON(j);
}

TurnEventWriter::TurnEventWriter(TurnEventWriterOptions options) : o_(std::move(options)) {
  if (!o_.now) o_.now = [] { return std::chrono::system_clock::now(); };
  if (!o_.workspace_locks) o_.workspace_locks = DefaultWorkspaceWriteLocks();
  if (!o_.new_event_id) o_.new_event_id = [] { return "runtime_event_" + base::NewUUIDv4(); };
}

base::Status TurnEventWriter::WriteEvent(const std::string& type, const ordered_json& payload) {
  const auto start = SteadyClock::now();
  std::string encoded = payload.is_null() ? std::string() : base::DumpJSON(payload);
  if (o_.store && IsDurableTurnEventType(type)) {
    return durableAppend(type, std::move(encoded), {.marshal = SteadyClock::now() - start});
  }
  return publishLive(type, std::move(encoded), true);
}

base::Status TurnEventWriter::WriteEventRaw(const std::string& type, const std::string& payload) {
  if (o_.store && IsDurableTurnEventType(type)) return durableAppend(type, payload, {});
  return publishLive(type, payload);
}

base::Status TurnEventWriter::publishLive(const std::string& type, std::string payload,
                                          bool encoded) {
  if (!o_.turns) return base::Fail(ErrChatTurnNotFound);
  auto r = encoded ? o_.turns->PublishEventEncoded(o_.turn_id, type, std::move(payload))
                   : o_.turns->PublishEventRaw(o_.turn_id, type, std::move(payload));
  if (!r) return base::Fail(r.error());
  return {};
}

namespace {
// {"content":<text>}, as DumpJSON writes it, without building a document:
// this is the payload of every token.
std::string ContentPayload(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 16);
  out += R"({"content":)";
  base::AppendJSONString(out, text);
  out += '}';
  return out;
}
}  // namespace

base::Status TurnEventWriter::WriteToken(const std::string& text) {
  // Neither type is durable: the payload goes live as it is.
  return publishLive("token", ContentPayload(text), true);
}

base::Status TurnEventWriter::WriteThinking(const std::string& text) {
  return publishLive("thinking", ContentPayload(text), true);
}

base::Status TurnEventWriter::WriteToolCallFull(const ToolCallEventData& d) {
  VM_ASSIGN_OR_RETURN(std::string json, MarshalToolCallEventData(d));
  return WriteEventRaw("tool_call", json);
}

base::Status TurnEventWriter::WriteToolUpdateFull(const ToolUpdateEventData& d) {
  VM_ASSIGN_OR_RETURN(std::string json, MarshalToolUpdateEventData(d));
  return WriteEventRaw("tool_update", json);
}

namespace {
std::string ToolResultJSON(const std::string& id, const std::string& result,
                           const std::string& error) {
  // Written directly: a tool's output can be large, and a document would copy
  // it once more before encoding it.
  std::string out;
  out.reserve(id.size() + result.size() + error.size() + 48);
  out += R"({"tool_call_id":)";
  base::AppendJSONString(out, id);
  if (!result.empty()) {
    out += R"(,"result":)";
    base::AppendJSONString(out, result);
  }
  if (!error.empty()) {
    out += R"(,"error":)";
    base::AppendJSONString(out, error);
  }
  out += '}';
  return out;
}
}  // namespace

base::Status TurnEventWriter::WriteToolResult(const std::string& id, const std::string& result,
                                              const std::string& error) {
  return publishLive("tool_result", ToolResultJSON(id, result, error), true);
}

base::Status TurnEventWriter::WriteDurableToolResult(const std::string& id,
                                                     const std::string& result,
                                                     const std::string& error) {
  if (!o_.store) return WriteToolResult(id, result, error);
  return durableAppend("tool_result", ToolResultJSON(id, result, error), {});
}

base::Status TurnEventWriter::WriteErrorDetailed(const ErrorEventData& d) {
  return WriteEventRaw("error", MarshalErrorEventData(d));
}

base::Status TurnEventWriter::WriteCancelled(const std::string& reason) {
  const auto start = SteadyClock::now();
  std::string payload = base::DumpJSON(ordered_json{{"reason", reason}});
  if (!o_.store) return publishLive("cancelled", payload, true);
  return durableAppend("cancelled", payload,
                       {.status_after = "cancelled", .marshal = SteadyClock::now() - start});
}

base::Status TurnEventWriter::WriteMessageComplete(ordered_json payload) {
  const auto start = SteadyClock::now();
  // base::DumpJSON's bytes, written member by member into one buffer sized
  // for the answer up front, so that the encoding is not grown (and held
  // twice) on the way.
  auto content = payload.is_object() ? payload.find("content") : payload.end();
  if (content == payload.end() || !content->is_string()) {
    return writeEnding("message_complete", base::DumpJSON(payload), SteadyClock::now() - start,
                       true);
  }
  std::string encoded;
  encoded.reserve(content->get_ref<const std::string&>().size() * 9 / 8 + 1024);
  encoded = "{";
  for (auto it = payload.begin(); it != payload.end(); ++it) {
    if (encoded.size() > 1) encoded += ',';
    base::AppendJSONString(encoded, it.key());
    encoded += ':';
    if (it == content) {
      base::AppendJSONString(encoded, it->get_ref<const std::string&>());
    } else {
      encoded += base::DumpJSON(*it);
    }
  }
  encoded += '}';
  // What is stored is the payload without its content, in key order, as
  // CompactDurablePayload makes it from the text; the content goes first.
  payload.erase(content);
  std::string stored = base::DumpJSON(nlohmann::json(payload));
  payload = nullptr;
  return writeEnding("message_complete", std::move(encoded), SteadyClock::now() - start, true, {},
                     std::move(stored));
}

base::Status TurnEventWriter::WriteFailure(const ErrorEventData& d, const std::string& turn_error) {
  const auto start = SteadyClock::now();
  return writeEnding("error", MarshalErrorEventData(d), SteadyClock::now() - start, false,
                     turn_error);
}

base::Status TurnEventWriter::writeEnding(const std::string& type, std::string encoded,
                                          std::chrono::steady_clock::duration marshal,
                                          bool completes, const std::string& turn_error,
                                          std::optional<std::string> stored_payload) {
  if (o_.store) {
    return durableAppend(type, std::move(encoded),
                         {.status_after = completes ? "completed" : "failed",
                          .completes_turn = completes,
                          .fails_turn = !completes,
                          .turn_error = turn_error,
                          .marshal = marshal,
                          .stored_payload = std::move(stored_payload)});
  }
  if (!o_.turns) return base::Fail(ErrChatTurnNotFound);
  base::Status published;
  auto publish = [&] {
    published = publishLive(type, std::move(encoded), true);
    if (published && !turn_error.empty()) {
      published = publishLive("error", TurnErrorPayload(turn_error), true);
    }
  };
  (void)(completes ? o_.turns->CompleteTurn(o_.turn_id, publish)
                   : o_.turns->FailTurn(o_.turn_id, publish));
  return published;
}

base::Status TurnEventWriter::WritePermissionRequest(const PermissionRequestEventData& d) {
  VM_ASSIGN_OR_RETURN(std::string json, MarshalPermissionRequestEventData(d));
  if (!o_.store) return publishLive("permission_request", json);
  return durableAppend("permission_request", json, {.permission = d});
}

base::Status TurnEventWriter::WritePermissionResolved(const std::string& permission_id) {
  return WriteEvent("permission_resolved", ordered_json{{"permission_id", permission_id}});
}

base::Status TurnEventWriter::WriteTitleUpdate(const std::string& title) {
  return WriteEvent("title_update", ordered_json{{"title", title}});
}

base::Status TurnEventWriter::WriteDebug(const DebugEventData& d) {
  return WriteEvent("acp_debug", ordered_json{{"id", d.id},
                                              {"timestamp", d.timestamp},
                                              {"direction", d.direction},
                                              {"process_id", d.process_id},
                                              {"data", d.data}});
}

base::Status TurnEventWriter::WritePlan(const std::vector<PlanEntryData>& entries) {
  ordered_json list = ordered_json::array();
  for (const auto& e : entries) {
    list.push_back({{"content", e.content}, {"priority", e.priority}, {"status", e.status}});
  }
  return WriteEvent("plan", ordered_json{{"entries", std::move(list)}});
}

base::Status TurnEventWriter::WriteModeChange(const std::string& mode_id) {
  return WriteEvent("mode_change", ordered_json{{"mode_id", mode_id}});
}

base::Status TurnEventWriter::WriteUsageUpdate(const UsageUpdateEventData& d) {
  ordered_json j = ordered_json::object();
  if (d.context) j["context"] = {{"used", d.context->first}, {"size", d.context->second}};
  if (d.cost && *d.cost != 0) j["cost"] = *d.cost;  // omitted when zero
  return WriteEvent("usage_update", j);
}

base::Status TurnEventWriter::durableAppend(const std::string& type, std::string payload,
                                            const DurableExtras& extras) {
  std::string correlation = base::Trimmed(o_.latency_correlation_id);
  if (correlation.empty()) correlation = o_.turn_id;
  LatencyRecorder spans(correlation, o_.latency_logger, o_.latency_threshold,
                        std::chrono::milliseconds(100));
  const auto total_start = SteadyClock::now();
  const base::Context bg = base::Context::Background();
  // An ending that cannot be stored still ends the turn (endUnsaved).
  const bool ending =
      extras.completes_turn || extras.fails_turn || extras.status_after == "cancelled";

  // A turn's scope (account, workspace, chats, provider) never changes once
  // stored, so the writers of one turn look it up once; only the last
  // sequence number of a turn that is not in memory is read again below.
  auto lookup_start = SteadyClock::now();
  std::optional<persistence::RuntimeTurn> cached;
  {
    std::lock_guard g(scope_->mu);
    cached = scope_->turn;
  }
  persistence::RuntimeTurn turn;
  if (cached) {
    turn = std::move(*cached);
  } else {
    auto stored_turn = o_.store->GetRuntimeTurn(bg, o_.turn_id);
    if (!stored_turn) {
      spans.Record("server.runtime_event.turn_lookup", lookup_start, stored_turn.error());
      if (ending) endUnsaved();
      return base::Fail(stored_turn.error());
    }
    turn = std::move(*stored_turn);
    std::lock_guard g(scope_->mu);
    scope_->turn = turn;
  }
  const bool from_cache = cached.has_value();
  const auto lookup_d = SteadyClock::now() - lookup_start;
  // The load of the running turns explains a slow step; only a writer that
  // knows the turns can tell it.
  auto appendActiveTurnAttrs = [&](LatencyRecorder::Attrs& a) {
    if (!o_.turns) return;
    for (auto& kv :
         activeTurnLatencyAttrs(o_.turns.get(), turn.workspace_id, turn.chat_id, turn.id)) {
      a.emplace_back(kv.first, std::move(kv.second));
    }
  };
  spans.SetBase([&] {
    LatencyRecorder::Attrs a{{"workspace_id", turn.workspace_id},
                             {"chat_id", turn.chat_id},
                             {"turn_id", turn.id},
                             {"event_type", type},
                             {"provider_type", turn.provider_type},
                             {"provider_name", turn.provider_name},
                             {"run_id_present", !o_.run_id.empty()}};
    appendActiveTurnAttrs(a);
    return a;
  });
  spans.Record("server.runtime_event.turn_lookup", lookup_start, std::nullopt);
  // The payload was encoded by the caller just before; its time is the step.
  spans.RecordDuration("server.runtime_event.payload_marshal", extras.marshal, std::nullopt, [&] {
    return LatencyRecorder::Attrs{{"payload_bytes", static_cast<int64_t>(payload.size())}};
  });

  const size_t payload_bytes = payload.size();
  const std::string stored_payload =
      extras.stored_payload ? *extras.stored_payload : CompactDurablePayload(type, payload);
  const base::TimePoint now = o_.now();
  const std::string now_text = base::FormatTimeText(now);

  persistence::DurableTurnAppend append;
  // A completion's time keeps its fraction, as the turn's own completion
  // writes it: the turn's duration may be read back from it.
  append.timestamp =
      extras.completes_turn || extras.fails_turn ? base::FormatTimeTextNano(now) : now_text;
  append.status_after = extras.status_after;
  append.event = runtimeevents::AppendDurableEvent{
      .event_id = o_.new_event_id(),
      .account_id = turn.account_id,
      .workspace_id = turn.workspace_id,
      .root_chat_id = turn.root_chat_id,
      .chat_id = turn.chat_id,
      .turn_id = turn.id,
      .run_id = o_.run_id,
      .event_type = type,
      .event_version = 1,
      .payload = stored_payload,
      .privacy_class = "local_only",
      .created_at = now_text,
  };

  // Appending and projecting under the workspace's lock puts the workspace's
  // durable events on the hub in the order storage numbered them.
  std::unique_lock<std::mutex> ws_lock = o_.workspace_locks->Lock(turn.workspace_id);

  // The turn's number is taken under the turn's lock before the append, so a
  // live event from another task cannot take it meanwhile.
  std::optional<ChatTurnSequenceReservation> reservation;
  int64_t in_memory_last = 0;
  // A failing "error" keeps its turn from here on: a cancel that comes
  // while it is stored finds the turn ending, not a running turn whose
  // stored move it would race.
  if (extras.fails_turn && o_.turns) {
    if (auto told = o_.turns->TellFailure(o_.turn_id);
        !told && base::Is(told.error(), ErrChatTurnEnded)) {
      return base::Fail(told.error());
    }
  }
  if (o_.turns) {
    if (auto t = o_.turns->GetTurn(o_.turn_id)) in_memory_last = t->LastSeq();
    auto r = o_.turns->ReserveEventSequence(o_.turn_id, type);
    // Nothing is stored after the event that ended the turn.
    if (!r && base::Is(r.error(), ErrChatTurnEnded)) return base::Fail(r.error());
    if (r) reservation = *r;
  }
  if (!reservation && from_cache) {
    auto fresh = o_.store->GetRuntimeTurn(bg, o_.turn_id);
    if (!fresh) {
      ws_lock.unlock();
      if (ending) endUnsaved();
      return base::Fail(fresh.error());
    }
    turn.last_seq = fresh->last_seq;
  }
  int64_t proposed = std::max<int64_t>(turn.last_seq, 0) + 1;
  if (reservation) proposed = std::max(proposed, reservation->seq);
  append.event.turn_seq = proposed;

  if (extras.permission) {
    const auto& d = *extras.permission;
    ordered_json options = ordered_json::array();
    for (const auto& op : d.options.value_or(std::vector<PermissionOptionData>{})) {
      ordered_json one = {{"id", op.id}, {"label", op.label}};
      if (!op.kind.empty()) one["kind"] = op.kind;
      options.push_back(std::move(one));
    }
    persistence::RuntimePendingPermission row{
        .id = d.permission_id,
        .account_id = turn.account_id,
        .workspace_id = turn.workspace_id,
        .root_chat_id = turn.root_chat_id,
        .chat_id = turn.chat_id,
        .turn_id = turn.id,
        .provider_session_id = d.session_id,
        .status = "pending",
        .tool_title = d.tool_title,
        .tool_kind = d.tool_kind,
        .tool_input = d.tool_input_set ? (d.tool_input.empty() ? "null" : d.tool_input) : "",
        .options = base::DumpJSON(options),
        .created_at = now_text,
        .expires_at = base::FormatTimeText(now + std::chrono::minutes(5)),
        .updated_at = now_text,
    };
    if (!d.tool_call_id.empty()) row.tool_call_id = d.tool_call_id;
    append.pending = std::move(row);
    append.status_before = std::string(persistence::kRuntimeTurnWaitingForPermission);
    append.before_last_seq = std::max(turn.last_seq, in_memory_last);
  }

  LatencyRateWindow& rate = runtimeEventAppendRate();
  auto append_start = SteadyClock::now();
  rate.Record(append_start);
  auto stored = o_.store->AppendTurnEvent(bg, append);
  const auto append_d = SteadyClock::now() - append_start;
  auto append_attrs = [&] {
    LatencyRecorder::Attrs a{{"payload_bytes", static_cast<int64_t>(stored_payload.size())},
                             {"live_payload_bytes", static_cast<int64_t>(payload_bytes)},
                             {"outbox_payload_bytes", int64_t{0}},
                             {"runtime_event_appends_per_second", rate.Rate(SteadyClock::now())}};
    if (stored) {
      a.emplace_back("workspace_seq", stored->workspace_seq);
      a.emplace_back("turn_seq", stored->turn_seq);
    }
    return a;
  };
  if (!stored) {
    if (reservation) (void)o_.turns->ReleaseEventSequence(*reservation);
    spans.Record("server.runtime_event.append", append_start, stored.error(), append_attrs);
    ws_lock.unlock();
    if (ending) endUnsaved();
    return base::Fail(stored.error());
  }
  spans.Record("server.runtime_event.append", append_start, std::nullopt, append_attrs);
  // The turn's move commits in the append's own transaction (so an event is
  // never stored without it): its step is the append's.
  const auto transition_d = extras.status_after.empty() ? SteadyClock::duration::zero() : append_d;
  if (!extras.status_after.empty()) {
    spans.RecordDuration("server.runtime_event.runtime_turn_transition", transition_d, std::nullopt,
                         [&] {
                           return LatencyRecorder::Attrs{{"workspace_seq", stored->workspace_seq},
                                                         {"turn_seq", stored->turn_seq},
                                                         {"next_status", extras.status_after}};
                         });
  }

  // Storage may have numbered the event above the reservation (events of
  // the turn stored before this process knew it); the number then goes
  // unused and the event is published under its stored number.
  const ChatTurnSequenceReservation* use_reservation = nullptr;
  if (reservation) {
    if (reservation->seq == stored->turn_seq) {
      use_reservation = &*reservation;
    } else {
      (void)o_.turns->ReleaseEventSequence(*reservation);
    }
  }

  // Listeners see the full payload ("message_complete" with its content).
  runtimeevents::DurableEvent full = *stored;
  full.payload = std::move(payload);
  // The readers' wakes go to a helper once the event is out: the writer,
  // which every durable event of the workspace waits for, is spared a wake
  // per sleeping reader. The event is in each reader's queue before the
  // lock is released; only the wake comes from elsewhere.
  base::WakeHandOff handoff;
  auto project_start = SteadyClock::now();
  base::Status projected;
  auto project = [&] {
    if (o_.projector) {
      RuntimeEventProjector p = *o_.projector;
      if (p.latency_correlation_id.empty()) p.latency_correlation_id = o_.latency_correlation_id;
      if (!p.latency_logger) p.latency_logger = o_.latency_logger;
      if (p.latency_threshold.count() == 0 && o_.latency_threshold.count() > 0) {
        p.latency_threshold = o_.latency_threshold;
      }
      projected = p.ProjectReserved(std::move(full), use_reservation);
    } else if (o_.turns) {
      auto r = use_reservation
                   ? o_.turns->PublishReservedEvent(*use_reservation, type, std::move(full.payload))
                   : o_.turns->PublishCommittedEvent(o_.turn_id, full.turn_seq, type,
                                                     std::move(full.payload));
      if (!r) projected = base::Fail(r.error());
    }
    // The turn's own error goes last, still before the stream closes.
    if (!extras.turn_error.empty()) {
      base::Status told = publishLive("error", TurnErrorPayload(extras.turn_error), true);
      if (projected && !told) projected = told;
    }
  };
  // Ended once the workspace's lock is released: what the end of the turn's
  // run sets off may write for the workspace itself.
  base::Context::CancelFunc end_run;
  if (extras.completes_turn && o_.turns) {
    // The stored turn moved with the append; the turn ends in memory before
    // anyone is told, so the chat is free by the time a reader learns the
    // turn has ended.
    (void)o_.turns->CompleteTurn(o_.turn_id, project, &end_run);
  } else if (extras.fails_turn && o_.turns) {
    (void)o_.turns->FailTurn(o_.turn_id, project, &end_run);
  } else {
    project();
  }
  const auto project_d = SteadyClock::now() - project_start;
  ws_lock.unlock();
  handoff.Release();
  if (end_run) end_run();

  LatencyRecorder project_spans(correlation, o_.latency_logger, o_.latency_threshold,
                                std::chrono::milliseconds(75));
  project_spans.SetBase([&] {
    LatencyRecorder::Attrs a;
    appendActiveTurnAttrs(a);
    return a;
  });
  project_spans.Record("server.runtime_event.project", project_start, ErrOf(projected), [&] {
    return LatencyRecorder::Attrs{{"payload_bytes", static_cast<int64_t>(payload_bytes)},
                                  {"workspace_seq", stored->workspace_seq},
                                  {"turn_seq", stored->turn_seq}};
  });
  spans.Record("server.runtime_event.total", total_start, ErrOf(projected), [&] {
    return LatencyRecorder::Attrs{{"payload_bytes", static_cast<int64_t>(payload_bytes)},
                                  {"workspace_seq", stored->workspace_seq},
                                  {"turn_seq", stored->turn_seq},
                                  {"turn_lookup_duration_ms", WholeMillis(lookup_d)},
                                  {"payload_marshal_duration_ms", WholeMillis(extras.marshal)},
                                  {"outbox_marshal_duration_ms", int64_t{0}},
                                  {"append_duration_ms", WholeMillis(append_d)},
                                  {"transition_duration_ms", WholeMillis(transition_d)},
                                  {"project_duration_ms", WholeMillis(project_d)}};
  });
  return projected;
}

void TurnEventWriter::endUnsaved() {
  if (!o_.turns) return;
  (void)o_.turns->FailUnsavedTurn(o_.turn_id, [&] {
    (void)publishLive("error", TurnErrorPayload(kRuntimeStatePersistenceFailed), true);
  });
}

TurnEventWriter ProjectedTurnEventWriter(std::shared_ptr<ChatTurnManager> turns,
                                         persistence::TurnEventStore* store,
                                         std::shared_ptr<WorkspaceEventHub> hub,
                                         std::string turn_id) {
  auto projector = std::make_shared<RuntimeEventProjector>(
      RuntimeEventProjector{.turns = turns, .workspaces = std::move(hub)});
  return TurnEventWriter({.turns = std::move(turns),
                          .turn_id = std::move(turn_id),
                          .store = store,
                          .projector = std::move(projector)});
}

}  // namespace velmora::api
