// The system configuration record: time-outs, buffer sizes and limits of the
// server and the runner, with their built-in defaults.
//
// The record is what ConfigLoader (config_loader.h) gives after merging the
// optional velmora-server.yaml with the defaults. Times are whole seconds,
// sizes are counts of entries unless the name says bytes.
//
//   config::SystemConfig cfg = config::Defaults();
//   auto idle = std::chrono::seconds(cfg.acp.idle_timeout);
//   auto streaming = config::DefaultStreamingConfigWith(cfg.streaming);
//
// Thread-safety: plain values; a record may be shared read-only between
// threads once built.
#pragma once

#include <cstdint>
#include <string>

namespace velmora::config {

// http
struct HTTPConfig {
  int64_t read_timeout = 0;        // seconds for reading a whole request
  int64_t idle_timeout = 0;        // seconds an idle keep-alive connection is kept
  int64_t first_byte_timeout = 0;  // seconds a new connection may stay silent
  int64_t header_timeout = 0;      // seconds from a request's first byte to the end of its head
  // Seconds a response write may go without the peer taking a byte before
  // its connection is closed (a stream whose reader stopped reading).
  int64_t write_stall_timeout = 0;

  bool operator==(const HTTPConfig&) const = default;
};

// acp.jsonrpc
struct JSONRPCConfig {
  int64_t incoming_buffer = 0;  // used when streaming.jsonrpc_incoming_buffer gives none
  int64_t error_buffer = 0;     // used when streaming.jsonrpc_error_buffer gives none
  int64_t max_line_bytes = 0;   // the longest line read from an agent; longer is dropped

  bool operator==(const JSONRPCConfig&) const = default;
};

// acp
struct ACPConfig {
  int64_t capability_request_timeout = 0;
  int64_t permission_request_timeout = 0;  // 0: no limit
  int64_t terminal_wait_timeout = 0;
  int64_t terminal_output_max_bytes = 0;
  int64_t prompt_timeout = 0;           // 0: falls back to capability_request_timeout
  int64_t prompt_idle_timeout = 0;      // 0: no limit
  int64_t prompt_absolute_timeout = 0;  // 0: no limit
  int64_t idle_timeout = 0;             // an explicit 0 in the file is kept
  int64_t event_buffer_size = 0;
  int64_t debug_buffer_size = 0;
  int64_t debug_buffer_max_bytes = 0;
  int64_t debug_message_buffer = 0;
  JSONRPCConfig jsonrpc;

  bool operator==(const ACPConfig&) const = default;
};

// streaming; also handed on its own to the streaming buffer set-up.
struct StreamingConfig {
  int64_t turn_inbox_buffer_size = 0;
  int64_t turn_downstream_buffer_size = 0;
  int64_t workspace_subscriber_buffer = 0;
  int64_t turn_subscriber_buffer = 0;
  int64_t acp_event_buffer_size = 0;
  int64_t jsonrpc_incoming_buffer = 0;
  int64_t jsonrpc_error_buffer = 0;

  bool operator==(const StreamingConfig&) const = default;
};

// permissions
struct PermissionsConfig {
  int64_t request_timeout = 0;  // 0: no limit

  bool operator==(const PermissionsConfig&) const = default;
};

// mcp
struct MCPConfig {
  int64_t max_file_size = 0;
  int64_t max_output_size = 0;
  int64_t max_search_results = 0;
  int64_t max_list_results = 0;
  int64_t command_timeout = 0;
  int64_t approval_timeout = 0;
  int64_t tool_request_timeout = 0;

  bool operator==(const MCPConfig&) const = default;
};

// external_api
struct ExternalAPIConfig {
  int64_t lexmar_timeout = 0;

  bool operator==(const ExternalAPIConfig&) const = default;
};

// auth_session
struct AuthSessionConfig {
  std::string browser_cookie_name;
  int64_t browser_cookie_max_age = 0;

  bool operator==(const AuthSessionConfig&) const = default;
};

// latency_diagnostics
struct LatencyDiagnosticsConfig {
  bool enabled = false;  // an explicit false in the file is kept
  int64_t max_spans = 0;
  int64_t max_age_seconds = 0;
  double sentry_sample_rate = 0;  // an explicit 0 in the file is kept

  bool operator==(const LatencyDiagnosticsConfig&) const = default;
};

// The whole configuration. A value-initialised record is all zero (the state
// a file is decoded into); Defaults() gives the built-in values.
struct SystemConfig {
  int64_t version = 0;
  HTTPConfig http;
  ACPConfig acp;
  StreamingConfig streaming;
  PermissionsConfig perms;
  MCPConfig mcp;
  ExternalAPIConfig ext_api;
  AuthSessionConfig auth_session;
  LatencyDiagnosticsConfig latency_diagnostics;

  bool operator==(const SystemConfig&) const = default;
};

// The size every streaming queue gets when the configuration gives none.
inline constexpr int64_t kDefaultStreamingBufferSize = 100000;

// A fresh record holding exactly the built-in defaults, version 1.
SystemConfig Defaults();

// `in` with every field that is 0 or negative replaced by
// kDefaultStreamingBufferSize; positive fields are kept.
StreamingConfig DefaultStreamingConfigWith(StreamingConfig in);

}  // namespace velmora::config
