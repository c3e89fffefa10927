/*
 * Turns sandbox operations into calls on the service client and maps the answers to the
 * provider-neutral records of the execution plane. Create and Connect cache a sandbox's
 * credentials once an id and access token are present; RunBackground reads that cache and falls
 * back to Connect when it is empty, and Kill drops the entry. Lease times come from the service
 * when it reports an end, otherwise from the injected clock plus a duration. Resume and
 * ExtendLease sort their failures into missing sandbox, unavailable provider or anything else,
 * while the other operations pass client errors on without that sorting.
 */
#include "executionplane/e2b/backend.h"

#include <re2/re2.h>

#include "base/strings.h"
#include "executionplane/records.h"

namespace velmora::e2b {
namespace {

using executionplane::BackgroundCommandRequest;
using executionplane::CommandHandle;
using executionplane::CreateSandboxRequest;
using executionplane::SandboxInstance;
using executionplane::SandboxListFilter;

constexpr std::string_view kProvider = "e2b";
// Upper bound on how long a background start is watched, however long the command itself may run.
constexpr std::chrono::seconds kMaxObserveAfterStart{2};

base::Error Fail(std::string_view text) { return base::Error::New(std::string(text)); }

// "%w: %w": the text of both, matching both.
base::Error WrapBoth(const base::Error& kind, const base::Error& err) {
  // The text reads kind first, then cause, as in "execution sandbox not found: e2b sandbox not
  // found". Joining the two as the cause lets base::Is match either, so callers can test the
  // neutral kind or the service's own error.
  return base::Error::WithCause(kind.message() + ": " + err.message(),
                                base::Error::Join({kind, err}));
}

// A failure of the HTTP exchange as the HTTP client reports it names the
// request: "Post \"http://...\": connect: connection refused".
bool IsTransportFailure(const base::Error& err) {
  // Function-local static, so the pattern is compiled once and shared by later calls.
  static const RE2 kRequest(R"(^[A-Za-z]+ "https?://)");
  // The status check comes first because an answer with an HTTP status proves the exchange worked,
  // even if its text happens to name the request.
  return !base::Is(err, ErrE2BAPIStatus) && RE2::PartialMatch(err.message(), kRequest);
}

// Cancellation counts as unavailable along with deadlines and server-side statuses: in each case
// the call gave no verdict on the sandbox itself.
bool IsProviderUnavailableError(const base::Error& err) {
  return base::Is(err, ErrE2BAPIServerStatus) || base::Is(err, base::ErrDeadlineExceeded) ||
         base::Is(err, base::ErrCanceled) || IsTransportFailure(err);
}

}  // namespace

base::Error ClassifyResumeError(const base::Error& err) {
  // Tested before availability, so an error matching both groups is reported as a missing sandbox.
  if (base::Is(err, ErrE2BSandboxNotFound)) {
    return WrapBoth(executionplane::ErrSandboxNotFound, err);
  }
  if (IsProviderUnavailableError(err)) {
    return WrapBoth(executionplane::ErrSandboxProviderUnavailable, err);
  }
  return err;
}

// The service client is built even when options supply a replacement, so an invalid config is
// refused in both cases. The replacement then wins, and a missing clock or logger gets the system
// clock or the default logger.
base::Result<std::shared_ptr<Backend>> NewBackend(const Config& cfg, BackendOptions options) {
  std::shared_ptr<const E2BClient> client = options.client;
  auto built = Client::New(cfg);
  if (!built) return std::unexpected(built.error());
  if (!client) client = *built;
  auto now = options.now ? options.now : [] { return std::chrono::system_clock::now(); };
  return std::make_shared<Backend>(
      cfg, std::move(client), options.logger ? *options.logger : log::Default(), std::move(now));
}

Backend::Backend(Config cfg, std::shared_ptr<const E2BClient> client, log::Logger logger,
                 std::function<base::TimePoint()> now)
    : cfg_(std::move(cfg)),
      client_(std::move(client)),
      logger_(std::move(logger)),
      now_(std::move(now)) {}

// The entry is assembled before the lock is taken, leaving only the map assignment under it.
// Storing the same id again replaces the whole entry, which is how a reconnect refreshes a token.
void Backend::StoreController(const Sandbox& sb) {
  Credentials c{sb.template_id, sb.sandbox_id, sb.envd_access_token, sb.traffic_access_token,
                sb.domain};
  std::lock_guard lock(mu_);
  controllers_[sb.sandbox_id] = std::move(c);
}

// Returns a copy, so the caller can keep using the credentials after the lock is released even if
// another thread kills the sandbox meanwhile.
std::optional<Backend::Credentials> Backend::Controller(std::string_view sandbox_id) const {
  std::string id = base::Trimmed(sandbox_id);
  std::lock_guard lock(mu_);
  auto it = controllers_.find(id);
  if (it == controllers_.end()) return std::nullopt;
  return it->second;
}

void Backend::RemoveController(std::string_view sandbox_id) {
  std::string id = base::Trimmed(sandbox_id);
  std::lock_guard lock(mu_);
  controllers_.erase(id);
}

bool Backend::HasController(std::string_view sandbox_id) const {
  return Controller(sandbox_id).has_value();
}

// A zero start time means the service reported none; the current time stands in, so repeated calls
// for such a sandbox can give different values.
base::TimePoint Backend::CreatedAt(const Sandbox& sb) const {
  return sb.started_at != base::TimePoint{} ? sb.started_at : now_();
}

// Three sources in order: the end the service reported, now plus d, now plus the configured
// default when d is zero or negative. With a default of ten minutes, no reported end and d = 0, a
// call at 12:00 yields 12:10. If neither duration is positive the result is the zero time, meaning
// no known expiry.
base::TimePoint Backend::LeaseExpiresAt(const Sandbox& sb, std::chrono::nanoseconds d) const {
  if (sb.end_at != base::TimePoint{}) return sb.end_at;
  if (d.count() <= 0) d = cfg_.default_timeout;
  if (d.count() <= 0) return {};
  return now_() + std::chrono::duration_cast<base::TimePoint::duration>(d);
}

namespace {

// Create and Connect run this before caching, so a blank id or blank access token never enters the
// credentials map.
base::Status RequireSecureSandbox(const Sandbox& sb) {
  if (base::TrimSpace(sb.sandbox_id).empty())
    return std::unexpected(Fail("e2b sandbox id is required"));
  if (base::TrimSpace(sb.envd_access_token).empty()) {
    return std::unexpected(ErrSecureSandboxAccessRequired);
  }
  return {};
}

}  // namespace

base::Result<SandboxInstance> Backend::Create(const base::Context& ctx,
                                              const CreateSandboxRequest& req) {
  // The public constructor accepts any client pointer, including null, so each operation that
  // needs the client checks it first.
  if (!client_) return std::unexpected(Fail("e2b backend is not configured"));
  // Public URLs need consent from both the request and the config. A mismatch is refused here,
  // before a sandbox exists, rather than silently downgraded.
  if (req.network_policy.allow_public_urls && !cfg_.allow_public_urls) {
    return std::unexpected(ErrPublicTrafficDisabled);
  }
  // The request's template wins over the configured one; both are trimmed first, so a template of
  // only spaces counts as absent.
  std::string template_id = base::Trimmed(req.template_id);
  if (template_id.empty()) template_id = base::Trimmed(cfg_.template_id);
  if (template_id.empty()) return std::unexpected(ErrTemplateIDRequired);
  std::chrono::nanoseconds lifetime = req.timeout.count() > 0 ? req.timeout : cfg_.default_timeout;
  CreateSandboxInput in{.template_id = template_id, .timeout = lifetime};
  if (auto env = SanitizeSandboxEnvironment(req.environment)) in.environment = std::move(*env);
  in.metadata = {{"execution_plane_owner", "velmora-engine"},
                 {"account_id", base::Trimmed(req.account_id)},
                 {"workspace_id", base::Trimmed(req.workspace_id)},
                 {"workspace_project_id", base::Trimmed(req.workspace_project_id)}};
  // Blank ids are left out rather than sent as empty strings. A request with only an account and a
  // workspace carries three metadata entries, the owner included.
  std::erase_if(in.metadata, [](const auto& kv) { return kv.second.empty(); });
  in.allow_public_traffic = req.network_policy.allow_public_urls && cfg_.allow_public_urls;
  in.allow_internet_access = true;

  auto sb = client_->CreateSandbox(ctx, in);
  if (!sb) return std::unexpected(sb.error());
  if (auto st = RequireSecureSandbox(*sb); !st) {
    // A sandbox we cannot reach safely is not left running.
    std::string id = base::Trimmed(sb->sandbox_id);
    // Without an id there is nothing to delete, so only the original refusal is returned.
    if (!id.empty()) {
      if (auto del = client_->DeleteSandbox(ctx, id);
          !del && !base::Is(del.error(), ErrE2BSandboxNotFound)) {
        // Both errors are joined because the sandbox may still be running: the caller can match
        // the refusal and also learn which id was left behind.
        return std::unexpected(base::Error::Join(
            {st.error(), base::Wrap(del.error(), "delete sandbox after create failure {}", id)}));
      }
    }
    return std::unexpected(st.error());
  }
  StoreController(*sb);
  std::string reported = base::Trimmed(sb->template_id);
  // The template the service reports is preferred over the one requested. Passing the raw request
  // timeout is fine for the lease, since LeaseExpiresAt applies the same default that was used for
  // the lifetime.
  return SandboxInstance{.id = sb->sandbox_id,
                         .provider = std::string(kProvider),
                         .template_id = reported.empty() ? template_id : reported,
                         .status = sb->environment_status,
                         .created_at = CreatedAt(*sb),
                         .lease_expires_at = LeaseExpiresAt(*sb, req.timeout)};
}

base::Result<SandboxInstance> Backend::Connect(const base::Context& ctx,
                                               const std::string& sandbox_id) {
  if (!client_) return std::unexpected(Fail("e2b backend is not configured"));
  auto got = client_->ConnectSandbox(ctx, sandbox_id, cfg_.default_timeout);
  if (!got) return std::unexpected(got.error());
  // An empty answer becomes a blank Sandbox, which the next check rejects for its missing id.
  Sandbox sb = got->value_or(Sandbox{});
  if (auto st = RequireSecureSandbox(sb); !st) return std::unexpected(st.error());
  StoreController(sb);
  return SandboxInstance{.id = sb.sandbox_id,
                         .provider = std::string(kProvider),
                         .template_id = sb.template_id,
                         .status = sb.environment_status,
                         .created_at = CreatedAt(sb),
                         .lease_expires_at = LeaseExpiresAt(sb, cfg_.default_timeout)};
}

base::Result<CommandHandle> Backend::RunBackground(const base::Context& ctx,
                                                   const std::string& sandbox_id,
                                                   const BackgroundCommandRequest& req) {
  if (!client_) return std::unexpected(Fail("e2b backend is not configured"));
  std::string id = base::Trimmed(sandbox_id);
  if (id.empty()) return std::unexpected(Fail("sandbox id is required"));
  // Checked before any request; it also guarantees that command[0] exists and that size() - 1
  // below cannot wrap around.
  if (req.command.empty() || base::TrimSpace(req.command[0]).empty()) {
    return std::unexpected(Fail("background command is required"));
  }
  auto creds = Controller(id);
  if (!creds) {
    // Nothing cached: the server restarted or another process made it.
    if (auto c = Connect(ctx, id); !c) return std::unexpected(c.error());
    // Read again instead of using Connect's result, because SandboxInstance does not carry the
    // access token. The entry can still be absent, for instance when a concurrent Kill removed it.
    creds = Controller(id);
    if (!creds) return std::unexpected(ErrSecureSandboxAccessRequired);
  }
  StartProcessInput in{.sandbox_id = id,
                       .envd_access_token = creds->envd_access_token,
                       .domain = creds->domain,
                       .command = base::Trimmed(req.command[0])};
  for (size_t i = 1; i < req.command.size(); ++i) in.args.push_back(base::Trimmed(req.command[i]));
  if (auto env = SanitizeCommandEnvironment(req.environment)) in.envs = std::move(*env);
  // The purpose doubles as the process tag and, further down, as a fallback id for the handle.
  in.tag = base::Trimmed(req.purpose);
  in.timeout = req.timeout.count() > 0 ? req.timeout : cfg_.default_timeout;
  // Watches for the shorter of the request's timeout and two seconds: 500 ms gives 500 ms, ten
  // minutes gives two seconds. An unset timeout also gives two seconds, although the process
  // itself then gets the default timeout.
  in.observe_after_start = req.timeout.count() > 0 && req.timeout < kMaxObserveAfterStart
                               ? req.timeout
                               : std::chrono::nanoseconds(kMaxObserveAfterStart);
  auto handle = client_->StartProcess(ctx, in);
  if (!handle) {
    // "command" is the program's own (the serving command), among the
    // logger's attributes.
    logger_.Error("e2b background process start failed",
                  {log::String("sandbox_id", id), log::String("purpose", in.tag),
                   log::String("process_command", in.command),
                   log::Int("arg_count", static_cast<int64_t>(req.command.size() - 1)),
                   log::Err(handle.error())});
    return std::unexpected(handle.error());
  }
  // The handle id is never blank: the service's id, then the tag, then the sandbox id with
  // ":background" appended. The handle keeps the command as the caller wrote it, while the service
  // received trimmed words.
  std::string hid = base::Trimmed(handle->id);
  if (hid.empty()) hid = in.tag;
  if (hid.empty()) hid = id + ":background";
  return CommandHandle{.id = hid, .sandbox_id = id, .command = req.command, .started_at = now_()};
}

base::Result<SandboxInstance> Backend::ExtendLease(const base::Context& ctx,
                                                   const std::string& sandbox_id,
                                                   std::chrono::nanoseconds duration) {
  if (!client_) return std::unexpected(Fail("e2b backend is not configured"));
  std::string id = base::Trimmed(sandbox_id);
  if (id.empty()) return std::unexpected(Fail("sandbox id is required"));
  if (duration.count() <= 0) {
    return std::unexpected(Fail("sandbox lease extension duration is required"));
  }
  if (auto st = client_->RefreshSandbox(ctx, id, duration); !st) {
    return std::unexpected(ClassifyResumeError(st.error()));
  }
  auto creds = Controller(id);
  // Built without asking the service for the sandbox's state: ready is assumed from the successful
  // refresh, the creation time stays zero, and the template is blank when no credentials are
  // cached here. The expiry counts from now, not from the previous lease end.
  return SandboxInstance{
      .id = id,
      .provider = std::string(kProvider),
      .template_id = creds ? creds->template_id : "",
      .status = std::string(executionplane::kEnvironmentStatusReady),
      .created_at = {},
      .lease_expires_at = now_() + std::chrono::duration_cast<base::TimePoint::duration>(duration)};
}

base::Status Backend::Kill(const base::Context& ctx, const std::string& sandbox_id) {
  if (!client_) return std::unexpected(Fail("e2b backend is not configured"));
  // A sandbox already gone counts as killed, which makes repeated kills succeed. On any other
  // failure the credentials stay cached, as the sandbox may still be alive.
  if (auto st = client_->DeleteSandbox(ctx, sandbox_id);
      !st && !base::Is(st.error(), ErrE2BSandboxNotFound)) {
    return st;
  }
  RemoveController(sandbox_id);
  return {};
}

// Errors come back as the client gave them; unlike Resume, they are not sorted into the neutral
// kinds.
base::Status Backend::Pause(const base::Context& ctx, const std::string& sandbox_id) {
  if (!client_) return std::unexpected(Fail("e2b backend is not configured"));
  return client_->PauseSandbox(ctx, sandbox_id);
}

base::Status Backend::Resume(const base::Context& ctx, const std::string& sandbox_id) {
  if (!client_) return std::unexpected(Fail("e2b backend is not configured"));
  if (auto st = client_->ResumeSandbox(ctx, sandbox_id); !st) {
    return std::unexpected(ClassifyResumeError(st.error()));
  }
  return {};
}

// Listing leaves the credentials cache alone, so a sandbox found only this way is still
// reconnected on its first background start.
base::Result<std::vector<SandboxInstance>> Backend::List(const base::Context& ctx,
                                                         const SandboxListFilter& filter) {
  if (!client_) return std::unexpected(Fail("e2b backend is not configured"));
  auto listed = client_->ListSandboxes(ctx);
  if (!listed) return std::unexpected(listed.error());
  std::vector<SandboxInstance> out;
  for (const auto& sb : *listed) {
    // Status is the one filter field applied here; an empty status lets every sandbox through.
    if (!filter.status.empty() && sb.environment_status != filter.status) continue;
    out.push_back({.id = sb.sandbox_id,
                   .provider = std::string(kProvider),
                   .template_id = sb.template_id,
                   .status = sb.environment_status,
                   .created_at = CreatedAt(sb),
                   .lease_expires_at = LeaseExpiresAt(sb, cfg_.default_timeout)});
  }
  return out;
}

}  // namespace velmora::e2b
