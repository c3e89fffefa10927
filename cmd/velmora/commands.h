// The velmora command tree: `api`, `web`, `version` (alias `v`), `tui`, `acp`.
//
// Main parses the command line and runs the chosen command; a command that
// fails has "Error: <message>" printed on standard error and exits with 1.
// The serving commands own the process: they open the log file, build the
// logger and error reporting, create the store and the server, wait for a
// termination signal and tear everything down in reverse order.
//
//   int main(int argc, char** argv) { return velmora::cli::Main(argc, argv); }
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "cmd/velmora/build_info.h"

namespace velmora::cli {

// Runs the program; returns the exit status.
int Main(int argc, char** argv);

// Flags of the serving commands (`web` leaves the store and yolo flags unset).
struct ServeOptions {
  bool web = false;
  int64_t port = 8080;
  std::string host;
  bool verbose = false;
  bool json = false;
  std::string log_file;
  std::string store_driver = "sqlite";
  std::string db_path;
  bool yolo = false;
  bool no_browser = false;
  std::string workspace;
  bool trust_all_paths = true;
};

// Runs `api` or `web` in the foreground until a termination signal.
base::Status RunServe(const ServeOptions& options, const BuildInfo& build);

// `version` output: plain, --short (wins over --json) or --json.
std::string VersionOutput(const BuildInfo& build, bool short_form, bool json);

// "port must be 0-65535, got N" for a port outside 0..65535.
base::Status CheckPort(int64_t port);

// --host trimmed, else VELMORA_SERVER_BIND_ADDRESS trimmed, else "127.0.0.1".
std::string ResolveServerBindAddress(const std::string& host_flag);

// The comma-separated origin list of an environment variable: no list when
// the value is blank; pieces trimmed, empty ones skipped, case-insensitive
// duplicates dropped keeping the first spelling.
std::optional<std::vector<std::string>> CommaSeparatedOriginsFromEnv(const char* name);

// VELMORA_LOCAL_ATTACHMENT_PATH_COPY trimmed is exactly "1".
bool LocalAttachmentPathCopyEnabledFromEnv();

// VELMORA_YOLO is exactly "1" (not trimmed).
bool YoloFromEnv();

}  // namespace velmora::cli
