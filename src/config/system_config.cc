/*
 * Builds the built-in configuration and fills gaps in the streaming sizes. Defaults() starts from
 * an all-zero record and sets the fields one by one, handing the streaming section to
 * DefaultStreamingConfigWith(), which can also be called alone on a partly filled section. Neither
 * keeps state between calls.
 */
#include "config/system_config.h"

namespace velmora::config {

SystemConfig Defaults() {
  SystemConfig c;
  c.version = 1;

  c.http.read_timeout = 30;
  c.http.idle_timeout = 120;
  c.http.first_byte_timeout = 5;
  c.http.header_timeout = 5;
  c.http.write_stall_timeout = 60;

  c.acp.capability_request_timeout = 30;
  c.acp.permission_request_timeout = 0;
  c.acp.terminal_wait_timeout = 300;
  c.acp.terminal_output_max_bytes = 1048576;
  c.acp.prompt_timeout = 0;
  c.acp.prompt_idle_timeout = 0;
  c.acp.prompt_absolute_timeout = 0;
  c.acp.idle_timeout = 2700;
  c.acp.event_buffer_size = 2048;
  c.acp.debug_buffer_size = 1000;
  // 50 * 1024 * 1024 bytes.
  c.acp.debug_buffer_max_bytes = 52428800;
  c.acp.debug_message_buffer = 100;
  c.acp.jsonrpc.incoming_buffer = 1000;
  c.acp.jsonrpc.error_buffer = 10;
  c.acp.jsonrpc.max_line_bytes = int64_t{64} << 20;

  // Every field of the empty section is 0, so all of them come back as 100000.
  c.streaming = DefaultStreamingConfigWith(StreamingConfig{});

  c.perms.request_timeout = 0;

  c.mcp.max_file_size = 10485760;
  c.mcp.max_output_size = 1048576;
  c.mcp.max_search_results = 100;
  c.mcp.max_list_results = 1000;
  c.mcp.command_timeout = 60;
  c.mcp.approval_timeout = 300;
  c.mcp.tool_request_timeout = 300;

  c.ext_api.lexmar_timeout = 10;

  c.auth_session.browser_cookie_name = "velmora_refresh";
  c.auth_session.browser_cookie_max_age = 315360000;  // 3650 days

  c.latency_diagnostics.enabled = true;
  c.latency_diagnostics.max_spans = 2000;
  c.latency_diagnostics.max_age_seconds = 1200;
  c.latency_diagnostics.sentry_sample_rate = 0.01;
  return c;
}

StreamingConfig DefaultStreamingConfigWith(StreamingConfig in) {
  // The pointers refer to the by-value parameter, so the caller's record is untouched. A new
  // StreamingConfig field must be listed here, or a 0 in it stays 0.
  for (int64_t* field :
       {&in.turn_inbox_buffer_size, &in.turn_downstream_buffer_size,
        &in.workspace_subscriber_buffer, &in.turn_subscriber_buffer, &in.acp_event_buffer_size,
        &in.jsonrpc_incoming_buffer, &in.jsonrpc_error_buffer}) {
    if (*field <= 0) *field = kDefaultStreamingBufferSize;
  }
  return in;
}

}  // namespace velmora::config
