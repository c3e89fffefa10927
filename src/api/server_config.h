// The server configuration: what the serving commands set and the server's
// start-up reads. Kept apart from the server so the route registration can
// read it without seeing the server.
//
//   Config config;
//   config.port = 0;
//   config.store = store;
//   auto server = NewServer(config);
//
// Thread-safety: a plain value.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/serving/request_identity.h"
#include "api/store/store.h"
#include "base/http/handler.h"
#include "base/log/log.h"
#include "config/system_config.h"

namespace velmora::api {

// The server configuration. Fields left empty take the server's defaults.
struct Config {
  std::string workspace;
  int64_t port = 0;
  std::string bind_address;
  bool verbose = false;
  std::string version;
  bool trust_all_paths = false;
  bool serve_frontend = false;
  std::optional<log::Logger> logger;
  http::Middleware handler_wrapper;
  std::shared_ptr<RequestIdentityResolver> request_identity_resolver;
  std::optional<std::vector<std::string>> terminal_websocket_allowed_origins;
  std::optional<std::vector<std::string>> http_allowed_origins;
  // Trust any "localhost"/loopback origin whatever its port (a local
  // front-end dev server). Off unless set here or by
  // VELMORA_HTTP_ALLOW_LOOPBACK_ORIGINS=1.
  bool http_allow_loopback_origins = false;
  // Honour X-Forwarded-Host/-Proto and Forwarded: only behind a proxy that
  // sets them. Off unless set here or by VELMORA_TRUSTED_PROXY=1.
  bool trust_forwarded_headers = false;
  std::chrono::nanoseconds diagnostics_log_interval{0};
  std::string log_file_path;
  std::string store_driver;
  std::string db_path;
  std::string attachment_artifacts_path;
  bool allow_local_attachment_path_copy = false;
  std::shared_ptr<store_interface::Store> store;
  std::string execution_mode;
  std::string deployment_surface;
  std::string e2b_api_key;
  std::string e2b_template_id;
  std::string e2b_api_base_url;
  std::string engine_public_url;
  std::string fallback_workspace_path;
  bool yolo_mode = false;
  std::optional<config::SystemConfig> system_config;
};

}  // namespace velmora::api
