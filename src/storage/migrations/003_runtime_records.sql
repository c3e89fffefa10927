-- +goose Up

-- Every runtime record below carries the scope (account_id, workspace_id, root_chat_id,
-- chat_id); (workspace_id, account_id) always references the workspace's own account.

-- Scheduled tasks: background tasks of a workspace project. Nothing in this server writes
-- the scheduler tables; the diagnostics and inbox reads show what a database holds.
CREATE TABLE scheduled_tasks (
    id TEXT PRIMARY KEY,
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    workspace_id TEXT NOT NULL,
    workspace_project_id TEXT NOT NULL,
    task_type TEXT NOT NULL CHECK (trim(task_type) <> ''),
    mode TEXT NOT NULL CHECK (mode IN ('scheduled', 'triggered', 'maintenance')),
    status TEXT NOT NULL CHECK (status IN ('enabled', 'disabled')),
    schedule_spec TEXT NOT NULL DEFAULT '{}',
    coalesce_key TEXT,
    priority INTEGER NOT NULL DEFAULT 100 CHECK (priority >= 0),
    payload TEXT NOT NULL DEFAULT '{}',
    created_by_user_id TEXT NOT NULL,
    next_run_at TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    disabled_at TEXT,
    FOREIGN KEY (workspace_id, account_id)
        REFERENCES workspaces(id, account_id) ON DELETE CASCADE,
    FOREIGN KEY (workspace_project_id, workspace_id)
        REFERENCES workspace_projects(id, workspace_id) ON DELETE CASCADE,
    FOREIGN KEY (account_id, created_by_user_id)
        REFERENCES account_memberships(account_id, user_id) ON DELETE CASCADE
);

CREATE INDEX idx_scheduled_tasks_due
    ON scheduled_tasks (status, next_run_at, priority, created_at);
CREATE UNIQUE INDEX idx_scheduled_tasks_coalesce
    ON scheduled_tasks (workspace_id, workspace_project_id, task_type, coalesce_key)
    WHERE coalesce_key IS NOT NULL AND trim(coalesce_key) <> '' AND disabled_at IS NULL;

-- Task runs: one execution of a scheduled task.
CREATE TABLE task_runs (
    id TEXT PRIMARY KEY,
    task_id TEXT NOT NULL REFERENCES scheduled_tasks(id) ON DELETE CASCADE,
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    workspace_id TEXT NOT NULL,
    workspace_project_id TEXT NOT NULL,
    task_type TEXT NOT NULL CHECK (trim(task_type) <> ''),
    status TEXT NOT NULL CHECK (status IN ('pending', 'running', 'completed', 'failed',
                                           'blocked', 'cancelled', 'lost_runtime')),
    trigger_kind TEXT NOT NULL
        CHECK (trigger_kind IN ('manual', 'scheduled', 'event', 'startup', 'maintenance')),
    trigger_payload TEXT NOT NULL DEFAULT '{}',
    lease_owner TEXT,
    lease_expires_at TEXT,
    heartbeat_at TEXT,
    attempt INTEGER NOT NULL DEFAULT 1 CHECK (attempt > 0),
    priority INTEGER NOT NULL DEFAULT 100 CHECK (priority >= 0),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    started_at TEXT,
    completed_at TEXT,
    failed_at TEXT,
    blocked_at TEXT,
    cancelled_at TEXT,
    result TEXT NOT NULL DEFAULT '{}',
    error_code TEXT,
    error_message TEXT,
    FOREIGN KEY (workspace_id, account_id)
        REFERENCES workspaces(id, account_id) ON DELETE CASCADE,
    FOREIGN KEY (workspace_project_id, workspace_id)
        REFERENCES workspace_projects(id, workspace_id) ON DELETE CASCADE
);

CREATE INDEX idx_task_runs_claim
    ON task_runs (status, priority, created_at) WHERE status = 'pending';
CREATE INDEX idx_task_runs_scope
    ON task_runs (workspace_id, workspace_project_id, status, created_at);
-- A task has at most one pending or running run.
CREATE UNIQUE INDEX idx_task_runs_active_by_task
    ON task_runs (task_id) WHERE status IN ('pending', 'running');

-- Task leases and task run events: kept in the schema for the scheduler; never read or
-- written by this server.
CREATE TABLE task_leases (
    id TEXT PRIMARY KEY,
    task_run_id TEXT NOT NULL REFERENCES task_runs(id) ON DELETE CASCADE,
    lease_owner TEXT NOT NULL,
    lease_expires_at TEXT NOT NULL
);

CREATE TABLE task_run_events (
    id TEXT PRIMARY KEY,
    task_run_id TEXT NOT NULL REFERENCES task_runs(id) ON DELETE CASCADE,
    event_type TEXT NOT NULL,
    payload TEXT NOT NULL DEFAULT '{}',
    created_at TEXT NOT NULL
);

-- Inbox items: notes that tasks leave for the user of a workspace project.
CREATE TABLE inbox_items (
    id TEXT PRIMARY KEY,
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    workspace_id TEXT NOT NULL,
    workspace_project_id TEXT NOT NULL,
    source_kind TEXT NOT NULL CHECK (trim(source_kind) <> ''),
    source_id TEXT NOT NULL CHECK (trim(source_id) <> ''),
    title TEXT NOT NULL CHECK (trim(title) <> ''),
    summary TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL CHECK (status IN ('unread', 'read', 'dismissed')),
    priority INTEGER NOT NULL DEFAULT 100 CHECK (priority >= 0),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    read_at TEXT,
    dismissed_at TEXT,
    FOREIGN KEY (workspace_id, account_id)
        REFERENCES workspaces(id, account_id) ON DELETE CASCADE,
    FOREIGN KEY (workspace_project_id, workspace_id)
        REFERENCES workspace_projects(id, workspace_id) ON DELETE CASCADE
);

CREATE INDEX idx_inbox_items_unread
    ON inbox_items (account_id, workspace_id, workspace_project_id, priority, created_at)
    WHERE status = 'unread';

-- Automation definitions and runs: kept in the schema for automations; nothing writes them.
-- Agent runs name an automation run, and the scope triggers of agent_runs read its task run
-- and project.
CREATE TABLE automation_definitions (
    id TEXT PRIMARY KEY,
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    workspace_id TEXT NOT NULL,
    FOREIGN KEY (workspace_id, account_id)
        REFERENCES workspaces(id, account_id) ON DELETE CASCADE
);

CREATE TABLE automation_runs (
    id TEXT PRIMARY KEY,
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    workspace_id TEXT NOT NULL,
    workspace_project_id TEXT NOT NULL,
    task_run_id TEXT REFERENCES task_runs(id) ON DELETE SET NULL,
    FOREIGN KEY (workspace_id, account_id)
        REFERENCES workspaces(id, account_id) ON DELETE CASCADE,
    FOREIGN KEY (workspace_project_id, workspace_id)
        REFERENCES workspace_projects(id, workspace_id) ON DELETE CASCADE
);

-- Thread roots: one row per chat that heads a tree of sub-threads.
CREATE TABLE thread_roots (
    root_chat_id TEXT PRIMARY KEY REFERENCES chats(id) ON DELETE CASCADE,
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    workspace_id TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    FOREIGN KEY (workspace_id, account_id)
        REFERENCES workspaces(id, account_id) ON DELETE CASCADE
);

CREATE INDEX idx_thread_roots_workspace ON thread_roots (account_id, workspace_id, updated_at);

-- +goose StatementBegin
CREATE TRIGGER thread_roots_validate_insert
BEFORE INSERT ON thread_roots
FOR EACH ROW
BEGIN
    SELECT RAISE(ABORT, 'thread topology ownership mismatch')
    WHERE NOT EXISTS (
        SELECT 1 FROM chats c
        JOIN sessions s ON s.id = c.session_id
        JOIN workspaces w ON w.id = s.workspace_id
        WHERE c.id = NEW.root_chat_id
          AND s.workspace_id = NEW.workspace_id
          AND w.account_id = NEW.account_id
    );
END;
-- +goose StatementEnd

-- +goose StatementBegin
CREATE TRIGGER thread_roots_validate_update
BEFORE UPDATE ON thread_roots
FOR EACH ROW
BEGIN
    SELECT RAISE(ABORT, 'thread topology ownership mismatch')
    WHERE NOT EXISTS (
        SELECT 1 FROM chats c
        JOIN sessions s ON s.id = c.session_id
        JOIN workspaces w ON w.id = s.workspace_id
        WHERE c.id = NEW.root_chat_id
          AND s.workspace_id = NEW.workspace_id
          AND w.account_id = NEW.account_id
    );
END;
-- +goose StatementEnd

-- Chat relationships: parent-to-child links of a sub-thread tree, each carrying its root.
CREATE TABLE chat_relationships (
    id TEXT PRIMARY KEY,
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    workspace_id TEXT NOT NULL,
    root_chat_id TEXT NOT NULL REFERENCES chats(id) ON DELETE CASCADE,
    parent_chat_id TEXT NOT NULL REFERENCES chats(id) ON DELETE CASCADE,
    child_chat_id TEXT NOT NULL REFERENCES chats(id) ON DELETE CASCADE,
    relation_kind TEXT NOT NULL CHECK (relation_kind IN ('subthread', 'agent_planner',
        'agent_executor', 'agent_reviewer', 'coordinator', 'workflow_agent', 'third_party_flow')),
    created_by_user_id TEXT NOT NULL,
    created_by_agent_run_id TEXT,
    workflow_instance_id TEXT,
    agent_name TEXT,
    source_artifact_id TEXT,
    sort_order INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    archived_at TEXT,
    FOREIGN KEY (workspace_id, account_id)
        REFERENCES workspaces(id, account_id) ON DELETE CASCADE,
    FOREIGN KEY (root_chat_id) REFERENCES thread_roots(root_chat_id) ON DELETE CASCADE,
    FOREIGN KEY (account_id, created_by_user_id)
        REFERENCES account_memberships(account_id, user_id) ON DELETE CASCADE
);

CREATE INDEX idx_chat_relationships_root
    ON chat_relationships (account_id, workspace_id, root_chat_id, sort_order, created_at);
CREATE INDEX idx_chat_relationships_parent
    ON chat_relationships (account_id, workspace_id, parent_chat_id, sort_order, created_at);
-- A chat has at most one active parent.
CREATE UNIQUE INDEX idx_chat_relationships_child_active_parent
    ON chat_relationships (child_chat_id) WHERE archived_at IS NULL;
CREATE UNIQUE INDEX idx_chat_relationships_active_pair_kind
    ON chat_relationships (parent_chat_id, child_chat_id, relation_kind) WHERE archived_at IS NULL;

-- +goose StatementBegin
CREATE TRIGGER chat_relationships_validate_insert
BEFORE INSERT ON chat_relationships
FOR EACH ROW
BEGIN
    SELECT RAISE(ABORT, 'thread topology ownership mismatch')
    WHERE NOT EXISTS (
              SELECT 1 FROM thread_roots tr
              WHERE tr.root_chat_id = NEW.root_chat_id
                AND tr.account_id = NEW.account_id
                AND tr.workspace_id = NEW.workspace_id)
       OR NEW.child_chat_id = NEW.root_chat_id
       OR NOT EXISTS (
              SELECT 1 FROM chats c
              JOIN sessions s ON s.id = c.session_id
              JOIN workspaces w ON w.id = s.workspace_id
              WHERE c.id = NEW.root_chat_id
                AND s.workspace_id = NEW.workspace_id
                AND w.account_id = NEW.account_id)
       OR NOT EXISTS (
              SELECT 1 FROM chats c
              JOIN sessions s ON s.id = c.session_id
              JOIN workspaces w ON w.id = s.workspace_id
              WHERE c.id = NEW.parent_chat_id
                AND s.workspace_id = NEW.workspace_id
                AND w.account_id = NEW.account_id)
       OR NOT EXISTS (
              SELECT 1 FROM chats c
              JOIN sessions s ON s.id = c.session_id
              JOIN workspaces w ON w.id = s.workspace_id
              WHERE c.id = NEW.child_chat_id
                AND s.workspace_id = NEW.workspace_id
                AND w.account_id = NEW.account_id)
       OR NOT EXISTS (
              SELECT 1 FROM workspace_memberships m
              WHERE m.workspace_id = NEW.workspace_id
                AND m.account_id = NEW.account_id
                AND m.user_id = NEW.created_by_user_id)
       OR (NEW.parent_chat_id <> NEW.root_chat_id
           AND NOT EXISTS (
               SELECT 1 FROM chat_relationships r
               WHERE r.child_chat_id = NEW.parent_chat_id
                 AND r.account_id = NEW.account_id
                 AND r.workspace_id = NEW.workspace_id
                 AND r.root_chat_id = NEW.root_chat_id
                 AND r.archived_at IS NULL));
END;
-- +goose StatementEnd

-- +goose StatementBegin
CREATE TRIGGER chat_relationships_validate_update
BEFORE UPDATE ON chat_relationships
FOR EACH ROW
BEGIN
    SELECT RAISE(ABORT, 'thread topology immutable relationship identity')
    WHERE NEW.account_id IS NOT OLD.account_id
       OR NEW.workspace_id IS NOT OLD.workspace_id
       OR NEW.root_chat_id IS NOT OLD.root_chat_id
       OR NEW.parent_chat_id IS NOT OLD.parent_chat_id
       OR NEW.child_chat_id IS NOT OLD.child_chat_id
       OR NEW.created_by_user_id IS NOT OLD.created_by_user_id;
    SELECT RAISE(ABORT, 'thread topology cannot archive relationship with active children')
    WHERE OLD.archived_at IS NULL
      AND NEW.archived_at IS NOT NULL
      AND EXISTS (
          SELECT 1 FROM chat_relationships r
          WHERE r.parent_chat_id = NEW.child_chat_id
            AND r.account_id = NEW.account_id
            AND r.workspace_id = NEW.workspace_id
            AND r.root_chat_id = NEW.root_chat_id
            AND r.archived_at IS NULL);
    SELECT RAISE(ABORT, 'thread topology ownership mismatch')
    WHERE NOT EXISTS (
              SELECT 1 FROM thread_roots tr
              WHERE tr.root_chat_id = NEW.root_chat_id
                AND tr.account_id = NEW.account_id
                AND tr.workspace_id = NEW.workspace_id)
       OR NEW.child_chat_id = NEW.root_chat_id
       OR NOT EXISTS (
              SELECT 1 FROM chats c
              JOIN sessions s ON s.id = c.session_id
              JOIN workspaces w ON w.id = s.workspace_id
              WHERE c.id = NEW.root_chat_id
                AND s.workspace_id = NEW.workspace_id
                AND w.account_id = NEW.account_id)
       OR NOT EXISTS (
              SELECT 1 FROM chats c
              JOIN sessions s ON s.id = c.session_id
              JOIN workspaces w ON w.id = s.workspace_id
              WHERE c.id = NEW.parent_chat_id
                AND s.workspace_id = NEW.workspace_id
                AND w.account_id = NEW.account_id)
       OR NOT EXISTS (
              SELECT 1 FROM chats c
              JOIN sessions s ON s.id = c.session_id
              JOIN workspaces w ON w.id = s.workspace_id
              WHERE c.id = NEW.child_chat_id
                AND s.workspace_id = NEW.workspace_id
                AND w.account_id = NEW.account_id)
       OR (NEW.parent_chat_id <> NEW.root_chat_id
           AND NOT EXISTS (
               SELECT 1 FROM chat_relationships r
               WHERE r.child_chat_id = NEW.parent_chat_id
                 AND r.account_id = NEW.account_id
                 AND r.workspace_id = NEW.workspace_id
                 AND r.root_chat_id = NEW.root_chat_id
                 AND r.archived_at IS NULL));
END;
-- +goose StatementEnd

-- Agent runs: the durable record of one agent's work inside a thread.
CREATE TABLE agent_runs (
    id TEXT PRIMARY KEY,
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    workspace_id TEXT NOT NULL,
    root_chat_id TEXT NOT NULL REFERENCES chats(id) ON DELETE CASCADE,
    chat_id TEXT NOT NULL REFERENCES chats(id) ON DELETE CASCADE,
    parent_run_id TEXT REFERENCES agent_runs(id) ON DELETE SET NULL,
    workflow_instance_id TEXT REFERENCES workflow_instances(id) ON DELETE SET NULL,
    automation_run_id TEXT REFERENCES automation_runs(id) ON DELETE SET NULL,
    task_run_id TEXT REFERENCES task_runs(id) ON DELETE SET NULL,
    agent_name TEXT NOT NULL CHECK (trim(agent_name) <> ''),
    agent_kind TEXT NOT NULL CHECK (trim(agent_kind) <> ''),
    trigger_kind TEXT NOT NULL CHECK (trigger_kind IN ('manual', 'scheduled', 'event',
                                                       'startup', 'maintenance', 'workflow')),
    runtime_kind TEXT NOT NULL CHECK (runtime_kind IN ('llm', 'acp', 'third_party')),
    provider_type TEXT NOT NULL CHECK (trim(provider_type) <> ''),
    provider_name TEXT NOT NULL CHECK (trim(provider_name) <> ''),
    model TEXT CHECK (model IS NULL OR trim(model) <> ''),
    status TEXT NOT NULL CHECK (status IN ('running', 'blocked', 'completed', 'failed',
                                           'cancelled', 'abandoned')),
    scope_snapshot TEXT NOT NULL DEFAULT '{}',
    budget_snapshot TEXT NOT NULL DEFAULT '{}',
    started_by_user_id TEXT,
    system_actor TEXT,
    started_at TEXT NOT NULL,
    last_activity_at TEXT NOT NULL,
    completed_at TEXT,
    status_reason TEXT CHECK (status_reason IS NULL OR trim(status_reason) <> ''),
    CHECK (runtime_kind <> 'llm' OR (model IS NOT NULL AND trim(model) <> '')),
    CHECK (trim(coalesce(started_by_user_id, '')) <> '' OR trim(coalesce(system_actor, '')) <> ''),
    FOREIGN KEY (workspace_id, account_id)
        REFERENCES workspaces(id, account_id) ON DELETE CASCADE,
    FOREIGN KEY (account_id, started_by_user_id)
        REFERENCES account_memberships(account_id, user_id) ON DELETE CASCADE
);

CREATE INDEX idx_agent_runs_chat
    ON agent_runs (account_id, workspace_id, chat_id, status, last_activity_at);
CREATE INDEX idx_agent_runs_root
    ON agent_runs (account_id, workspace_id, root_chat_id, status, last_activity_at);
CREATE INDEX idx_agent_runs_workflow
    ON agent_runs (account_id, workspace_id, workflow_instance_id, agent_name, status)
    WHERE workflow_instance_id IS NOT NULL;
CREATE INDEX idx_agent_runs_automation
    ON agent_runs (account_id, workspace_id, automation_run_id, task_run_id, status)
    WHERE automation_run_id IS NOT NULL OR task_run_id IS NOT NULL;
-- A task run starts at most one agent run.
CREATE UNIQUE INDEX idx_agent_runs_task_run_unique
    ON agent_runs (task_run_id) WHERE task_run_id IS NOT NULL;

-- A run that names both an automation run and a task run must name a pair that belongs
-- together: the automation run points at that task run, and both are of the run's account,
-- workspace and the same project.

-- +goose StatementBegin
CREATE TRIGGER trg_agent_runs_insert_automation_task_scope
BEFORE INSERT ON agent_runs
FOR EACH ROW
WHEN NEW.automation_run_id IS NOT NULL AND NEW.task_run_id IS NOT NULL
BEGIN
    SELECT RAISE(ABORT, 'agent_runs automation task scope mismatch')
    WHERE NOT EXISTS (
        SELECT 1 FROM automation_runs au
        JOIN task_runs tr ON tr.id = au.task_run_id
        WHERE au.id = NEW.automation_run_id
          AND au.task_run_id = NEW.task_run_id
          AND au.account_id = NEW.account_id
          AND au.workspace_id = NEW.workspace_id
          AND tr.account_id = NEW.account_id
          AND tr.workspace_id = NEW.workspace_id
          AND tr.workspace_project_id = au.workspace_project_id
    );
END;
-- +goose StatementEnd

-- +goose StatementBegin
CREATE TRIGGER trg_agent_runs_update_automation_task_scope
BEFORE UPDATE ON agent_runs
FOR EACH ROW
WHEN NEW.automation_run_id IS NOT NULL AND NEW.task_run_id IS NOT NULL
BEGIN
    SELECT RAISE(ABORT, 'agent_runs automation task scope mismatch')
    WHERE NOT EXISTS (
        SELECT 1 FROM automation_runs au
        JOIN task_runs tr ON tr.id = au.task_run_id
        WHERE au.id = NEW.automation_run_id
          AND au.task_run_id = NEW.task_run_id
          AND au.account_id = NEW.account_id
          AND au.workspace_id = NEW.workspace_id
          AND tr.account_id = NEW.account_id
          AND tr.workspace_id = NEW.workspace_id
          AND tr.workspace_project_id = au.workspace_project_id
    );
END;
-- +goose StatementEnd

-- Agent run edges: delegation, review, blocking and continuation links between two runs.
CREATE TABLE agent_run_edges (
    id TEXT PRIMARY KEY,
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    workspace_id TEXT NOT NULL,
    parent_run_id TEXT NOT NULL REFERENCES agent_runs(id) ON DELETE CASCADE,
    child_run_id TEXT NOT NULL REFERENCES agent_runs(id) ON DELETE CASCADE,
    relation_kind TEXT NOT NULL
        CHECK (relation_kind IN ('delegates_to', 'reviews', 'blocks', 'continues')),
    created_at TEXT NOT NULL,
    CHECK (parent_run_id <> child_run_id),
    FOREIGN KEY (workspace_id, account_id)
        REFERENCES workspaces(id, account_id) ON DELETE CASCADE,
    UNIQUE (parent_run_id, child_run_id, relation_kind)
);

CREATE INDEX idx_agent_run_edges_parent
    ON agent_run_edges (account_id, workspace_id, parent_run_id, created_at);
CREATE INDEX idx_agent_run_edges_child
    ON agent_run_edges (account_id, workspace_id, child_run_id, created_at);

-- Agent run usage events: the ledger of counted usage events, keyed by the source event id
-- so an event delivered twice is counted once.
CREATE TABLE agent_run_usage_events (
    id TEXT PRIMARY KEY,
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    workspace_id TEXT NOT NULL,
    run_id TEXT NOT NULL REFERENCES agent_runs(id) ON DELETE CASCADE,
    input_tokens INTEGER NOT NULL DEFAULT 0 CHECK (input_tokens >= 0),
    output_tokens INTEGER NOT NULL DEFAULT 0 CHECK (output_tokens >= 0),
    cached_input_tokens INTEGER NOT NULL DEFAULT 0 CHECK (cached_input_tokens >= 0),
    reasoning_tokens INTEGER NOT NULL DEFAULT 0 CHECK (reasoning_tokens >= 0),
    tool_call_count INTEGER NOT NULL DEFAULT 0 CHECK (tool_call_count >= 0),
    estimated_cost_micros INTEGER NOT NULL DEFAULT 0 CHECK (estimated_cost_micros >= 0),
    created_at TEXT NOT NULL,
    FOREIGN KEY (workspace_id, account_id)
        REFERENCES workspaces(id, account_id) ON DELETE CASCADE
);

CREATE INDEX idx_agent_run_usage_events_run
    ON agent_run_usage_events (workspace_id, run_id, created_at);

-- Agent run usage summaries: one running total per run.
CREATE TABLE agent_run_usage_summaries (
    id TEXT PRIMARY KEY,
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    workspace_id TEXT NOT NULL,
    run_id TEXT NOT NULL REFERENCES agent_runs(id) ON DELETE CASCADE,
    input_tokens INTEGER NOT NULL DEFAULT 0 CHECK (input_tokens >= 0),
    output_tokens INTEGER NOT NULL DEFAULT 0 CHECK (output_tokens >= 0),
    cached_input_tokens INTEGER NOT NULL DEFAULT 0 CHECK (cached_input_tokens >= 0),
    reasoning_tokens INTEGER NOT NULL DEFAULT 0 CHECK (reasoning_tokens >= 0),
    tool_call_count INTEGER NOT NULL DEFAULT 0 CHECK (tool_call_count >= 0),
    estimated_cost_micros INTEGER NOT NULL DEFAULT 0 CHECK (estimated_cost_micros >= 0),
    updated_at TEXT NOT NULL,
    FOREIGN KEY (workspace_id, account_id)
        REFERENCES workspaces(id, account_id) ON DELETE CASCADE,
    UNIQUE (run_id)
);

CREATE INDEX idx_agent_run_usage_scope
    ON agent_run_usage_summaries (account_id, workspace_id, updated_at);

-- Runtime commands: durable, idempotent requests to start, steer or cancel a chat's turn.
-- The idempotency key is unique per workspace.
CREATE TABLE runtime_commands (
    id TEXT PRIMARY KEY,
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    workspace_id TEXT NOT NULL,
    root_chat_id TEXT NOT NULL REFERENCES chats(id) ON DELETE CASCADE,
    chat_id TEXT NOT NULL REFERENCES chats(id) ON DELETE CASCADE,
    command_type TEXT NOT NULL
        CHECK (command_type IN ('thread.turn.start', 'thread.turn.cancel', 'thread.turn.steer')),
    status TEXT NOT NULL CHECK (status IN ('accepted', 'claimed', 'running', 'completed',
                                           'failed', 'cancelled')),
    idempotency_key TEXT NOT NULL CHECK (trim(idempotency_key) <> ''),
    payload TEXT NOT NULL DEFAULT '{}',
    result TEXT NOT NULL DEFAULT '{}',
    requested_by_user_id TEXT NOT NULL,
    actor_server_installation_id TEXT NOT NULL REFERENCES server_installations(id),
    actor_auth_mode TEXT NOT NULL,
    created_at TEXT NOT NULL,
    claimed_at TEXT,
    completed_at TEXT,
    failed_at TEXT,
    cancelled_at TEXT,
    FOREIGN KEY (workspace_id, account_id)
        REFERENCES workspaces(id, account_id) ON DELETE CASCADE,
    FOREIGN KEY (account_id, requested_by_user_id)
        REFERENCES account_memberships(account_id, user_id) ON DELETE CASCADE
);

CREATE UNIQUE INDEX idx_runtime_commands_workspace_idempotency
    ON runtime_commands (workspace_id, idempotency_key);
CREATE INDEX idx_runtime_commands_status_claim ON runtime_commands (status, created_at);
CREATE INDEX idx_runtime_commands_thread
    ON runtime_commands (workspace_id, root_chat_id, chat_id, created_at);

-- Runtime command events: kept in the schema; never read or written by this server.
CREATE TABLE runtime_command_events (
    id TEXT PRIMARY KEY,
    command_id TEXT NOT NULL REFERENCES runtime_commands(id) ON DELETE CASCADE,
    account_id TEXT NOT NULL,
    workspace_id TEXT NOT NULL,
    root_chat_id TEXT NOT NULL,
    chat_id TEXT NOT NULL,
    event_type TEXT NOT NULL,
    payload TEXT NOT NULL DEFAULT '{}',
    created_at TEXT NOT NULL,
    FOREIGN KEY (workspace_id, account_id)
        REFERENCES workspaces(id, account_id) ON DELETE CASCADE
);

CREATE INDEX idx_runtime_command_events_command
    ON runtime_command_events (command_id, created_at);
CREATE INDEX idx_runtime_command_events_thread
    ON runtime_command_events (workspace_id, root_chat_id, chat_id, created_at);

-- Runtime events: the append-only durable turn event log, numbered per workspace and per
-- turn. turn_id is empty for an event of an agent run that belongs to no turn.
CREATE TABLE runtime_events (
    id TEXT PRIMARY KEY,
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    workspace_id TEXT NOT NULL,
    root_chat_id TEXT NOT NULL REFERENCES chats(id) ON DELETE CASCADE,
    chat_id TEXT NOT NULL REFERENCES chats(id) ON DELETE CASCADE,
    turn_id TEXT NOT NULL,
    run_id TEXT REFERENCES agent_runs(id) ON DELETE SET NULL,
    workspace_seq INTEGER NOT NULL CHECK (workspace_seq > 0),
    turn_seq INTEGER NOT NULL CHECK (turn_seq > 0),
    event_type TEXT NOT NULL CHECK (trim(event_type) <> ''),
    event_version INTEGER NOT NULL DEFAULT 1 CHECK (event_version > 0),
    payload TEXT NOT NULL DEFAULT '{}',
    privacy_class TEXT NOT NULL
        CHECK (privacy_class IN ('trace_safe', 'log_only', 'local_only', 'never_remote')),
    correlation_id TEXT,
    causation_id TEXT,
    source_command_id TEXT REFERENCES runtime_commands(id) ON DELETE SET NULL,
    created_at TEXT NOT NULL,
    FOREIGN KEY (workspace_id, account_id)
        REFERENCES workspaces(id, account_id) ON DELETE CASCADE
);

CREATE UNIQUE INDEX idx_runtime_events_workspace_seq
    ON runtime_events (workspace_id, workspace_seq);
CREATE UNIQUE INDEX idx_runtime_events_turn_seq
    ON runtime_events (workspace_id, root_chat_id, chat_id, turn_id, turn_seq);
CREATE INDEX idx_runtime_events_thread_replay
    ON runtime_events (workspace_id, root_chat_id, chat_id, workspace_seq);
CREATE INDEX idx_runtime_events_turn_replay
    ON runtime_events (workspace_id, root_chat_id, chat_id, turn_id, turn_seq);
CREATE INDEX idx_runtime_events_run
    ON runtime_events (workspace_id, run_id, workspace_seq) WHERE run_id IS NOT NULL;
CREATE INDEX idx_runtime_events_history_info
    ON runtime_events (chat_id, turn_id, workspace_seq) WHERE event_type = 'info_message';

-- Event outbox: rows for later delivery, written with the event they carry.
CREATE TABLE event_outbox (
    id TEXT PRIMARY KEY,
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    workspace_id TEXT NOT NULL,
    event_id TEXT NOT NULL REFERENCES runtime_events(id) ON DELETE CASCADE,
    aggregate_type TEXT NOT NULL CHECK (trim(aggregate_type) <> ''),
    aggregate_id TEXT NOT NULL CHECK (trim(aggregate_id) <> ''),
    topic TEXT NOT NULL CHECK (trim(topic) <> ''),
    delivery_scope TEXT NOT NULL CHECK (delivery_scope IN ('server_internal', 'external')),
    payload TEXT NOT NULL DEFAULT '{}',
    status TEXT NOT NULL CHECK (status IN ('pending', 'delivered', 'failed')),
    attempts INTEGER NOT NULL DEFAULT 0 CHECK (attempts >= 0),
    next_attempt_at TEXT,
    last_error TEXT,
    created_at TEXT NOT NULL,
    delivered_at TEXT,
    FOREIGN KEY (workspace_id, account_id)
        REFERENCES workspaces(id, account_id) ON DELETE CASCADE
);

CREATE INDEX idx_event_outbox_pending
    ON event_outbox (status, delivery_scope, next_attempt_at, created_at);
CREATE INDEX idx_event_outbox_event ON event_outbox (event_id);
CREATE INDEX idx_event_outbox_workspace ON event_outbox (workspace_id, created_at);

-- Runtime payload references: event payloads stored out of line (in a blob row or a local
-- file), with size, content hash, privacy class and retention.
CREATE TABLE runtime_payload_refs (
    id TEXT PRIMARY KEY,
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    workspace_id TEXT NOT NULL,
    root_chat_id TEXT NOT NULL REFERENCES chats(id) ON DELETE CASCADE,
    chat_id TEXT NOT NULL REFERENCES chats(id) ON DELETE CASCADE,
    turn_id TEXT NOT NULL,
    event_id TEXT NOT NULL,
    payload_kind TEXT NOT NULL CHECK (payload_kind IN ('provider_raw_event', 'tool_output',
        'terminal_output', 'file_diff', 'search_results', 'diagnostic_blob', 'artifact_manifest')),
    storage_kind TEXT NOT NULL CHECK (storage_kind IN ('sqlite_blob', 'local_file')),
    storage_key TEXT NOT NULL CHECK (trim(storage_key) <> ''),
    byte_length INTEGER NOT NULL CHECK (byte_length >= 0),
    content_hash TEXT NOT NULL CHECK (trim(content_hash) <> ''),
    privacy_class TEXT NOT NULL
        CHECK (privacy_class IN ('trace_safe', 'log_only', 'local_only', 'never_remote')),
    retention_policy TEXT NOT NULL
        CHECK (retention_policy IN ('bounded_local', 'external_outbox', 'ephemeral')),
    created_at TEXT NOT NULL,
    expires_at TEXT,
    CHECK (root_chat_id = chat_id),
    CHECK (privacy_class <> 'never_remote' OR retention_policy <> 'external_outbox'),
    FOREIGN KEY (workspace_id, account_id)
        REFERENCES workspaces(id, account_id) ON DELETE CASCADE
);

CREATE INDEX idx_runtime_payload_refs_event ON runtime_payload_refs (event_id);
CREATE INDEX idx_runtime_payload_refs_storage_key
    ON runtime_payload_refs (storage_kind, storage_key);
CREATE INDEX idx_runtime_payload_refs_thread
    ON runtime_payload_refs (workspace_id, root_chat_id, chat_id, turn_id, created_at);

-- A payload reference may not move away from, or become more private than, an agent
-- artifact or artifact link that names it. Ranks as in the agent artifact triggers.

-- +goose StatementBegin
CREATE TRIGGER trg_runtime_payload_refs_update_agent_artifact_scope
BEFORE UPDATE OF account_id, workspace_id, root_chat_id, chat_id, privacy_class
ON runtime_payload_refs
FOR EACH ROW
BEGIN
    SELECT RAISE(ABORT, 'runtime_payload_refs artifact scope mismatch')
    WHERE EXISTS (
              SELECT 1 FROM agent_artifacts a
              WHERE a.payload_ref_id = OLD.id
                AND (a.account_id <> NEW.account_id
                     OR a.workspace_id <> NEW.workspace_id
                     OR a.root_chat_id <> NEW.root_chat_id
                     OR a.chat_id <> NEW.chat_id
                     OR (CASE a.privacy_class
                             WHEN 'trace_safe' THEN 0 WHEN 'log_only' THEN 1
                             WHEN 'local_only' THEN 2 WHEN 'never_remote' THEN 3 ELSE -1 END)
                      < (CASE NEW.privacy_class
                             WHEN 'trace_safe' THEN 0 WHEN 'log_only' THEN 1
                             WHEN 'local_only' THEN 2 WHEN 'never_remote' THEN 3 ELSE 4 END)))
       OR EXISTS (
              SELECT 1 FROM agent_artifact_links l
              JOIN agent_artifacts a ON a.id = l.artifact_id
              WHERE l.linked_type = 'runtime_payload_ref'
                AND l.linked_id = OLD.id
                AND (l.account_id <> NEW.account_id
                     OR l.workspace_id <> NEW.workspace_id
                     OR a.root_chat_id <> NEW.root_chat_id
                     OR a.chat_id <> NEW.chat_id
                     OR (CASE a.privacy_class
                             WHEN 'trace_safe' THEN 0 WHEN 'log_only' THEN 1
                             WHEN 'local_only' THEN 2 WHEN 'never_remote' THEN 3 ELSE -1 END)
                      < (CASE NEW.privacy_class
                             WHEN 'trace_safe' THEN 0 WHEN 'log_only' THEN 1
                             WHEN 'local_only' THEN 2 WHEN 'never_remote' THEN 3 ELSE 4 END)));
END;
-- +goose StatementEnd

-- Runtime payload blobs: the bytes of a payload kept in the database; at most one per ref.
CREATE TABLE runtime_payload_blobs (
    payload_ref_id TEXT PRIMARY KEY REFERENCES runtime_payload_refs(id) ON DELETE CASCADE,
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    workspace_id TEXT NOT NULL,
    root_chat_id TEXT NOT NULL,
    chat_id TEXT NOT NULL REFERENCES chats(id) ON DELETE CASCADE,
    bytes BLOB NOT NULL,
    created_at TEXT NOT NULL,
    CHECK (root_chat_id = chat_id),
    FOREIGN KEY (workspace_id, account_id)
        REFERENCES workspaces(id, account_id) ON DELETE CASCADE
);

CREATE INDEX idx_runtime_payload_blobs_thread
    ON runtime_payload_blobs (workspace_id, root_chat_id, chat_id, created_at);

-- Runtime payload indexes: small searchable facts about a payload (preview, counters...).
CREATE TABLE runtime_payload_indexes (
    id TEXT PRIMARY KEY,
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    workspace_id TEXT NOT NULL,
    root_chat_id TEXT NOT NULL,
    chat_id TEXT NOT NULL REFERENCES chats(id) ON DELETE CASCADE,
    turn_id TEXT NOT NULL,
    payload_ref_id TEXT NOT NULL REFERENCES runtime_payload_refs(id) ON DELETE CASCADE,
    index_kind TEXT NOT NULL
        CHECK (index_kind IN ('preview', 'counter', 'status', 'path', 'mime_type')),
    index_key TEXT NOT NULL CHECK (trim(index_key) <> ''),
    preview TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL,
    CHECK (root_chat_id = chat_id),
    FOREIGN KEY (workspace_id, account_id)
        REFERENCES workspaces(id, account_id) ON DELETE CASCADE
);

CREATE INDEX idx_runtime_payload_indexes_ref
    ON runtime_payload_indexes (payload_ref_id, index_kind, index_key);
CREATE INDEX idx_runtime_payload_indexes_thread
    ON runtime_payload_indexes (workspace_id, root_chat_id, chat_id, turn_id, index_kind,
                                created_at);

-- Runtime turns: the durable copy of each turn's state; at most one active turn per chat.
CREATE TABLE runtime_turns (
    id TEXT PRIMARY KEY,
    account_id TEXT NOT NULL,
    workspace_id TEXT NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
    root_chat_id TEXT NOT NULL,
    chat_id TEXT NOT NULL REFERENCES chats(id) ON DELETE CASCADE,
    status TEXT NOT NULL CHECK (status IN ('running', 'waiting_for_permission', 'completed',
                                           'cancelled', 'failed')),
    provider_type TEXT NOT NULL,
    provider_name TEXT NOT NULL,
    last_seq INTEGER NOT NULL DEFAULT 0 CHECK (last_seq >= 0),
    cancellation_requested_at TEXT,
    cancellation_reason TEXT,
    started_at TEXT NOT NULL,
    completed_at TEXT,
    updated_at TEXT NOT NULL,
    CHECK (root_chat_id = chat_id)
);

CREATE UNIQUE INDEX idx_runtime_turns_active_chat
    ON runtime_turns (workspace_id, root_chat_id, chat_id)
    WHERE status IN ('running', 'waiting_for_permission');
CREATE INDEX idx_runtime_turns_thread
    ON runtime_turns (workspace_id, root_chat_id, chat_id, started_at);
CREATE INDEX idx_runtime_turns_status ON runtime_turns (workspace_id, status, updated_at);

-- Runtime pending permissions: durable copies of tool permission requests a turn waits on.
-- session_id is the agent's own protocol session id, not a server session.
CREATE TABLE runtime_pending_permissions (
    id TEXT PRIMARY KEY,
    account_id TEXT NOT NULL,
    workspace_id TEXT NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
    root_chat_id TEXT NOT NULL,
    chat_id TEXT NOT NULL REFERENCES chats(id) ON DELETE CASCADE,
    turn_id TEXT NOT NULL REFERENCES runtime_turns(id) ON DELETE CASCADE,
    session_id TEXT NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('pending', 'resolved', 'cancelled', 'expired')),
    tool_call_id TEXT,
    tool_title TEXT NOT NULL DEFAULT '',
    tool_kind TEXT NOT NULL DEFAULT '',
    tool_input TEXT NOT NULL DEFAULT '{}',
    options TEXT NOT NULL DEFAULT '[]',
    selected_option_id TEXT,
    resolution_reason TEXT,
    created_at TEXT NOT NULL,
    expires_at TEXT NOT NULL,
    resolved_at TEXT,
    updated_at TEXT NOT NULL,
    CHECK (root_chat_id = chat_id)
);

CREATE INDEX idx_runtime_pending_permissions_workspace_pending
    ON runtime_pending_permissions (workspace_id, created_at) WHERE status = 'pending';
CREATE INDEX idx_runtime_pending_permissions_chat_pending
    ON runtime_pending_permissions (workspace_id, root_chat_id, chat_id, created_at)
    WHERE status = 'pending';
CREATE INDEX idx_runtime_pending_permissions_turn
    ON runtime_pending_permissions (turn_id, status, created_at);

-- Usage log: the token usage ledger, one row per finished turn or context compaction.
CREATE TABLE usage_log (
    id TEXT PRIMARY KEY,
    chat_id TEXT NOT NULL REFERENCES chats(id) ON DELETE CASCADE,
    session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
    message_id TEXT REFERENCES messages(id) ON DELETE SET NULL,
    event_type TEXT NOT NULL CHECK (event_type IN ('turn_complete', 'compaction',
        'provider_start', 'provider_end', 'context_warning')),
    token_input INTEGER NOT NULL DEFAULT 0,
    token_output INTEGER NOT NULL DEFAULT 0,
    token_cache_read INTEGER NOT NULL DEFAULT 0,
    token_cache_write INTEGER NOT NULL DEFAULT 0,
    token_reasoning INTEGER NOT NULL DEFAULT 0,
    cost REAL NOT NULL DEFAULT 0.0,
    context_used INTEGER NOT NULL DEFAULT 0,
    context_size INTEGER NOT NULL DEFAULT 0,
    provider_type TEXT NOT NULL DEFAULT '',
    provider_name TEXT NOT NULL DEFAULT '',
    provider_model TEXT NOT NULL DEFAULT '',
    process_id TEXT NOT NULL DEFAULT '',
    metadata TEXT NOT NULL DEFAULT '{}',
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    cumulative_input INTEGER NOT NULL DEFAULT 0,
    cumulative_output INTEGER NOT NULL DEFAULT 0,
    cumulative_cache_read INTEGER NOT NULL DEFAULT 0,
    cumulative_cache_write INTEGER NOT NULL DEFAULT 0,
    cumulative_reasoning INTEGER NOT NULL DEFAULT 0,
    token_usage_mode TEXT NOT NULL DEFAULT 'exact',
    account_id TEXT NOT NULL DEFAULT '',
    user_id TEXT NOT NULL DEFAULT '',
    server_installation_id TEXT NOT NULL DEFAULT '',
    workspace_id TEXT NOT NULL DEFAULT '',
    turn_id TEXT NOT NULL DEFAULT '',
    run_id TEXT,
    auth_mode TEXT NOT NULL DEFAULT '',
    usage_source TEXT NOT NULL DEFAULT '',
    runtime_kind TEXT NOT NULL DEFAULT '',
    server_kind TEXT NOT NULL DEFAULT '',
    environment_kind TEXT NOT NULL DEFAULT '',
    metric_key TEXT NOT NULL DEFAULT '',
    quantity INTEGER NOT NULL DEFAULT 0,
    tool_call_count INTEGER NOT NULL DEFAULT 0,
    privacy_class TEXT NOT NULL DEFAULT '',
    selected_provider_id TEXT NOT NULL DEFAULT '',
    catalog_source TEXT NOT NULL DEFAULT ''
);

CREATE INDEX idx_usage_log_chat_id ON usage_log (chat_id);
CREATE INDEX idx_usage_log_session_id ON usage_log (session_id);
CREATE INDEX idx_usage_log_chat_event ON usage_log (chat_id, event_type);
CREATE INDEX idx_usage_log_message_id ON usage_log (message_id);
CREATE INDEX idx_usage_log_corvath_account_period
    ON usage_log (account_id, server_installation_id, workspace_id, created_at);
CREATE INDEX idx_usage_log_turn_id ON usage_log (turn_id);
CREATE INDEX idx_usage_log_run_id ON usage_log (run_id);

-- Usage rollups: kept in the schema for per-period usage totals; never read or written by
-- this server.
CREATE TABLE usage_rollups (
    id TEXT PRIMARY KEY,
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    workspace_id TEXT NOT NULL,
    period_start TEXT NOT NULL,
    metric_key TEXT NOT NULL,
    quantity INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL,
    FOREIGN KEY (workspace_id, account_id)
        REFERENCES workspaces(id, account_id) ON DELETE CASCADE
);
