/*
 * Collects the process, remote environment and address parts of the diagnostics snapshot and
 * writes the sections as JSON. A source that fails leaves its message in collection_error, so the
 * other parts still appear. Two steps link finished sections: appendRemoteRunnerGroups adds groups
 * for remote runners to the process report, and joinCumulativeMemory copies group memory onto
 * agent processes with the same id, so both run after collection. Command lines are redacted only
 * in processesToJSON; until then a report holds them as they were collected.
 */
#include "api/diagnostics/diagnostics_sections.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "base/context.h"
#include "base/http/url.h"
#include "base/launch_secrets.h"
#include "base/strings.h"
#include "execprovider/interfaces.h"
#include "observability/operational_secrets.h"

namespace velmora::api {

namespace {

// Makes an empty text a missing key instead of an empty string in the output.
void putIf(nlohmann::ordered_json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

// An unset time or one ahead of `now`, as clocks on two hosts can produce, gives 0 and not a
// negative age. Parts of a millisecond are cut off: 1.9 ms gives 1.
int64_t msSince(base::TimePoint now, std::optional<base::TimePoint> t) {
  if (!t || *t > now) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - *t).count();
}

}  // namespace

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the output.
void to_json(nlohmann::ordered_json& j, const DiagnosticsACPProcess& v) {
  j = nlohmann::ordered_json::object();
  j["process_id"] = v.process_id;
  j["provider_name"] = v.provider_name;
  j["chat_id"] = v.chat_id;
  j["session_id"] = v.session_id;
  j["state"] = v.state;
  j["started_at"] = base::FormatTimeTextNano(v.started_at);
  j["uptime_ms"] = v.uptime_ms;
  j["idle_ms"] = v.idle_ms;
  j["memory_rss_bytes"] = v.memory_rss_bytes;
  // Left out when joinCumulativeMemory found no group for this process, which keeps "unknown"
  // apart from a measured 0.
  if (v.cumulative_memory_bytes) j["cumulative_memory_bytes"] = *v.cumulative_memory_bytes;
  j["debug_buffer_messages"] = v.debug_buffer_messages;
  j["debug_buffer_bytes"] = v.debug_buffer_bytes;
  j["pending_permissions"] = v.pending_permissions;
  // 0 is the field's default and stands for no known pid.
  if (v.pid != 0) j["pid"] = v.pid;
}

void to_json(nlohmann::ordered_json& j, const DiagnosticsACPProcesses& v) {
  j = nlohmann::ordered_json::object();
  j["process_count"] = v.process_count;
  j["total_memory_rss_bytes"] = v.total_memory_rss_bytes;
  if (v.total_cumulative_memory_bytes) {
    j["total_cumulative_memory_bytes"] = *v.total_cumulative_memory_bytes;
  }
  j["total_debug_buffer_messages"] = v.total_debug_buffer_messages;
  j["total_debug_buffer_bytes"] = v.total_debug_buffer_bytes;
  j["total_pending_permissions"] = v.total_pending_permissions;
  // Created before the loop so that a section without processes shows an empty array and not null.
  j["processes"] = nlohmann::ordered_json::array();
  for (const auto& p : v.processes) j["processes"].push_back(p);
}

// Report is declared in another namespace, where argument-dependent lookup would not find a
// to_json from this one, so callers use this function by name.
void processesToJSON(nlohmann::ordered_json& j, const processdiag::Report& v) {
  j = nlohmann::ordered_json::object();
  j["available"] = v.available;
  j["unique_process_count"] = v.unique_process_count;
  j["unique_memory_bytes"] = v.unique_memory_bytes;
  putIf(j, "collection_error", v.collection_error);
  // This reference points into `j`. ordered_json keeps its members in a vector, so adding another
  // key to `j` while `groups` is in use could leave it dangling; the same holds for `entries` and
  // `o` below.
  auto& groups = j["groups"] = nlohmann::ordered_json::array();
  // Every command line through the launch rule, whoever reported it (this
  // server's process table, a runner's, an older runner's unredacted one):
  // an agent's arguments carry the keys of whoever set it up.
  for (const auto& g : v.groups) {
    nlohmann::ordered_json o{{"group_id", g.group_id},
                             {"label", g.label},
                             {"category", g.category},
                             {"root_pid", g.root_pid},
                             {"root_name", g.root_name},
                             {"root_command", base::redactCommandLine(g.root_command)},
                             {"process_count", g.process_count},
                             {"total_memory_bytes", g.total_memory_bytes}};
    putIf(o, "process_id", g.process_id);
    putIf(o, "provider_name", g.provider_name);
    putIf(o, "chat_id", g.chat_id);
    putIf(o, "session_id", g.session_id);
    putIf(o, "state", g.state);
    auto& entries = o["processes"] = nlohmann::ordered_json::array();
    for (const auto& e : g.processes) {
      entries.push_back(nlohmann::ordered_json{{"pid", e.pid},
                                               {"parent_pid", e.parent_pid},
                                               {"name", e.name},
                                               {"command", base::redactCommandLine(e.command)},
                                               {"depth", e.depth},
                                               {"memory_bytes", e.memory_bytes}});
    }
    groups.push_back(std::move(o));
  }
}

// Writes the values as they stand. Redaction and id shortening belong to
// sanitizeRemoteEnvironments, which a section made elsewhere has to pass through first.
void to_json(nlohmann::ordered_json& j, const DiagnosticsRemoteEnvironment& v) {
  j = nlohmann::ordered_json{
      {"environment_id", v.environment_id}, {"provider", v.provider}, {"status", v.status}};
  putIf(j, "account_id", v.account_id);
  putIf(j, "workspace_id", v.workspace_id);
  putIf(j, "workspace_project_id", v.workspace_project_id);
  putIf(j, "runner_id", v.runner_id);
  putIf(j, "runner_status", v.runner_status);
  putIf(j, "sandbox_id", v.sandbox_id);
  if (v.last_connected_at) j["last_connected_at"] = base::FormatTimeTextNano(*v.last_connected_at);
  if (v.last_disconnected_at) {
    j["last_disconnected_at"] = base::FormatTimeTextNano(*v.last_disconnected_at);
  }
  putIf(j, "failure_code", v.failure_code);
  putIf(j, "failure_message", v.failure_message);
  putIf(j, "runner_admission_kind", v.runner_admission_kind);
}

void to_json(nlohmann::ordered_json& j, const DiagnosticsRemoteEnvironments& v) {
  j = nlohmann::ordered_json{{"count", v.count}};
  putIf(j, "collection_error", v.collection_error);
  j["environments"] = nlohmann::ordered_json::array();
  for (const auto& e : v.environments) j["environments"].push_back(e);
}

// Lengths are in bytes. "sandbox-0123456789abcdef" has 24 and becomes "sandbox-0123...cdef". A
// shortened id has 12 + 3 + 4 = 19 bytes, below the limit, so shortening it again changes nothing;
// collectRemoteEnvironments relies on that.
std::string shortenDiagnosticsIdentifier(std::string_view id) {
  std::string_view t = base::TrimSpace(id);
  if (t.size() <= 20) return std::string(t);
  return std::string(t.substr(0, 12)) + "..." + std::string(t.substr(t.size() - 4));
}

DiagnosticsACPProcesses collectACPProcesses(const base::Context& ctx,
                                            const std::vector<runnerproto::ACPProcessState>& states,
                                            const PendingPermissionCounter& pending,
                                            base::TimePoint now) {
  DiagnosticsACPProcesses out;
  for (const auto& s : states) {
    // An empty state is reported as "ready". A missing start time becomes the clock's epoch, which
    // puts the process ahead of those with a later start, while its uptime stays 0.
    DiagnosticsACPProcess p{.process_id = s.process_id,
                            .provider_name = s.provider_name,
                            .chat_id = s.chat_id,
                            .session_id = s.session_id,
                            .state = s.state.empty() ? "ready" : s.state,
                            .started_at = s.started_at.time.value_or(base::TimePoint{}),
                            .debug_buffer_messages = s.debug_message_count,
                            .debug_buffer_bytes = s.debug_buffer_bytes,
                            .pid = s.pid};
    p.uptime_ms = msSince(now, s.started_at.time);
    // A process with no recorded activity counts as idle since its start, so idle and uptime are
    // then equal.
    p.idle_ms = msSince(now, s.last_activity_at.time ? s.last_activity_at.time : s.started_at.time);
    // The counter needs all three ids to find the chat; with one missing, or with no counter
    // given, the count stays 0.
    if (pending && !s.account_id.empty() && !s.workspace_id.empty() && !s.chat_id.empty()) {
      p.pending_permissions = pending(ctx, s.account_id, s.workspace_id, s.chat_id);
    }
    out.processes.push_back(std::move(p));
  }
  // A stable sort keeps processes with equal start times in the order the states came in.
  std::stable_sort(out.processes.begin(), out.processes.end(),
                   [](const auto& a, const auto& b) { return a.started_at < b.started_at; });
  // Count and totals come from the finished rows, so they agree with the list that is shown.
  out.process_count = static_cast<int>(out.processes.size());
  for (const auto& p : out.processes) {
    out.total_memory_rss_bytes += p.memory_rss_bytes;
    out.total_debug_buffer_messages += p.debug_buffer_messages;
    out.total_debug_buffer_bytes += p.debug_buffer_bytes;
    out.total_pending_permissions += p.pending_permissions;
  }
  return out;
}

// A failed table read yields a report that carries the error text, which the merge then adds to
// the section's errors.
processdiag::Report localProcesses(const base::Result<processdiag::Snapshot>& table,
                                   int server_pid) {
  if (!table) return {.collection_error = table.error().message()};
  return processdiag::BuildEngineProcesses(server_pid, *table);
}

// A failed round trip and a reply that says it failed both become an error with the "runner
// diagnostics: " prefix. A good reply is copied field by field, and its own collection_error
// passes through without the prefix.
processdiag::Report runnerProcesses(
    const base::Result<runnerproto::DiagnosticsProcessesResponse>& reply) {
  if (!reply) return {.collection_error = "runner diagnostics: " + reply.error().message()};
  // The call can succeed while the runner reports failure. An empty error text is replaced, so the
  // message does not stop after the prefix.
  if (!reply->operation_result.ok) {
    const std::string& err = reply->operation_result.error;
    return {.collection_error =
                "runner diagnostics: " + (err.empty() ? "runner diagnostics request failed" : err)};
  }
  processdiag::Report r{.available = reply->available,
                        .unique_process_count = static_cast<int>(reply->unique_process_count),
                        .unique_memory_bytes = reply->unique_memory_bytes,
                        .collection_error = reply->collection_error};
  // A missing list reads as an empty one. value_or returns a copy, which lives until the loop
  // ends.
  for (const auto& g :
       reply->groups.value_or(std::vector<runnerproto::DiagnosticsProcessGroup>{})) {
    processdiag::Group out{.group_id = g.group_id,
                           .label = g.label,
                           .category = g.category,
                           .root_pid = static_cast<int>(g.root_pid),
                           .root_name = g.root_name,
                           .root_command = g.root_command,
                           .process_count = static_cast<int>(g.process_count),
                           .total_memory_bytes = g.total_memory_bytes,
                           .process_id = g.process_id,
                           .provider_name = g.provider_name,
                           .chat_id = g.chat_id,
                           .session_id = g.session_id,
                           .state = g.state};
    for (const auto& e :
         g.processes.value_or(std::vector<runnerproto::DiagnosticsProcessEntry>{})) {
      out.processes.push_back({.pid = static_cast<int>(e.pid),
                               .parent_pid = static_cast<int>(e.parent_pid),
                               .name = e.name,
                               .command = e.command,
                               .depth = static_cast<int>(e.depth),
                               .memory_bytes = e.memory_bytes});
    }
    r.groups.push_back(std::move(out));
  }
  return r;
}

// Errors are taken from unavailable parts too, but their counts are not: an available part with 40
// processes and an unavailable one with 7 give 40 plus the second part's error. Parts are not
// compared with each other, so a process listed in two of them counts twice.
processdiag::Report mergeDiagnosticsProcesses(const std::vector<processdiag::Report>& parts) {
  processdiag::Report out;
  for (const auto& p : parts) {
    if (p.available) {
      out.available = true;
      out.unique_process_count += p.unique_process_count;
      out.unique_memory_bytes += p.unique_memory_bytes;
      out.groups.insert(out.groups.end(), p.groups.begin(), p.groups.end());
    }
    if (!p.collection_error.empty()) {
      if (!out.collection_error.empty()) out.collection_error += "; ";
      out.collection_error += p.collection_error;
    }
  }
  return out;
}

processdiag::Report collectProcesses(const base::Context& ctx,
                                     execprovider::LocalEnvironmentProvider* provider) {
  std::vector<processdiag::Report> parts;
  parts.push_back(localProcesses(processdiag::CollectOSProcessSnapshot(ctx), ::getpid()));
  // Without a provider, or with one that does not run everything on a single local runner, the
  // section holds the server's own table only. The order of `parts` sets the order of groups and
  // of joined errors.
  if (provider != nullptr && provider->IsSingleRunnerLocal()) {
    execprovider::ExecutionTarget target{.runner_id = "local"};
    // The runner may be starting, backing off after a failed start, or
    // connected but never answering; the snapshot then shows that part's
    // error instead of waiting for it, so neither the route nor the periodic
    // log record (whose context has no deadline) hangs on the runner.
    auto [bounded, cancel] = base::Context::WithTimeout(ctx, std::chrono::seconds(5));
    parts.push_back(runnerProcesses(provider->DiagnosticsProcesses(bounded, target, {})));
    // Releases the timeout once the reply is in; `bounded` is not used after this.
    cancel();
  }
  return mergeDiagnosticsProcesses(parts);
}

void sanitizeRemoteEnvironments(DiagnosticsRemoteEnvironments& section) {
  section.collection_error = observability::RedactOperationalSecrets(section.collection_error);
  for (auto& e : section.environments) {
    e.sandbox_id = shortenDiagnosticsIdentifier(e.sandbox_id);
    e.failure_message = observability::RedactOperationalSecrets(e.failure_message);
  }
  // A non-zero count set by the section's maker is kept, even when it differs from the number of
  // rows; only 0 is filled in from the list.
  if (section.count == 0) section.count = static_cast<int>(section.environments.size());
}

DiagnosticsRemoteEnvironments collectRemoteEnvironments(const base::Context& ctx,
                                                        const RemoteEnvironmentLister& list) {
  DiagnosticsRemoteEnvironments out;
  if (!list) return out;
  auto records = list(ctx);
  if (!records) {
    // Redacted here because this early return skips the sanitizing call at the end.
    out.collection_error = observability::RedactOperationalSecrets(records.error().message());
    return out;
  }
  for (const auto& r : *records) {
    DiagnosticsRemoteEnvironment e{
        .environment_id = r.environment_id,
        .provider = r.provider,
        .status = r.status,
        .account_id = r.account_id,
        .workspace_id = r.workspace_id,
        .workspace_project_id = r.workspace_project_id,
        .runner_id = r.runner_id,
        .sandbox_id = shortenDiagnosticsIdentifier(r.sandbox_id),
        .failure_code = r.failure_code,
        .failure_message = observability::RedactOperationalSecrets(r.failure_message)};
    // Tests the stored runner id, before the runner record below can replace it in the row.
    if (r.provider == "e2b" && !r.runner_id.empty()) e.runner_admission_kind = "remote";
    // The runner record wins over the id stored with the environment. Without a record the runner
    // status stays empty, and appendRemoteRunnerGroups then skips the environment.
    if (r.runner) {
      e.runner_id = r.runner->runner_id;
      e.runner_status = r.runner->status;
      e.last_connected_at = r.runner->connected_at;
      // The runner record has no disconnect time of its own, so the environment's last update
      // stands in for it.
      if (r.runner->status == "disconnected") e.last_disconnected_at = r.updated_at;
    }
    out.environments.push_back(std::move(e));
  }
  out.count = static_cast<int>(out.environments.size());
  sanitizeRemoteEnvironments(out);
  return out;
}

void appendRemoteRunnerGroups(processdiag::Report& processes,
                              const DiagnosticsRemoteEnvironments& remote) {
  static const std::set<std::string_view> kLive = {"ready", "starting", "resuming"};
  static const std::set<std::string_view> kConnected = {"connected", "connecting"};
  for (const auto& e : remote.environments) {
    // Both states must fit: a "ready" environment whose runner is "disconnected" gets no group.
    // Surrounding spaces are ignored, but case counts.
    if (!kLive.contains(base::TrimSpace(e.status)) ||
        !kConnected.contains(base::TrimSpace(e.runner_status))) {
      continue;
    }
    // The environment id stands in for a missing runner id; with neither there is nothing to name
    // the group by.
    std::string id = e.runner_id.empty() ? e.environment_id : e.runner_id;
    if (id.empty()) continue;
    std::string provider(base::TrimSpace(e.provider));
    // These groups set no pid, command or memory, and the report's availability and unique totals
    // stay as they were. Their category keeps them out of joinCumulativeMemory, so the two steps
    // may run in either order.
    processes.groups.push_back(
        {.group_id = "remote-runner:" + id,
         .label = provider.empty() ? "remote runner" : "remote " + provider + " runner",
         .category = "remote-runner",
         .process_id = id,
         .provider_name = e.provider,
         .state = e.runner_status});
  }
}

void joinCumulativeMemory(DiagnosticsACPProcesses& acp, const processdiag::Report& processes) {
  if (acp.processes.empty() || processes.groups.empty()) return;
  std::map<std::string, uint64_t> memory;
  for (const auto& g : processes.groups) {
    // Only "acp" groups carry ids that match agent processes. If two groups share an id, the later
    // one's memory is used.
    if (g.category == "acp" && !g.process_id.empty()) memory[g.process_id] = g.total_memory_bytes;
  }
  // Tells "no process matched" from "matched with 0 bytes": the total stays unset in the first
  // case and is 0 in the second. With processes A and B and a group of 300 bytes for A alone, A
  // gets 300, B stays unset and the total is 300.
  bool matched = false;
  uint64_t total = 0;
  for (auto& p : acp.processes) {
    auto it = memory.find(p.process_id);
    if (it == memory.end()) continue;
    p.cumulative_memory_bytes = it->second;
    total += it->second;
    matched = true;
  }
  if (matched) acp.total_cumulative_memory_bytes = total;
}

namespace {

// The IPv4 text of a non-loopback IPv4 (or IPv4-in-IPv6) address, else empty.
std::string shownIPv4(const std::string& text) {
  // Text that is not an IP address gives an empty result, which the caller drops.
  auto ip = http::ParseIPAddress(text);
  if (!ip) return "";
  if (!ip->v6) return ip->IsLoopback() ? "" : text;
  // Unmapping turns an IPv4 address written in IPv6 form back into plain IPv4. A real IPv6 address
  // stays IPv6 and is dropped on the next line.
  const http::IPAddress v4 = ip->Unmapped();
  if (v4.v6 || v4.IsLoopback()) return "";
  return v4.ToString();
}

std::optional<std::vector<std::string>> osInterfaceAddresses() {
  ifaddrs* list = nullptr;
  // nullopt means the read failed; an empty list would mean that no interface has an IP address.
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::vector<std::string> out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // getifaddrs may list an interface without an address, so the pointer has to be checked before
    // the family is read.
    if (i->ifa_addr == nullptr) continue;
    // INET6_ADDRSTRLEN has room for the longest text of either family.
    char buf[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, buf,
                sizeof buf);
    } else {
      continue;
    }
    out.emplace_back(buf);
  }
  // The addresses were copied out as strings, so the list that getifaddrs allocated can go.
  freeifaddrs(list);
  return out;
}

// A colon is taken as the sign of an IPv6 literal, which a URL needs in brackets: host "::1" is
// written as "[::1]" before the port. The host must therefore come without a port.
std::string httpAddress(const std::string& host, int port) {
  bool v6 = host.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace

std::vector<std::string> diagnosticsNetworkAddresses(
    std::string_view bind_address, int port,
    const std::optional<std::vector<std::string>>& interfaces) {
  // Without a positive port there is no address to show.
  if (port <= 0) return {};
  std::string b(base::TrimSpace(bind_address));
  // Loopback comes first and is the whole answer for an empty bind address, "localhost" or a
  // loopback IP.
  std::vector<std::string> out = {httpAddress("127.0.0.1", port)};
  if (b.empty() || base::EqualFoldASCII(b, "localhost")) return out;
  const std::optional<http::IPAddress> ip =
      http::ParseIPAddress(b).transform([](const http::IPAddress& a) { return a.Unmapped(); });
  bool unspecified = ip && ip->IsUnspecified();
  bool loopback = ip && ip->IsLoopback();
  if (unspecified) {
    // An empty list passed in is used as given; only a missing one makes the host's interfaces be
    // read. If that read fails, loopback alone is returned.
    auto addrs = interfaces ? interfaces : osInterfaceAddresses();
    if (!addrs) return out;
    std::vector<std::string> rest;
    for (const auto& a : *addrs) {
      std::string shown = shownIPv4(a);
      if (!shown.empty()) rest.push_back(httpAddress(shown, port));
    }
    // std::unique removes only neighbouring duplicates, so the sort has to come first. It also
    // keeps the output the same when the interfaces are listed in another order.
    std::sort(rest.begin(), rest.end());
    rest.erase(std::unique(rest.begin(), rest.end()), rest.end());
    for (auto& r : rest) {
      if (r != out[0]) out.push_back(std::move(r));
    }
    return out;
  }
  if (loopback) return out;
  // Bound to one specific address or name, the server is listed under that alone, without the
  // loopback entry.
  return {httpAddress(b, port)};
}

}  // namespace velmora::api
