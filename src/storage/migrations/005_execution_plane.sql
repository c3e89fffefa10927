-- +goose Up

-- Execution environments: one remote sandbox that holds a copy of a workspace project,
-- with the facts of the materialized project once it is in place.
CREATE TABLE execution_environment_instances (
    id TEXT PRIMARY KEY,
    account_id TEXT NOT NULL,
    workspace_id TEXT NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
    workspace_project_id TEXT NOT NULL REFERENCES workspace_projects(id) ON DELETE CASCADE,
    provider TEXT NOT NULL CHECK (provider IN ('e2b')),
    template_id TEXT NOT NULL,
    sandbox_id TEXT NOT NULL DEFAULT '',
    runner_id TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL CHECK (status IN (
        'starting', 'ready', 'paused', 'resuming', 'stopping', 'stopped', 'failed', 'orphaned')),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    lease_expires_at TEXT,
    failure_code TEXT NOT NULL DEFAULT '',
    failure_message TEXT NOT NULL DEFAULT '',
    materialized_workdir TEXT NOT NULL DEFAULT '',
    materialized_repo_is_repo INTEGER NOT NULL DEFAULT 0,
    materialized_repo_root TEXT NOT NULL DEFAULT '',
    materialized_repo_branch TEXT NOT NULL DEFAULT '',
    materialized_repo_head TEXT NOT NULL DEFAULT '',
    materialized_at TEXT
);

CREATE INDEX idx_execution_env_instances_project_status
    ON execution_environment_instances(
        account_id, workspace_id, workspace_project_id, status, updated_at DESC);

CREATE INDEX idx_execution_env_instances_runner ON execution_environment_instances(runner_id);

-- Execution runners: the runner process inside an environment that dials back to the
-- server, with its handshake and bootstrap marks.
CREATE TABLE execution_runner_instances (
    id TEXT PRIMARY KEY,
    environment_id TEXT NOT NULL
        REFERENCES execution_environment_instances(id) ON DELETE CASCADE,
    account_id TEXT NOT NULL,
    workspace_id TEXT NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
    sandbox_id TEXT NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('connecting', 'connected', 'disconnected', 'failed')),
    accepted_capabilities_json TEXT NOT NULL DEFAULT '[]',
    connected_at TEXT,
    hello_accepted_at TEXT,
    bootstrap_ready_at TEXT,
    lease_expires_at TEXT,
    failure_code TEXT NOT NULL DEFAULT '',
    failure_message TEXT NOT NULL DEFAULT ''
);

CREATE INDEX idx_execution_runner_instances_environment_status
    ON execution_runner_instances(environment_id, status);

CREATE INDEX idx_execution_runner_instances_workspace_status
    ON execution_runner_instances(account_id, workspace_id, status);

-- Runner admissions: short-lived bearer tokens that let one runner of one sandbox in.
-- Only the SHA-256 digest of a token is kept.
CREATE TABLE runner_admission_tokens (
    runner_id TEXT NOT NULL REFERENCES execution_runner_instances(id) ON DELETE CASCADE,
    environment_id TEXT NOT NULL
        REFERENCES execution_environment_instances(id) ON DELETE CASCADE,
    account_id TEXT NOT NULL,
    workspace_id TEXT NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
    workspace_project_id TEXT NOT NULL REFERENCES workspace_projects(id) ON DELETE CASCADE,
    sandbox_id TEXT NOT NULL,
    token_hash TEXT NOT NULL,
    reuse_policy TEXT NOT NULL
        CHECK (reuse_policy IN ('single_use', 'same_runner_until_lease_expires')),
    reconnect_policy TEXT NOT NULL
        CHECK (reconnect_policy IN ('none', 'same_lease_until_expires')),
    replacement_policy TEXT NOT NULL CHECK (replacement_policy IN (
        'reject_if_connected', 'replace_disconnected_same_environment')),
    lease_expires_at TEXT NOT NULL,
    expires_at TEXT NOT NULL,
    used_at TEXT,
    revoked_at TEXT,
    created_at TEXT NOT NULL,
    PRIMARY KEY (runner_id, token_hash)
);

CREATE INDEX idx_runner_admission_tokens_scope
    ON runner_admission_tokens(account_id, workspace_id, workspace_project_id);

CREATE INDEX idx_runner_admission_tokens_environment ON runner_admission_tokens(environment_id);

CREATE INDEX idx_runner_admission_tokens_sandbox ON runner_admission_tokens(sandbox_id);

CREATE INDEX idx_runner_admission_tokens_expiry
    ON runner_admission_tokens(revoked_at, lease_expires_at, expires_at);

-- Environment operation leases: work running on an environment until at least a given
-- time; the reconciler extends the sandbox lease while one is active.
CREATE TABLE execution_environment_operation_leases (
    id TEXT PRIMARY KEY,
    account_id TEXT NOT NULL,
    workspace_id TEXT NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
    workspace_project_id TEXT NOT NULL REFERENCES workspace_projects(id) ON DELETE CASCADE,
    environment_id TEXT NOT NULL
        REFERENCES execution_environment_instances(id) ON DELETE CASCADE,
    runner_id TEXT NOT NULL DEFAULT '',
    chat_id TEXT NOT NULL DEFAULT '',
    turn_id TEXT NOT NULL DEFAULT '',
    source TEXT NOT NULL,
    reason TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL CHECK (status IN ('active', 'completed', 'expired')),
    started_at TEXT NOT NULL,
    last_refreshed_at TEXT NOT NULL,
    expires_at TEXT NOT NULL,
    completed_at TEXT
);

CREATE INDEX idx_execution_environment_operation_leases_active
    ON execution_environment_operation_leases(environment_id, status, expires_at);

CREATE INDEX idx_execution_environment_operation_leases_scope
    ON execution_environment_operation_leases(
        account_id, workspace_id, workspace_project_id, environment_id, started_at DESC, id DESC);

-- Environment bindings: the ready environment a session's chat is bound to, one per
-- session and chat of a workspace project.
CREATE TABLE execution_environment_bindings (
    id TEXT PRIMARY KEY,
    account_id TEXT NOT NULL,
    workspace_id TEXT NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
    workspace_project_id TEXT NOT NULL REFERENCES workspace_projects(id) ON DELETE CASCADE,
    session_id TEXT NOT NULL,
    chat_id TEXT NOT NULL,
    environment_id TEXT NOT NULL
        REFERENCES execution_environment_instances(id) ON DELETE CASCADE,
    mode TEXT NOT NULL,
    provider TEXT NOT NULL,
    credential_source TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (account_id, workspace_id, workspace_project_id, session_id, chat_id)
);

CREATE INDEX idx_execution_env_bindings_environment
    ON execution_environment_bindings(environment_id);

-- Execution target intents: the target (local or cloud sandbox) a session's chat is meant
-- to run on, one per session and chat of a workspace project. The environment id is a
-- plain reference without a foreign key, so an intent outlives its environment.
CREATE TABLE execution_target_intents (
    id TEXT PRIMARY KEY,
    account_id TEXT NOT NULL,
    workspace_id TEXT NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
    workspace_project_id TEXT NOT NULL REFERENCES workspace_projects(id) ON DELETE CASCADE,
    session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
    chat_id TEXT NOT NULL REFERENCES chats(id) ON DELETE CASCADE,
    target_kind TEXT NOT NULL CHECK (target_kind IN ('local', 'cloud_sandbox')),
    status TEXT NOT NULL CHECK (status IN ('active', 'inactive')),
    project_source_id TEXT NOT NULL DEFAULT '',
    environment_id TEXT NOT NULL DEFAULT '',
    bridge_id TEXT NOT NULL DEFAULT '',
    created_by_user_id TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (account_id, workspace_id, workspace_project_id, session_id, chat_id)
);

CREATE INDEX idx_execution_target_intents_scope
    ON execution_target_intents(
        account_id, workspace_id, workspace_project_id, session_id, chat_id, status);

CREATE INDEX idx_execution_target_intents_environment
    ON execution_target_intents(environment_id) WHERE environment_id <> '';

CREATE INDEX idx_execution_target_intents_bridge
    ON execution_target_intents(bridge_id) WHERE bridge_id <> '';

-- Materialization operations: each attempt to put a project into an environment's
-- runner, with its progress steps as one JSON array.
CREATE TABLE materialization_operations (
    id TEXT PRIMARY KEY,
    account_id TEXT NOT NULL,
    workspace_id TEXT NOT NULL,
    workspace_project_id TEXT NOT NULL,
    environment_id TEXT NOT NULL
        REFERENCES execution_environment_instances(id) ON DELETE CASCADE,
    runner_id TEXT NOT NULL DEFAULT '',
    project_source_id TEXT NOT NULL DEFAULT '',
    source_kind TEXT NOT NULL DEFAULT '',
    source_revision TEXT NOT NULL DEFAULT '',
    state TEXT NOT NULL CHECK (state IN ('queued', 'running', 'succeeded', 'failed')),
    stage TEXT NOT NULL DEFAULT '',
    workdir TEXT NOT NULL DEFAULT '',
    repo_root TEXT NOT NULL DEFAULT '',
    repo_branch TEXT NOT NULL DEFAULT '',
    repo_head TEXT NOT NULL DEFAULT '',
    failure_code TEXT NOT NULL DEFAULT '',
    failure_message TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    started_at TEXT,
    completed_at TEXT,
    progress_events TEXT NOT NULL DEFAULT '[]'
);

CREATE INDEX idx_materialization_operations_scope
    ON materialization_operations(
        account_id, workspace_id, workspace_project_id, environment_id, updated_at DESC, id DESC);

CREATE INDEX idx_materialization_operations_state
    ON materialization_operations(state, updated_at DESC, id DESC);
