/*
 * Keeps one agent-session snapshot per chat in memory, decides by sequence number whether a newly
 * arrived one replaces it, and turns accepted ones into workspace events. PublishRunnerSnapshot is
 * the way in: it clones its input, finds the workspace, checks and stores under mu_, then records
 * the picks and calls the hub with that lock released. ClearRunnerSnapshots drops a runner's
 * entries and announces their chats as inactive, while RunnerSnapshot hands out copies. The
 * payload builder and the cloner are free functions that touch no shared state.
 */
#include "api/agents/acp_session_state_publisher.h"

#include <utility>
#include <vector>

#include "base/strings.h"
#include "runnerproto/wire.h"

namespace velmora::api {

namespace rp = runnerproto;
using OJ = nlohmann::ordered_json;

namespace {

template <typename T>
OJ wireList(const std::vector<T>& items) {
  OJ out = OJ::array();
  for (const T& item : items) out.push_back(rp::ToJSON(item));
  return out;
}

// An absent list becomes null and a present one an array. On the publishing path
// cloneRunnerSnapshot has already turned an empty inner list into an absent one, so there it shows
// up as null too.
template <typename T>
OJ optionalWireList(const std::optional<std::vector<T>>& items) {
  return items ? wireList(*items) : OJ(nullptr);
}

// A list copied by appending into an absent one: empty comes out absent.
template <typename T>
std::optional<std::vector<T>> appendCopy(const std::optional<std::vector<T>>& in) {
  std::optional<std::vector<T>> out;
  if (!in) return out;
  for (const T& item : *in) {
    if (!out) out.emplace();
    out->push_back(item);
  }
  return out;
}

}  // namespace

OJ buildRunnerSessionStatePayload(const rp::ACPSessionStateSnapshot& s) {
  // Ordered JSON keeps insertion order, so the order of the assignments below fixes the text of
  // the payload.
  OJ p = OJ::object();
  p["active"] = s.active;
  OJ runtime = {{"phase", s.active ? "ready" : "idle"}};
  if (s.process && !s.process->provider_name.empty()) {
    runtime["provider_name"] = s.process->provider_name;
  }
  // A failure the chat keeps is told with what clears it, so the chat does
  // not look idle while every message fails. An idle chat whose last turn
  // failed tells that turn's error beside its phase: the next message works.
  const bool kept = s.runtime && s.runtime->phase == "failed";
  // A runtime with phase "idle" counts only while the session is inactive; on an active one it is
  // ignored and the phase stays "ready". A "failed" runtime overrides the phase in both cases.
  const bool last_turn = s.runtime && !s.active && s.runtime->phase == "idle";
  if (kept || last_turn) {
    if (kept) runtime["phase"] = "failed";
    if (!s.runtime->provider_name.empty()) runtime["provider_name"] = s.runtime->provider_name;
    if (!s.runtime->error.empty()) runtime["error"] = s.runtime->error;
    if (s.runtime->recovery) {
      runtime["recovery"] = {{"kind", s.runtime->recovery->kind},
                             {"user_actionable", s.runtime->recovery->user_actionable}};
    }
  }
  p["runtime"] = std::move(runtime);
  if (s.process) {
    p["process"] = {{"process_id", s.process->process_id},
                    {"provider_name", s.process->provider_name},
                    {"session_id", s.process->session_id},
                    {"state", s.process->state}};
  } else {
    p["process"] = nullptr;
  }
  if (s.agent_info) {
    p["agent_info"] = {{"name", s.agent_info->name}, {"version", s.agent_info->version}};
  } else {
    p["agent_info"] = nullptr;
  }
  if (s.modes) {
    p["modes"] = {{"supported", true},
                  {"current_mode_id", s.modes->current_mode_id},
                  {"available_modes", optionalWireList(s.modes->available_modes)}};
  } else {
    p["modes"] = {
        {"supported", false}, {"current_mode_id", nullptr}, {"available_modes", OJ::array()}};
  }
  if (s.models) {
    p["models"] = {{"supported", true},
                   {"current_model_id", s.models->current_model_id},
                   {"available_models", optionalWireList(s.models->available_models)}};
  } else {
    p["models"] = {
        {"supported", false}, {"current_model_id", nullptr}, {"available_models", OJ::array()}};
  }
  // "supported" follows the presence of the list, not its length: a present but empty list gives
  // true with [], an absent one false with [].
  p["commands"] = {{"supported", s.commands.has_value()},
                   {"commands", s.commands ? wireList(*s.commands) : OJ::array()}};
  p["config_options"] = {
      {"supported", s.config_options.has_value()},
      {"config_options", s.config_options ? wireList(*s.config_options) : OJ::array()}};
  // Unlike the sections above, steering has no placeholder: without it the key is left out
  // altogether.
  if (s.steering) {
    OJ st = {{"available", s.steering->available}};
    if (!s.steering->turn_id.empty()) st["turn_id"] = s.steering->turn_id;
    if (!s.steering->process_id.empty()) st["process_id"] = s.steering->process_id;
    if (!s.steering->reason.empty()) st["reason"] = s.steering->reason;
    p["steering"] = std::move(st);
  }
  return p;
}

rp::ACPSessionStateSnapshot cloneRunnerSnapshot(const rp::ACPSessionStateSnapshot& s) {
  rp::ACPSessionStateSnapshot c;
  c.runner_id = s.runner_id;
  c.chat_id = s.chat_id;
  c.workspace_id = s.workspace_id;
  c.seq = s.seq;
  c.active = s.active;
  // These members are copied whole; only the ones holding lists are rebuilt below. chat_picks is
  // not carried over, so stored snapshots and the ones read back have none.
  c.process = s.process;
  c.agent_info = s.agent_info;
  c.steering = s.steering;
  c.runtime = s.runtime;
  if (s.modes) {
    c.modes = rp::ACPSessionModes{.current_mode_id = s.modes->current_mode_id,
                                  .available_modes = appendCopy(s.modes->available_modes)};
  }
  if (s.models) {
    c.models = rp::ACPSessionModels{.current_model_id = s.models->current_model_id,
                                    .available_models = appendCopy(s.models->available_models)};
  }
  // Copied directly rather than through appendCopy, so an empty command list stays present and is
  // still reported as supported.
  if (s.commands) c.commands = std::vector<rp::ACPAvailableCommand>(*s.commands);
  if (s.config_options) {
    // Created before the loop for the same reason: an empty option list must not turn into an
    // absent one.
    c.config_options.emplace();
    c.config_options->reserve(s.config_options->size());
    for (const rp::ACPConfigOption& o : *s.config_options) {
      rp::ACPConfigOption copy = o;
      copy.options.clear();
      for (const auto& v : o.options) copy.options.push_back(v);
      c.config_options->push_back(std::move(copy));
    }
  }
  return c;
}

ACPSessionStatePublisher::ACPSessionStatePublisher(std::shared_ptr<Store> store,
                                                   std::shared_ptr<WorkspaceEventHub> hub,
                                                   ChatACPPicksStore* picks)
    : store_(std::move(store)), hub_(std::move(hub)), picks_(picks) {}

void ACPSessionStatePublisher::keepChatPicks(const base::Context& ctx, const std::string& chat_id,
                                             const rp::ACPChatPicks& picks) {
  if (picks_ == nullptr || base::TrimSpace(picks.provider).empty()) return;
  const std::string text = rp::ACPChatPicksText(picks);
  // The pick is the user's whatever becomes of the request that made it.
  const base::Context write_ctx = ctx.WithoutCancel();
  // Held across the load, the comparison and the write, so two snapshots cannot interleave these
  // steps. It is separate from mu_, so slow store calls here do not block readers of
  // runner_state_.
  std::lock_guard lock(picks_mu_);
  auto it = kept_picks_.find(chat_id);
  if (it == kept_picks_.end()) {
    // The first picks seen for a chat are compared with the stored text, so a new publisher does
    // not rewrite an unchanged value. A failed load caches nothing and is tried again with the
    // next picks.
    auto stored = picks_->GetChatACPPicks(write_ctx, chat_id);
    if (!stored) return;  // an unknown or archived chat keeps nothing
    it = kept_picks_.emplace(chat_id, std::move(*stored)).first;
  }
  if (it->second == text) return;
  if (!picks_->SetChatACPPicks(write_ctx, chat_id, text)) return;
  // Updated only after the write succeeded; otherwise the next snapshot with the same picks would
  // look unchanged and the write would not be retried.
  it->second = text;
}

// Goes from chat to session to workspace. A missing store or a failed lookup at either step gives
// "", which callers take as having nowhere to publish.
std::string ACPSessionStatePublisher::resolveWorkspaceID(const base::Context& ctx,
                                                         const std::string& chat_id) const {
  if (!store_) return "";
  auto meta = store_->GetChatMeta(ctx, chat_id);
  if (!meta) return "";
  auto session = store_->GetSession(ctx, meta->session_id);
  if (!session) return "";
  return session->workspace_id;
}

base::Status ACPSessionStatePublisher::PublishRunnerSnapshot(const base::Context& ctx,
                                                             const rp::ACPSessionStateSnapshot& s) {
  if (!store_ || !hub_ || s.chat_id.empty()) return base::Ok();
  rp::ACPSessionStateSnapshot snap = cloneRunnerSnapshot(s);
  // Done before mu_ is taken because it may read the store. The resolved id goes into snap, so the
  // stored entry carries it as well.
  if (snap.workspace_id.empty()) snap.workspace_id = resolveWorkspaceID(ctx, snap.chat_id);
  if (snap.workspace_id.empty()) return base::Ok();
  {
    std::lock_guard lock(mu_);
    auto it = runner_state_.find(snap.chat_id);
    int64_t highest = 0;
    if (it != runner_state_.end()) {
      highest = it->second.highest_runner_seq;
      if (snap.seq > 0) {
        // Behind a synthetic snapshot even the last accepted seq is old news:
        // it describes the session before the server stopped it.
        const bool after_synthetic = it->second.snapshot.seq == 0;
        // With a mark of 2 and a runner snapshot stored, seq 1 is refused and a repeated 2
        // accepted. Once a seq 0 snapshot is stored, 2 is refused as well and only 3 or more gets
        // through. A refusal returns Ok, since being late is no error.
        if (snap.seq < highest || (after_synthetic && snap.seq <= highest)) return base::Ok();
      }
    }
    if (snap.seq > highest) highest = snap.seq;
    // The whole entry is replaced, so the mark has to be passed on explicitly; a seq 0 snapshot
    // after seq 5 is stored with a mark of 5.
    runner_state_[snap.chat_id] =
        Entry{.snapshot = cloneRunnerSnapshot(snap), .highest_runner_seq = highest};
  }
  // Read from s because the clone does not carry the picks. Placed after the sequence check so
  // that a refused snapshot cannot change them.
  if (s.chat_picks) keepChatPicks(ctx, snap.chat_id, *s.chat_picks);
  // The snapshot is already stored here, so a hub failure is reported to the caller without
  // undoing the acceptance.
  auto ev = hub_->PublishChatEvent(snap.workspace_id, snap.chat_id, kACPSessionStateEvent,
                                   buildRunnerSessionStatePayload(snap));
  if (!ev) return base::Fail(ev.error());
  return base::Ok();
}

base::Status ACPSessionStatePublisher::ClearRunnerSnapshots(const base::Context& ctx,
                                                            std::string_view runner_id) {
  if (!hub_ || runner_id.empty()) return base::Ok();
  std::vector<rp::ACPSessionStateSnapshot> removed;
  {
    std::lock_guard lock(mu_);
    for (auto it = runner_state_.begin(); it != runner_state_.end();) {
      if (it->second.snapshot.runner_id == runner_id) {
        // Copied out so that the store and the hub are called without the lock. Erasing the entry
        // also discards its mark, which lets a reconnected runner count from 1 again.
        removed.push_back(cloneRunnerSnapshot(it->second.snapshot));
        it = runner_state_.erase(it);
      } else {
        ++it;
      }
    }
  }
  base::Status first = base::Ok();
  for (const rp::ACPSessionStateSnapshot& s : removed) {
    std::string workspace_id = s.workspace_id;
    if (workspace_id.empty()) workspace_id = resolveWorkspaceID(ctx, s.chat_id);
    if (workspace_id.empty()) continue;
    // Only the ids are set, so the payload shows an idle session with its sections empty. It is
    // sent but not stored: RunnerSnapshot finds nothing for the chat afterwards.
    rp::ACPSessionStateSnapshot inactive{
        .runner_id = s.runner_id, .chat_id = s.chat_id, .workspace_id = workspace_id};
    auto ev = hub_->PublishChatEvent(workspace_id, s.chat_id, kACPSessionStateEvent,
                                     buildRunnerSessionStatePayload(inactive));
    // Keeps the first error and goes on, so one failed event does not stop the remaining chats
    // from being told.
    if (!ev && first) first = base::Fail(ev.error());
  }
  return first;
}

std::optional<rp::ACPSessionStateSnapshot> ACPSessionStatePublisher::RunnerSnapshot(
    const std::string& chat_id) const {
  if (chat_id.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = runner_state_.find(chat_id);
  if (it == runner_state_.end()) return std::nullopt;
  // Copied while the lock is still held, since another thread may replace or erase the entry as
  // soon as it is released.
  return cloneRunnerSnapshot(it->second.snapshot);
}

}  // namespace velmora::api
