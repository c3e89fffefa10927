/*
 * Turns a stream of agent events into numbered turn updates and a closing lifecycle record. Events
 * are taken from a channel in batches and go one by one through Translator, which drops those of
 * another turn, keeps track of open sub-agents and usage counts, and hands its records to the emit
 * callback. The replay of events from between two prompts runs the same loop over a private queue
 * and holds back its endings. Both share a TranslateState, so the replay has to run before the
 * live stream for the sequence numbers to follow the order of the events.
 */
#include "runnertool/acpexec/translate.h"

#include <chrono>
#include <utility>
#include <vector>

#include "base/json.h"

namespace velmora::acpexec {

namespace rp = runnerproto;

namespace {

constexpr std::string_view kDefaultErrorMessage = "ACP turn failed";

std::vector<rp::ToolContentBlock> copyContent(const std::vector<acp::ToolCallContent>& in) {
  std::vector<rp::ToolContentBlock> out;
  out.reserve(in.size());
  for (const auto& c : in) {
    out.push_back({.type = c.type,
                   .content = rp::RawJSON{c.content},
                   .path = c.path,
                   .old_text = c.old_text,
                   .new_text = c.new_text,
                   .terminal_id = c.terminal_id});
  }
  return out;
}

int64_t unixMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// With no stored usage the count members stay unset, so a completed turn without counts is sent as
// just its id and status.
rp::TurnLifecycle lifecycleWithUsage(std::string_view turn_id, std::string_view status,
                                     const std::optional<acp::TurnUsageEvent>& usage) {
  rp::TurnLifecycle lc{.turn_id = std::string(turn_id), .status = std::string(status)};
  if (usage) {
    lc.input_tokens = usage->input_tokens;
    lc.output_tokens = usage->output_tokens;
    lc.cache_read_tokens = usage->cache_read_tokens;
    lc.cache_write_tokens = usage->cache_write_tokens;
    lc.reasoning_tokens = usage->reasoning_tokens;
  }
  return lc;
}

// The closing input of a sub-agent: the launch input's members with
// "subagentState" set, keys in ascending order. Nested values keep their own
// member order; an input that is not an object starts from nothing.
std::string disconnectedInput(const std::string& raw) {
  // The map sorts the keys and holds values as ready JSON text: the input {"z":1,"a":{"y":2}}
  // leaves as {"a":{"y":2},"subagentState":"disconnected","z":1}.
  std::map<std::string, std::string> members;
  if (!raw.empty()) {
    if (auto parsed = base::ParseOrderedJSON(raw); parsed && parsed->is_object()) {
      for (const auto& [k, v] : parsed->items()) members[k] = base::DumpJSON(v);
    }
  }
  // Set after the copy, so it replaces a state the launch input already had. The inner quotes are
  // needed because values are appended below without escaping.
  members["subagentState"] = "\"disconnected\"";
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : members) {
    if (!first) out += ',';
    first = false;
    base::AppendJSONString(out, k);
    out += ':';
    out += v;
  }
  out += '}';
  return out;
}

// Handles one event at a time for a single turn. The turn id, the state and the callback are
// borrowed and must outlive it; what has to last from the replay to the live stream is kept in the
// state.
class Translator {
 public:
  Translator(std::string_view turn_id, TranslateState& state, const EmitFunc& emit)
      : turn_id_(turn_id), state_(state), emit_(emit) {}

  // True when the event ended the translation.
  bool Handle(const acp::ACPEvent& ev) {
    // An empty origin counts as this turn. A foreign ending is dropped here too, so the complete
    // event of t0 cannot end t1.
    if (!ev.origin_turn_id.empty() && ev.origin_turn_id != turn_id_) return false;
    if (ev.type == acp::kEventNativeSubagentOutput) {
      // Output is collected, not sent, and uses no sequence number. Output for an id that is not
      // open is dropped; adding an entry here would later close a sub-agent that had no launch.
      if (auto it = state_.native_subagents.find(ev.tool_call_id);
          it != state_.native_subagents.end()) {
        it->second.output += ev.content;
      }
      return false;
    }
    // Runs in addition to the translation: the launch event is still sent on as an update of its
    // own type.
    if (ev.native_subagent_launch) trackLaunch(ev);
    return translate(ev);
  }

  // Sub-agents are closed first so that the lifecycle is the last record. Stored usage counts are
  // left out of a cancelled ending.
  void EndCancelled() {
    state_.FinishNativeSubagents(turn_id_, emit_);
    emit_(rp::TurnLifecycle{.turn_id = std::string(turn_id_),
                            .status = std::string(rp::kTurnStatusCancelled)});
  }

  void EndCompleted() {
    state_.FinishNativeSubagents(turn_id_, emit_);
    emit_(lifecycleWithUsage(turn_id_, rp::kTurnStatusCompleted, state_.usage));
  }

 private:
  // A finishing status removes the entry, so the end of the turn has nothing to report for it; any
  // other status opens or refreshes it.
  void trackLaunch(const acp::ACPEvent& ev) {
    if (ev.tool_status == "completed" || ev.tool_status == "failed") {
      state_.native_subagents.erase(ev.tool_call_id);
      return;
    }
    // Replaces the launch but keeps output already collected, because operator[] reuses an
    // existing entry.
    state_.native_subagents[ev.tool_call_id].launch = ev;
  }

  // Takes the next sequence number, so call it only for a record that will be sent. The first
  // record of a fresh state gets 1.
  rp::TurnEvent next(std::string_view type) {
    return rp::TurnEvent{
        .turn_id = std::string(turn_id_), .seq = ++state_.seq, .type = std::string(type)};
  }

  // Returns true for the two types that end the turn. Types without a branch send nothing and
  // return false.
  bool translate(const acp::ACPEvent& ev) {
    const std::string& t = ev.type;
    if (t == acp::kEventToken) {
      auto out = next(rp::kEventTypeToken);
      out.token = ev.content;
      emit_(std::move(out));
    } else if (t == acp::kEventThought) {
      auto out = next(rp::kEventTypeThinking);
      out.thinking = ev.thought;
      emit_(std::move(out));
    } else if (t == acp::kEventToolCall) {
      auto out = next(rp::kEventTypeToolCall);
      out.tool_call_id = ev.tool_call_id;
      out.parent_tool_call_id = ev.parent_tool_call_id;
      // The first non-empty of name, title and kind: a call with kind "read" and neither name nor
      // title is sent with the name "read".
      out.tool_name = !ev.tool_name.empty()    ? ev.tool_name
                      : !ev.tool_title.empty() ? ev.tool_title
                                               : ev.tool_kind;
      out.tool_title = ev.tool_title;
      out.tool_kind = ev.tool_kind;
      out.tool_status = ev.tool_status;
      out.tool_input = rp::RawJSON{ev.tool_input};
      out.tool_input_set = ev.tool_input_set;
      out.tool_started_at_ms = unixMillis(ev.timestamp);
      out.tool_content = copyContent(ev.tool_content);
      // Always present on a call, so the server can tell "none" from "not said".
      out.tool_locations = ToolLocationsFromACP(ev.tool_locations);
      emit_(std::move(out));
    } else if (t == acp::kEventToolUpdate) {
      auto out = next(rp::kEventTypeToolUpdate);
      out.tool_call_id = ev.tool_call_id;
      out.parent_tool_call_id = ev.parent_tool_call_id;
      out.tool_title = ev.tool_title;
      out.tool_status = ev.tool_status;
      out.tool_input = rp::RawJSON{ev.tool_input};
      out.tool_input_set = ev.tool_input_set;
      out.tool_content = copyContent(ev.tool_content);
      // An update reads its locations from this state and not from the plain list. When nothing is
      // set the output member stays absent, which differs from an empty list.
      const auto& loc = ev.tool_location_state;
      if (loc.set) {
        // A cleared list is carried as an empty list with the null flag: the
        // record's wire form has no JSON null for the member.
        if (loc.null) {
          out.tool_locations = std::vector<rp::ToolLocationBlock>{};
          out.tool_locations_null = true;
        } else {
          out.tool_locations = ToolLocationsFromACP(loc.value);
        }
      }
      emit_(std::move(out));
    } else if (t == acp::kEventPlan) {
      // Returns before next(), as do the two checks below, so an event that sends nothing leaves
      // no gap in the numbering.
      if (ev.plan.empty()) return false;
      auto out = next(rp::kEventTypePlan);
      for (const auto& p : ev.plan) {
        out.plan.push_back({.content = p.content, .priority = p.priority, .status = p.status});
      }
      emit_(std::move(out));
    } else if (t == acp::kEventModeChange) {
      if (!ev.mode_change) return false;
      auto out = next(rp::kEventTypeModeChange);
      out.mode_id = ev.mode_change->mode_id;
      emit_(std::move(out));
    } else if (t == acp::kEventUsageUpdate) {
      if (!ev.usage_update) return false;
      auto out = next(rp::kEventTypeUsageUpdate);
      out.context_used = ev.usage_update->context_used;
      out.context_size = ev.usage_update->context_size;
      if (const auto& cost = ev.usage_update->cost) {
        // A total of 1.5 is sent as it is; a total of 0 with amount 0.25 is sent as 0.25. The flag
        // is set even when both are 0, which tells a zero cost from no cost.
        out.total_cost = cost->total_cost > 0 ? cost->total_cost : cost->amount;
        out.has_total_cost = true;
      }
      emit_(std::move(out));
    } else if (t == acp::kEventTurnUsage) {
      // Stored for the ending and not sent now. A later event replaces the whole set of counts;
      // nothing is added up.
      if (ev.turn_usage) state_.usage = *ev.turn_usage;
    } else if (t == acp::kEventComplete) {
      state_.FinishNativeSubagents(turn_id_, emit_);
      state_.stop_reason = ev.stop_reason;
      emit_(lifecycleWithUsage(turn_id_, rp::kTurnStatusCompleted, state_.usage));
      return true;
    } else if (t == acp::kEventError) {
      // The records go out as sub-agent closings, the error update, then the failed lifecycle,
      // which has to stay last.
      state_.FinishNativeSubagents(turn_id_, emit_);
      std::string message = ErrorEventMessage(ev);
      rp::WireError wire = WireErrorFromACP(ev, message);
      auto out = next(rp::kEventTypeError);
      out.error = message;
      out.wire_error = wire;
      emit_(std::move(out));
      auto lc = lifecycleWithUsage(turn_id_, rp::kTurnStatusFailed, state_.usage);
      lc.error = std::move(message);
      lc.wire_error = std::move(wire);
      emit_(std::move(lc));
      return true;
    }
    return false;
  }

  std::string_view turn_id_;
  TranslateState& state_;
  const EmitFunc& emit_;
};

}  // namespace

std::string ErrorEventMessage(const acp::ACPEvent& ev) {
  // The event's own text wins. A normalized error is used as it is, so its empty message gives an
  // empty result and not the default.
  if (!ev.error.empty()) return ev.error;
  if (ev.acp_error) return ev.acp_error->message;
  return std::string(kDefaultErrorMessage);
}

rp::WireError WireErrorFromACP(const acp::ACPEvent& ev, std::string_view message) {
  // The top-level message comes from the caller and can differ from the normalized error's own,
  // which is kept beside it. Parts the event lacks stay unset.
  rp::WireError w{.message = std::string(message), .provider_name = ev.provider_name};
  if (const auto& n = ev.acp_error) {
    w.normalized = rp::WireNormalizedError{.name = n->name,
                                           .code = n->code,
                                           .message = n->message,
                                           .data = n->data,
                                           .stage = n->stage,
                                           .issue_kind = n->issue_kind,
                                           .display_summary = n->display_summary};
  }
  if (const auto& r = ev.recovery) {
    w.recovery = rp::WireRecovery{.kind = r->kind, .user_actionable = r->user_actionable};
  }
  for (const auto& m : ev.auth_methods) {
    w.auth_methods.push_back({.id = m.id,
                              .type = m.type,
                              .args = m.args,
                              .env = rp::StringMap(m.env.begin(), m.env.end()),
                              .name = m.name,
                              .url = m.url,
                              .description = m.description});
  }
  return w;
}

std::vector<rp::ToolContentBlock> NativeSubagentFinalContent(const NativeSubagentOutput& sub) {
  if (!sub.output.empty()) {
    // Built by hand with keys in ascending order; the output is escaped because it can hold quotes
    // or line breaks.
    std::string content = "{\"text\":";
    base::AppendJSONString(content, sub.output);
    content += ",\"type\":\"text\"}";
    return {rp::ToolContentBlock{.type = "content", .content = rp::RawJSON{std::move(content)}}};
  }
  return copyContent(sub.launch.tool_content);
}

void TranslateState::FinishNativeSubagents(std::string_view turn_id, const EmitFunc& emit) {
  // std::map iterates std::string keys in unsigned byte order.
  auto open = std::move(native_subagents);
  // A moved-from map has unspecified content. Clearing makes sure it is empty, so a second call
  // reports nothing.
  native_subagents.clear();
  for (auto& [id, sub] : open) {
    emit(rp::TurnEvent{.parent_tool_call_id = sub.launch.parent_tool_call_id,
                       .turn_id = std::string(turn_id),
                       .seq = ++seq,
                       .type = std::string(rp::kEventTypeToolUpdate),
                       .tool_call_id = id,
                       .tool_input = rp::RawJSON{disconnectedInput(sub.launch.tool_input)},
                       .tool_title = sub.launch.tool_title,
                       .tool_status = "failed",
                       .tool_content = NativeSubagentFinalContent(sub)});
  }
}

base::Status TranslateTurnWithState(const base::Context& ctx, std::string_view turn_id,
                                    base::Channel<acp::ACPEventPtr>& events, TranslateState* state,
                                    const EmitFunc& emit) {
  TranslateState own;
  TranslateState& st = state ? *state : own;
  // A shared state may still hold the reason recorded by the replay. Sequence number, usage and
  // open sub-agents are carried over.
  st.stop_reason.clear();
  Translator tr(turn_id, st, emit);
  // Events that queued up meanwhile are taken together, up to one that may
  // end the turn: what follows it stays queued for the process's next turn.
  constexpr size_t kBatch = 256;
  auto mayEnd = [](const acp::ACPEventPtr& e) {
    return e && (e->type == acp::kEventComplete || e->type == acp::kEventError);
  };
  std::vector<acp::ACPEventPtr> batch;
  batch.reserve(kBatch);
  for (;;) {
    // Waits for one event; the rest of the batch is whatever is already queued, at most 255 more
    // for a total of 256.
    auto ev = events.Receive(ctx);
    if (!ev) {
      if (base::Is(ev.error(), base::ErrChannelClosed)) {
        st.stream_closed = true;
        tr.EndCompleted();
        return base::Ok();
      }
      tr.EndCancelled();
      // A status is false when it holds an error, so this prefers the context's own error and
      // falls back to the receive's.
      if (auto err = ctx.Err(); !err) return err;
      return base::Fail(ev.error());
    }
    batch.clear();
    // Worked out before the move, which empties the pointer. If the first event may end the turn,
    // nothing more is taken with it.
    const bool ends = mayEnd(*ev);
    batch.push_back(std::move(*ev));
    if (!ends) (void)events.TryReceiveIntoUntil(batch, kBatch - 1, mayEnd);
    // Taken events are all handled (a cancel is seen at the next receive),
    // so none is lost to the replay of the next turn.
    for (const acp::ACPEventPtr& e : batch) {
      // Null events are skipped. For a foreign ending Handle returns false, so the outer loop goes
      // on receiving.
      if (e && tr.Handle(*e)) return base::Ok();
    }
  }
}

base::Status TranslateBetweenTurnEvents(const base::Context& ctx, std::string_view turn_id,
                                        const std::vector<acp::ACPEventPtr>& events,
                                        TranslateState* state, const EmitFunc& emit) {
  // Comes before the context check: with no events nothing is sent and the result is Ok even if
  // the context has ended.
  if (events.empty()) return base::Ok();
  if (auto err = ctx.Err(); !err) {
    emit(rp::TurnLifecycle{.turn_id = std::string(turn_id),
                           .status = std::string(rp::kTurnStatusCancelled)});
    return err;
  }
  base::Channel<acp::ACPEventPtr> queue(events.size() + 1);
  for (const auto& ev : events) (void)queue.TrySend(ev);  // room for all: cannot drop
  // It has no origin turn id, so it passes the turn check and ends the replay. Running into the
  // closed queue instead would set stream_closed, which speaks of the live stream.
  auto end = std::make_shared<acp::ACPEvent>();
  end->type = std::string(acp::kEventComplete);
  (void)queue.TrySend(std::move(end));  // room reserved above
  queue.Close();

  TranslateState own;
  TranslateState& st = state ? *state : own;
  // Put back after the replay, whatever its result, so usage events replayed here do not reach
  // this turn's ending.
  auto saved_usage = st.usage;
  // Completed and failed lifecycles are dropped here, while turn updates, error updates included,
  // go through. The reference to emit is used only during the call below.
  EmitFunc filtered = [&emit](rp::Message m) {
    if (const auto* lc = std::get_if<rp::TurnLifecycle>(&m)) {
      if (lc->status != rp::kTurnStatusCancelled) return;
    }
    emit(std::move(m));
  };
  auto result = TranslateTurnWithState(ctx, turn_id, queue, &st, filtered);
  st.usage = std::move(saved_usage);
  return result;
}

std::vector<rp::ToolLocationBlock> ToolLocationsFromACP(
    const std::vector<acp::ToolCallLocation>& in) {
  std::vector<rp::ToolLocationBlock> out;
  out.reserve(in.size());
  // Order and length are kept. A location without a range leaves the range unset, which is not the
  // same as a range of zeros.
  for (const auto& l : in) {
    rp::ToolLocationBlock b{.path = l.path};
    if (l.range) {
      b.range = rp::ToolTextRange{
          .start = {.line = l.range->start.line, .character = l.range->start.character},
          .end = {.line = l.range->end.line, .character = l.range->end.character}};
    }
    out.push_back(std::move(b));
  }
  return out;
}

}  // namespace velmora::acpexec
