#include "cmd/velmora/commands.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>

#include "app/servergraph/serve_command.h"
#include "base/context.h"
#include "base/env.h"
#include "base/json.h"
#include "base/log/log.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "cmd/velmora/error_reporting.h"
#include "cmd/velmora/log_file.h"
#include "cmd/velmora/signals.h"
#include "paths/paths.h"

namespace velmora::cli {
namespace {

constexpr const char* kRootLong =
    "Velmora is an agentic development environment: AI coding agents work on your\n"
    "projects in workspaces, sessions and chats.\n"
    "\n"
    "Interfaces:\n"
    "  - HTTP server with REST and server-sent events\n"
    "  - Terminal UI\n"
    "  - Web browser interface\n"
    "  - ACP protocol for IDE integration\n"
    "\n"
    "Use \"velmora [command] --help\" for more information about a command.";

constexpr const char* kAPILong =
    "Start the HTTP API server without the web frontend: a headless server for\n"
    "outside front ends and for development.\n"
    "\n"
    "Examples:\n"
    "  velmora api\n"
    "  velmora api --port 3000\n"
    "  velmora api -p 0\n"
    "  velmora api -p 0 --json";

constexpr const char* kWebLong =
    "Start the server with the API and the embedded web frontend at \"/\", and open\n"
    "it in the browser (unless --no-browser is given).\n"
    "\n"
    "Examples:\n"
    "  velmora web\n"
    "  velmora web --port 3000\n"
    "  velmora web -p 0\n"
    "  velmora web -p 0 --json\n"
    "  velmora web --no-browser";

constexpr const char* kVersionLong =
    "Show the version, commit hash and build date. They are stamped at build time;\n"
    "an unstamped build reads \"dev\" and \"unknown\".\n"
    "\n"
    "Examples:\n"
    "  velmora version\n"
    "  velmora version --short\n"
    "  velmora version --json";

// Whether `path` names something inside the directory `dir` (both made
// absolute and normalised, without following links).
bool IsInside(const std::string& path, const std::string& dir) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(path, ec).lexically_normal();
  std::filesystem::path d = std::filesystem::absolute(dir, ec).lexically_normal();
  if (ec) return false;
  if (!d.has_filename()) d = d.parent_path();  // "a/b/" -> "a/b"
  auto [dir_end, path_at] = std::mismatch(d.begin(), d.end(), p.begin(), p.end());
  return dir_end == d.end() && path_at != p.end();
}

// Opens a URL in the user's browser without waiting for the opener.
base::Status OpenBrowser(const std::string& url) {
#ifdef __APPLE__
  return base::SpawnDetached({"open", url});
#else
  return base::SpawnDetached({"xdg-open", url});
#endif
}

void AddCommonServeFlags(CLI::App* cmd, ServeOptions& o) {
  cmd->add_option("-p,--port", o.port, "Port to listen on (0 for auto-assign)")->default_val(8080);
  cmd->add_option(
      "--host", o.host,
      "Host/interface to listen on (default 127.0.0.1, or VELMORA_SERVER_BIND_ADDRESS)");
  cmd->add_flag("-v,--verbose", o.verbose, "Enable verbose logging");
  cmd->add_flag("--json", o.json, "Output startup info as JSON to stdout (for programmatic use)");
  cmd->add_option("--log-file", o.log_file, "Write logs to this file in addition to stderr");
}

// Everything between the logger and the teardown: the server (with its store,
// built by the composition root), serving and the signal wait. Destroying the
// server runs its cleanup whatever happened here, the store's close and the
// delivery of error reports last.
base::Status ServeWithObservability(const ServeOptions& o, const BuildInfo& build,
                                    const std::string& log_path, log::Logger& logger,
                                    const ServerSentryRuntime& reporting) {
  // Working directory.
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  if (ec) return base::Fail(base::Errorf("failed to get working directory: {}", ec.message()));
  std::string workspace = (o.web && !o.workspace.empty()) ? o.workspace : cwd;

  // The server configuration. `web` always uses SQLite at its default path.
  servergraph::Config config;
  config.workspace = workspace;
  config.port = o.port;
  config.bind_address = ResolveServerBindAddress(o.host);
  config.verbose = o.verbose;
  config.version = build.version;
  config.trust_all_paths = o.web ? o.trust_all_paths : false;
  config.serve_frontend = o.web;
  config.logger = logger;
  config.handler_wrapper = [reporting](http::Handler h) {
    return reporting.WrapHandler(std::move(h));
  };
  config.terminal_websocket_allowed_origins =
      CommaSeparatedOriginsFromEnv("VELMORA_TERMINAL_WS_ALLOWED_ORIGINS");
  config.http_allowed_origins = CommaSeparatedOriginsFromEnv("VELMORA_HTTP_ALLOWED_ORIGINS");
  config.log_file_path = log_path;
  // A log file path always exists, so the diagnostics log always runs.
  config.diagnostics_log_interval =
      log_path.empty() ? std::chrono::nanoseconds(0) : std::chrono::minutes(15);
  config.allow_local_attachment_path_copy = LocalAttachmentPathCopyEnabledFromEnv();
  config.store_driver = o.web ? "sqlite" : o.store_driver;
  config.db_path = o.web ? "" : o.db_path;
  config.fallback_workspace_path = o.web ? o.workspace : "";
  config.yolo_mode = o.web ? false : (o.yolo || YoloFromEnv());
  // A stuck cleanup step cannot hold the process past this.
  config.cleanup_deadline = servergraph::CleanupDeadlineFromEnv();
  config.turn_cancel_grace = servergraph::TurnCancelGraceFromEnv();
  config.queue_max_items = servergraph::QueueMaxItemsFromEnv();

  // The store, the identity resolver over it, and the server.
  auto server = servergraph::NewCommandServer(
      {.config = std::move(config),
       .identity_display_name = o.web ? "Local Velmora server" : "Local Velmora API server",
       .log_store_initialized = !o.web,
       .flush_error_reports = [reporting] { reporting.Flush(); }});
  if (!server) return base::Fail(server.error());

  // Context and signal queue before the server starts, so a signal
  // that arrives during start-up is kept for the wait below.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  SignalQueue signals;

  auto port = (*server)->Start(ctx, o.port);
  if (!port) {
    cancel();
    return base::Fail(base::Wrap(port.error(), "failed to start server"));
  }

  // The loopback URL, or the bound address where 127.0.0.1 would not
  // reach the server (an IPv6 loopback or a specific address).
  std::string url = (*server)->URL();

  auto stop = [&]() -> base::Status {
    cancel();
    auto s = (*server)->Shutdown();
    if (!s) {
      logger.Error("shutdown error", {log::Err(s.error())});
      return s;
    }
    // The server's own shutdown logs "server stopped".
    return base::Ok();
  };

  if (o.json) {
    nlohmann::ordered_json j;
    j["logFilePath"] = log_path;
    j["port"] = *port;
    j["url"] = url;
    std::string line = base::DumpJSON(j) + "\n";
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() ||
        std::fflush(stdout) != 0) {
      base::Error err = base::Errorf("failed to write startup JSON: {}", std::strerror(errno));
      (void)stop();
      return base::Fail(err);
    }
  }

  logger.Info(o.web ? "server listening" : "API server listening (no frontend)",
              {log::Int("port", *port), log::String("url", url)});

  if (o.web && !o.no_browser && !o.json) {
    if (auto s = OpenBrowser(url); !s) logger.Warn("failed to open browser", {log::Err(s.error())});
  }

  int sig = signals.Wait();
  logger.Info("received signal, shutting down", {log::String("signal", SignalName(sig))});

  // The signal queue stays in force until we return, so a second
  // signal during the shutdown is swallowed.
  return stop();
}

}  // namespace

std::string VersionOutput(const BuildInfo& build, bool short_form, bool json) {
  if (short_form) return build.version + "\n";
  if (json) {
    nlohmann::ordered_json j;
    j["version"] = build.version;
    j["commit"] = build.commit;
    j["date"] = build.date;
    return base::DumpJSONIndent(j, 2) + "\n";
  }
  return fmt::format("velmora version {} (commit: {}, built: {})\n", build.version, build.commit,
                     build.date);
}

base::Status CheckPort(int64_t port) {
  if (port < 0 || port > 65535)
    return base::Fail(base::Errorf("port must be 0-65535, got {}", port));
  return base::Ok();
}

std::string ResolveServerBindAddress(const std::string& host_flag) {
  std::string host = std::string(base::TrimSpace(host_flag));
  if (!host.empty()) return host;
  std::string env = base::EnvTrimmed("VELMORA_SERVER_BIND_ADDRESS");
  if (!env.empty()) return env;
  return "127.0.0.1";
}

std::optional<std::vector<std::string>> CommaSeparatedOriginsFromEnv(const char* name) {
  std::string raw = base::EnvTrimmed(name);
  if (raw.empty()) return std::nullopt;
  std::vector<std::string> out;
  std::vector<std::string> seen;
  for (const std::string& piece : base::Split(raw, ",")) {
    std::string origin = std::string(base::TrimSpace(piece));
    if (origin.empty()) continue;
    std::string key = base::ToLowerASCII(origin);
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(key);
    out.push_back(origin);
  }
  return out;
}

bool LocalAttachmentPathCopyEnabledFromEnv() {
  return base::EnvTrimmed("VELMORA_LOCAL_ATTACHMENT_PATH_COPY") == "1";
}

bool YoloFromEnv() { return base::Getenv("VELMORA_YOLO") == "1"; }

base::Status RunServe(const ServeOptions& o, const BuildInfo& build) {
  const char* command = o.web ? "web" : "api";

  // Nothing is opened yet, so failures need no teardown.
  VM_RETURN_IF_ERROR(CheckPort(o.port));
  auto env = paths::Resolve();
  if (!env) return base::Fail(base::Wrap(env.error(), "resolve runtime environment"));
  auto log_path = resolveLogFilePath(o.log_file, *env);
  if (!log_path) return base::Fail(base::Wrap(log_path.error(), "resolve log file path"));

  // The data directory holds the database with provider keys and secrets.
  // When the log file goes inside it, create it owner-only before the log
  // file's directories can create it with wider permissions; otherwise leave
  // it to whatever first puts something in it (the SQLite store does).
  if (auto data_dir = paths::DataDir(*env); data_dir && IsInside(*log_path, *data_dir)) {
    (void)::mkdir(data_dir->c_str(), 0700);
  }
  // The writer is never freed: the process default logger keeps
  // referring to it (closed, so its records reach standard error only) until
  // the very end of the process, static destruction included.
  auto writer = openLogFile(*log_path);
  if (!writer) return base::Fail(base::Wrap(writer.error(), "failed to open log file"));
  RotatingFileWriter* log_writer = writer->release();

  log::Logger logger =
      withBaseAttrs(newLogger(o.verbose ? log::Level::kDebug : log::Level::kInfo, log_writer), *env,
                    command, build.version);
  log::SetDefault(logger);

  // From here on the final error is reported.
  const ServerSentryRuntime reporting =
      newServerSentryRuntime(logger, build.version, paths::Name(*env));

  emitDBPathOverrideWarning(logger, *env);

  // The store is closed and the reports of the run are delivered by the
  // server's cleanup, inside; what remains is the final error, then the log
  // file.
  base::Status result = ServeWithObservability(o, build, *log_path, logger, reporting);

  if (!result) {
    reporting.CaptureError(result.error(), {{"command", command}}, {});
    reporting.Flush();
  }
  (void)log_writer->Close();
  return result;
}

int Main(int argc, char** argv) {
  const BuildInfo build = CurrentBuildInfo();

  CLI::App app{std::string("Spec-native Agentic Development Environment\n\n") + kRootLong,
               "velmora"};
  app.require_subcommand(0, 1);

  ServeOptions api_opts;
  CLI::App* api = app.add_subcommand("api", "Start API server only (no web frontend)");
  api->footer(kAPILong);
  AddCommonServeFlags(api, api_opts);
  api->add_option("--store-driver", api_opts.store_driver, "Storage driver: memory or sqlite")
      ->default_val("sqlite");
  api->add_option("--db-path", api_opts.db_path,
                  "SQLite database path (default: env-scoped, resolved from VELMORA_ENV via "
                  "internal/paths)");
  api->add_flag("--yolo", api_opts.yolo, "Enable YOLO mode (auto-approve all permissions)");

  ServeOptions web_opts;
  web_opts.web = true;
  CLI::App* web = app.add_subcommand("web", "Start web server with browser interface");
  web->footer(kWebLong);
  AddCommonServeFlags(web, web_opts);
  web->add_flag("--no-browser", web_opts.no_browser, "Don't open browser automatically");
  web->add_option("--workspace", web_opts.workspace,
                  "Workspace directory (also used as fallback workspace when provided)");
  // On unless turned off with --trust-all-paths=false; no default is shown
  // beside the name, the help text says it.
  web->add_flag("--trust-all-paths", web_opts.trust_all_paths,
                "Allow ACP agents to access files outside workspace (default: true)");

  bool version_short = false;
  bool version_json = false;
  CLI::App* version = app.add_subcommand("version", "Show version information");
  version->alias("v");
  version->footer(kVersionLong);
  version->add_flag("--short", version_short, "Show only version number");
  version->add_flag("--json", version_json, "Output as JSON");

  CLI::App* tui = app.add_subcommand("tui", "Start terminal user interface");
  CLI::App* acp = app.add_subcommand("acp", "Run in ACP mode for IDE integration");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and its kind end successfully with the parser's own output; a
    // mistake on the command line is a failure like any other.
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(e);
    std::cerr << "Error: " << e.what() << std::endl;
    return 1;
  }

  base::Status result = base::Ok();
  if (*api) {
    result = RunServe(api_opts, build);
  } else if (*web) {
    result = RunServe(web_opts, build);
  } else if (*version) {
    std::cout << VersionOutput(build, version_short, version_json) << std::flush;
  } else if (*tui) {
    std::cout << "TUI mode - launches terminal interface\n"
                 "This feature will be implemented in a future release.\n"
              << std::flush;
  } else if (*acp) {
    std::cout << "ACP mode - IDE integration protocol\n"
                 "This feature will be implemented in a future release.\n"
              << std::flush;
  } else {
    std::cout << app.help() << std::flush;
  }

  if (!result) {
    std::cerr << "Error: " << result.error().message() << std::endl;
    return 1;
  }
  return 0;
}

}  // namespace velmora::cli
