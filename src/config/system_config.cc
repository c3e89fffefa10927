#include "config/system_config.h"

namespace velmora::config {

SystemConfig Defaults() {
  SystemConfig c;
  c.version = 1;

  c.HTTP.read_timeout = 30;
  c.HTTP.idle_timeout = 120;
  c.HTTP.first_byte_timeout = 5;
  c.HTTP.header_timeout = 5;

  c.ACP.capability_request_timeout = 30;
  c.ACP.permission_request_timeout = 0;
  c.ACP.terminal_wait_timeout = 300;
  c.ACP.terminal_output_max_bytes = 1048576;
  c.ACP.prompt_timeout = 0;
  c.ACP.prompt_idle_timeout = 0;
  c.ACP.prompt_absolute_timeout = 0;
  c.ACP.idle_timeout = 2700;
  c.ACP.event_buffer_size = 2048;
  c.ACP.debug_buffer_size = 1000;
  c.ACP.debug_buffer_max_bytes = 52428800;
  c.ACP.debug_message_buffer = 100;
  c.ACP.JSONRPC.incoming_buffer = 1000;
  c.ACP.JSONRPC.error_buffer = 10;

  c.Streaming = DefaultStreamingConfigWith(StreamingConfig{});

  c.Perms.request_timeout = 0;

  c.MCP.max_file_size = 10485760;
  c.MCP.max_output_size = 1048576;
  c.MCP.max_search_results = 100;
  c.MCP.max_list_results = 1000;
  c.MCP.command_timeout = 60;
  c.MCP.approval_timeout = 300;
  c.MCP.tool_request_timeout = 300;

  c.ExtAPI.lexmar_timeout = 10;

  c.AuthSession.browser_cookie_name = "velmora_refresh";
  c.AuthSession.browser_cookie_max_age = 315360000;  // 3650 days

  c.LatencyDiagnostics.enabled = true;
  c.LatencyDiagnostics.max_spans = 2000;
  c.LatencyDiagnostics.max_age_seconds = 1200;
  c.LatencyDiagnostics.sentry_sample_rate = 0.01;
  return c;
}

StreamingConfig DefaultStreamingConfigWith(StreamingConfig in) {
  for (int64_t* field :
       {&in.turn_inbox_buffer_size, &in.turn_downstream_buffer_size,
        &in.workspace_subscriber_buffer, &in.turn_subscriber_buffer, &in.acp_event_buffer_size,
        &in.jsonrpc_incoming_buffer, &in.jsonrpc_error_buffer}) {
    if (*field <= 0) *field = kDefaultStreamingBufferSize;
  }
  return in;
}

}  // namespace velmora::config
