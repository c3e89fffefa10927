-- +goose Up

-- Users: one row per person known through a sign-in identity.
CREATE TABLE users (
    id TEXT PRIMARY KEY,
    email TEXT NOT NULL,
    display_name TEXT NOT NULL DEFAULT '',
    avatar_url TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    disabled_at TEXT
);

-- Accounts: the owners of workspaces; every user gets a personal one at first sign-in.
CREATE TABLE accounts (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    kind TEXT NOT NULL CHECK (kind IN ('personal', 'team', 'enterprise_reserved')),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

-- Account memberships: which users act in which account, and in which role.
CREATE TABLE account_memberships (
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    role TEXT NOT NULL CHECK (role IN ('owner', 'admin', 'member')),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (account_id, user_id)
);

-- Sign-in identities: an identity provider's subject tied to a user.
CREATE TABLE auth_identities (
    id TEXT PRIMARY KEY,
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    provider TEXT NOT NULL,
    provider_subject TEXT NOT NULL,
    email TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (provider, provider_subject)
);

-- Server installations: ties this server to an account; last_seen_at is refreshed at most
-- once a minute by the request identity resolvers.
CREATE TABLE server_installations (
    id TEXT PRIMARY KEY,
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    server_kind TEXT NOT NULL
        CHECK (server_kind IN ('local', 'cloud_reserved', 'private_reserved')),
    display_name TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    last_seen_at TEXT
);

CREATE UNIQUE INDEX idx_server_installations_identity
    ON server_installations (account_id, server_kind, display_name);

-- Workspaces: the unit a user opens. A NULL or empty account marks a workspace from before
-- accounts existed, waiting for the local-data claim.
CREATE TABLE workspaces (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    created_at TEXT NOT NULL,
    last_accessed_at TEXT NOT NULL,
    worktree_policy_override TEXT NOT NULL DEFAULT 'inherit',
    last_worktree_sequence INTEGER NOT NULL DEFAULT 0,
    account_id TEXT REFERENCES accounts(id)
);

CREATE INDEX idx_workspaces_account_id ON workspaces (account_id);
-- Parent key of every (workspace_id, account_id) foreign key in the schema.
CREATE UNIQUE INDEX idx_workspaces_id_account_id ON workspaces (id, account_id);
CREATE INDEX idx_workspaces_last_accessed ON workspaces (last_accessed_at DESC);

-- Workspace memberships: which members of the owning account may use a workspace.
CREATE TABLE workspace_memberships (
    workspace_id TEXT NOT NULL,
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    role TEXT NOT NULL CHECK (role IN ('owner', 'admin', 'member')),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (workspace_id, user_id),
    FOREIGN KEY (workspace_id, account_id)
        REFERENCES workspaces(id, account_id) ON DELETE CASCADE,
    FOREIGN KEY (account_id, user_id)
        REFERENCES account_memberships(account_id, user_id) ON DELETE CASCADE
);

CREATE INDEX idx_workspace_memberships_account
    ON workspace_memberships (account_id, workspace_id);

-- Workspace projects: one directory a workspace works on, with the capabilities found for it.
CREATE TABLE workspace_projects (
    id TEXT PRIMARY KEY,
    workspace_id TEXT NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    path TEXT NOT NULL,
    kind TEXT NOT NULL,
    source TEXT NOT NULL,
    repo_root_path TEXT,
    can_git INTEGER NOT NULL DEFAULT 0,
    can_worktrees INTEGER NOT NULL DEFAULT 0,
    can_terminal INTEGER NOT NULL DEFAULT 1,
    can_files INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE UNIQUE INDEX idx_workspace_projects_workspace_path
    ON workspace_projects (workspace_id, path);
CREATE INDEX idx_workspace_projects_workspace ON workspace_projects (workspace_id);
-- Parent keys of the (workspace_project_id, workspace_id) foreign keys.
CREATE UNIQUE INDEX idx_workspace_projects_id_workspace
    ON workspace_projects (id, workspace_id);
CREATE UNIQUE INDEX idx_workspace_projects_id_workspace_for_project_sources
    ON workspace_projects (id, workspace_id);

-- Sessions: a place to work in one project (or the workspace as a whole). Deleted softly:
-- deleted_at is set and the row, its chats and their history stay.
CREATE TABLE sessions (
    id TEXT PRIMARY KEY,
    workspace_id TEXT NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    created_at TEXT NOT NULL,
    last_accessed_at TEXT NOT NULL,
    worktree_path TEXT NOT NULL DEFAULT '',
    worktree_branch TEXT NOT NULL DEFAULT '',
    worktree_baseline TEXT NOT NULL DEFAULT '',
    worktree_sequence INTEGER NOT NULL DEFAULT 0,
    workspace_project_id TEXT,
    session_kind TEXT NOT NULL DEFAULT 'default',
    deleted_at TEXT
);

CREATE INDEX idx_sessions_workspace ON sessions (workspace_id);
CREATE INDEX idx_sessions_last_accessed ON sessions (last_accessed_at DESC);
CREATE INDEX idx_sessions_workspace_active
    ON sessions (workspace_id, last_accessed_at DESC) WHERE deleted_at IS NULL;
CREATE INDEX idx_sessions_workspace_project_id ON sessions (workspace_project_id);
-- At most one live default session per project, and one per workspace without a project.
CREATE UNIQUE INDEX sessions_default_per_project_uniq
    ON sessions (workspace_project_id)
    WHERE session_kind = 'default' AND deleted_at IS NULL AND workspace_project_id IS NOT NULL;
CREATE UNIQUE INDEX sessions_default_per_workspace_uniq
    ON sessions (workspace_id)
    WHERE session_kind = 'default' AND deleted_at IS NULL AND workspace_project_id IS NULL;

-- Settings: the server's durable key/value store (application settings, credentials,
-- generated secrets).
CREATE TABLE settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

-- Login sessions: one per client sign-in; the refresh token is kept only as its digest.
CREATE TABLE auth_sessions (
    id TEXT PRIMARY KEY,
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    provider TEXT NOT NULL,
    provider_subject TEXT NOT NULL,
    refresh_token_family_id TEXT NOT NULL,
    current_refresh_token_hash TEXT NOT NULL UNIQUE,
    client_kind TEXT NOT NULL,
    device_label TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL,
    last_used_at TEXT NOT NULL,
    revoked_at TEXT,
    revoked_reason TEXT
);

CREATE INDEX idx_auth_sessions_family ON auth_sessions (refresh_token_family_id);
CREATE INDEX idx_auth_sessions_user_active
    ON auth_sessions (user_id, revoked_at, last_used_at DESC);

-- Refresh tokens of a login session, by digest; rotated tokens stay to detect reuse.
CREATE TABLE auth_session_refresh_tokens (
    token_hash TEXT PRIMARY KEY,
    session_id TEXT NOT NULL REFERENCES auth_sessions(id) ON DELETE CASCADE,
    refresh_token_family_id TEXT NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('active', 'rotated', 'reused', 'revoked')),
    created_at TEXT NOT NULL,
    rotated_at TEXT,
    reused_at TEXT,
    revoked_at TEXT
);

CREATE INDEX idx_auth_session_refresh_tokens_family
    ON auth_session_refresh_tokens (refresh_token_family_id, status);
CREATE INDEX idx_auth_session_refresh_tokens_session
    ON auth_session_refresh_tokens (session_id, created_at DESC);

-- Local-data claim checkpoints: how far the last claim of unowned workspaces got for one
-- (account, user) pair. Plain text ids on purpose: no foreign keys.
CREATE TABLE local_claim_checkpoints (
    id TEXT PRIMARY KEY,
    account_id TEXT NOT NULL DEFAULT '',
    user_id TEXT NOT NULL DEFAULT '',
    state TEXT NOT NULL CHECK (state IN ('not_started', 'needs_user_confirmation', 'claiming',
                                         'claimed', 'blocked_conflict', 'failed_recoverable')),
    conflict_account_id TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE INDEX idx_local_claim_checkpoints_updated_at
    ON local_claim_checkpoints (updated_at DESC, id DESC);

-- Audit log: one row per accounted operation in a workspace. Entries outlive their session
-- and chat, losing only the reference.
CREATE TABLE audit_log (
    id TEXT PRIMARY KEY,
    workspace_id TEXT NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
    session_id TEXT REFERENCES sessions(id) ON DELETE SET NULL,
    chat_id TEXT REFERENCES chats(id) ON DELETE SET NULL,
    timestamp TEXT NOT NULL,
    operation TEXT NOT NULL,
    tool_name TEXT,
    status TEXT NOT NULL CHECK (status IN ('success', 'error', 'cancelled', 'denied')),
    actor TEXT NOT NULL CHECK (actor IN ('user', 'ai', 'system')),
    duration_ms INTEGER,
    details TEXT,
    error_message TEXT
);

CREATE INDEX idx_audit_workspace ON audit_log (workspace_id);
CREATE INDEX idx_audit_timestamp ON audit_log (timestamp DESC);
CREATE INDEX idx_audit_operation ON audit_log (operation);
CREATE INDEX idx_audit_session ON audit_log (session_id);
CREATE INDEX idx_audit_chat ON audit_log (chat_id);

-- Stored permissions: remembered allow/deny answers for one tool kind, per chat or per
-- workspace. chat_id is NULL for workspace-level grants, and NULLs never collide in the
-- unique key, so workspace-level rows are not de-duplicated by it.
CREATE TABLE permissions (
    id TEXT PRIMARY KEY,
    scope_level TEXT NOT NULL,
    workspace_id TEXT NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
    chat_id TEXT REFERENCES chats(id) ON DELETE CASCADE,
    tool_kind TEXT NOT NULL,
    scope_type TEXT NOT NULL,
    scope_value TEXT DEFAULT '',
    decision TEXT NOT NULL,
    created_at TEXT NOT NULL,
    expires_at TEXT,
    created_by TEXT,
    CHECK (scope_level IN ('chat', 'workspace')),
    CHECK (scope_level != 'chat' OR chat_id IS NOT NULL),
    CHECK (decision IN ('allow', 'deny')),
    CHECK (scope_type IN ('global', 'path', 'pattern', 'command')),
    UNIQUE (scope_level, workspace_id, chat_id, tool_kind, scope_type, scope_value)
);

CREATE INDEX idx_permissions_workspace ON permissions (workspace_id);
CREATE INDEX idx_permissions_chat ON permissions (chat_id);
CREATE INDEX idx_permissions_lookup ON permissions (workspace_id, tool_kind);

-- Presets: named shortcuts of a workspace for starting a chat with a chosen provider.
CREATE TABLE presets (
    id TEXT PRIMARY KEY,
    workspace_id TEXT NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    emoji TEXT NOT NULL DEFAULT '',
    provider TEXT NOT NULL,
    model TEXT,
    acp_mode TEXT,
    acp_model TEXT,
    sort_order INTEGER NOT NULL DEFAULT 0,
    is_builtin INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    icon_name TEXT NOT NULL DEFAULT '',
    UNIQUE (workspace_id, name)
);

CREATE INDEX idx_presets_workspace ON presets (workspace_id);
CREATE INDEX idx_presets_workspace_order ON presets (workspace_id, sort_order);

-- Custom ACP agents: launch definitions added by users, global to the server.
CREATE TABLE custom_acp_agents (
    name TEXT PRIMARY KEY,
    display_name TEXT NOT NULL,
    description TEXT NOT NULL DEFAULT '',
    runtime_channel TEXT NOT NULL CHECK (runtime_channel IN ('npx', 'uvx', 'binary')),
    command TEXT NOT NULL,
    args_json TEXT NOT NULL DEFAULT '[]',
    env_json TEXT NOT NULL DEFAULT '{}',
    icon_url TEXT NOT NULL DEFAULT '',
    doc_url TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE INDEX idx_custom_acp_agents_updated_at ON custom_acp_agents (updated_at DESC);

-- Data classifications: the privacy classes that runtime records carry, with what each may
-- do. Reference data only.
CREATE TABLE data_classifications (
    id TEXT PRIMARY KEY,
    classification_key TEXT NOT NULL UNIQUE,
    description TEXT NOT NULL,
    local_storage_allowed INTEGER NOT NULL CHECK (local_storage_allowed IN (0, 1)),
    remote_summary_allowed INTEGER NOT NULL CHECK (remote_summary_allowed IN (0, 1)),
    remote_raw_allowed INTEGER NOT NULL CHECK (remote_raw_allowed IN (0, 1)),
    retention_policy TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

INSERT INTO data_classifications (id, classification_key, description, local_storage_allowed,
    remote_summary_allowed, remote_raw_allowed, retention_policy, created_at, updated_at)
VALUES
    ('dc_trace_safe', 'trace_safe',
     'Reviewed metadata and aggregate counters that may leave the selected server as structured summaries.',
     1, 1, 0, 'aggregate', datetime('now'), datetime('now')),
    ('dc_log_only', 'log_only',
     'Local diagnostic or operational details that may be logged locally but are not synced centrally by default.',
     1, 0, 0, 'local_diagnostics', datetime('now'), datetime('now')),
    ('dc_local_only', 'local_only',
     'Selected-server data such as prompts, messages, tool output, paths, and local configuration content.',
     1, 0, 0, 'local_product_data', datetime('now'), datetime('now')),
    ('dc_never_remote', 'never_remote',
     'Secrets and credentials that must not be transmitted by telemetry, usage summaries, feedback, or cloud sync.',
     1, 0, 0, 'secret', datetime('now'), datetime('now'));

-- Agent artifacts: what an agent run produced in a thread (plans, diffs, findings...), with
-- an optional out-of-line payload. Nothing writes these yet; the triggers below keep their
-- scope and privacy consistent with the run and the payload they name.
CREATE TABLE agent_artifacts (
    id TEXT PRIMARY KEY,
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    workspace_id TEXT NOT NULL,
    root_chat_id TEXT NOT NULL REFERENCES chats(id) ON DELETE CASCADE,
    chat_id TEXT NOT NULL REFERENCES chats(id) ON DELETE CASCADE,
    run_id TEXT NOT NULL REFERENCES agent_runs(id) ON DELETE CASCADE,
    artifact_kind TEXT NOT NULL CHECK (artifact_kind IN ('spec_intent', 'implementation_plan',
        'work_item', 'walkthrough', 'diff', 'review_finding', 'diagnostic_snapshot',
        'external_reference', 'generated_file')),
    title TEXT NOT NULL CHECK (trim(title) <> ''),
    source_kind TEXT NOT NULL CHECK (trim(source_kind) <> ''),
    source_id TEXT NOT NULL CHECK (trim(source_id) <> ''),
    payload_ref_id TEXT REFERENCES runtime_payload_refs(id) ON DELETE SET NULL,
    metadata TEXT NOT NULL DEFAULT '{}' CHECK (json_valid(metadata)),
    privacy_class TEXT NOT NULL
        CHECK (privacy_class IN ('trace_safe', 'log_only', 'local_only', 'never_remote')),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    FOREIGN KEY (workspace_id, account_id)
        REFERENCES workspaces(id, account_id) ON DELETE CASCADE
);

CREATE INDEX idx_agent_artifacts_kind
    ON agent_artifacts (account_id, workspace_id, artifact_kind, created_at);
CREATE INDEX idx_agent_artifacts_payload_ref
    ON agent_artifacts (payload_ref_id) WHERE payload_ref_id IS NOT NULL;
CREATE INDEX idx_agent_artifacts_run
    ON agent_artifacts (account_id, workspace_id, run_id, created_at);
CREATE INDEX idx_agent_artifacts_source
    ON agent_artifacts (account_id, workspace_id, source_kind, source_id);
CREATE INDEX idx_agent_artifacts_thread
    ON agent_artifacts (account_id, workspace_id, root_chat_id, chat_id, created_at);

-- Agent artifact links: typed links from an artifact to other records of its workspace.
CREATE TABLE agent_artifact_links (
    id TEXT PRIMARY KEY,
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    workspace_id TEXT NOT NULL,
    artifact_id TEXT NOT NULL REFERENCES agent_artifacts(id) ON DELETE CASCADE,
    linked_type TEXT NOT NULL CHECK (linked_type IN ('workflow_instance', 'work_item',
        'parent_thread', 'child_thread', 'runtime_command', 'task_run', 'agent_artifact',
        'agent_run', 'runtime_payload_ref', 'external_reference', 'pull_request', 'check_run')),
    linked_id TEXT NOT NULL CHECK (trim(linked_id) <> ''),
    relation_kind TEXT NOT NULL CHECK (trim(relation_kind) <> ''),
    created_at TEXT NOT NULL,
    FOREIGN KEY (workspace_id, account_id)
        REFERENCES workspaces(id, account_id) ON DELETE CASCADE,
    UNIQUE (artifact_id, linked_type, linked_id, relation_kind)
);

CREATE INDEX idx_agent_artifact_links_artifact
    ON agent_artifact_links (account_id, workspace_id, artifact_id, created_at);
CREATE INDEX idx_agent_artifact_links_target
    ON agent_artifact_links (account_id, workspace_id, linked_type, linked_id, created_at);

-- Privacy ranks used by the triggers below: trace_safe 0, log_only 1, local_only 2,
-- never_remote 3. An unknown class ranks -1 on the artifact side and 4 on the payload side,
-- so a comparison involving one never passes.
--
-- SQLite fires the triggers of one event newest first, so the privacy triggers are created
-- before the scope triggers: a row naming a missing run or payload reports the scope error.

-- +goose StatementBegin
CREATE TRIGGER trg_agent_artifacts_insert_payload_privacy
BEFORE INSERT ON agent_artifacts
FOR EACH ROW
WHEN NEW.payload_ref_id IS NOT NULL
BEGIN
    SELECT RAISE(ABORT, 'agent_artifacts payload privacy downgrade')
    WHERE EXISTS (
        SELECT 1 FROM runtime_payload_refs r
        WHERE r.id = NEW.payload_ref_id
          AND (CASE NEW.privacy_class
                   WHEN 'trace_safe' THEN 0 WHEN 'log_only' THEN 1
                   WHEN 'local_only' THEN 2 WHEN 'never_remote' THEN 3 ELSE -1 END)
            < (CASE r.privacy_class
                   WHEN 'trace_safe' THEN 0 WHEN 'log_only' THEN 1
                   WHEN 'local_only' THEN 2 WHEN 'never_remote' THEN 3 ELSE 4 END)
    );
END;
-- +goose StatementEnd

-- +goose StatementBegin
CREATE TRIGGER trg_agent_artifacts_update_payload_privacy
BEFORE UPDATE ON agent_artifacts
FOR EACH ROW
WHEN NEW.payload_ref_id IS NOT NULL
BEGIN
    SELECT RAISE(ABORT, 'agent_artifacts payload privacy downgrade')
    WHERE EXISTS (
        SELECT 1 FROM runtime_payload_refs r
        WHERE r.id = NEW.payload_ref_id
          AND (CASE NEW.privacy_class
                   WHEN 'trace_safe' THEN 0 WHEN 'log_only' THEN 1
                   WHEN 'local_only' THEN 2 WHEN 'never_remote' THEN 3 ELSE -1 END)
            < (CASE r.privacy_class
                   WHEN 'trace_safe' THEN 0 WHEN 'log_only' THEN 1
                   WHEN 'local_only' THEN 2 WHEN 'never_remote' THEN 3 ELSE 4 END)
    );
END;
-- +goose StatementEnd

-- +goose StatementBegin
CREATE TRIGGER trg_agent_artifacts_update_runtime_payload_link_scope
BEFORE UPDATE OF account_id, workspace_id, root_chat_id, chat_id, privacy_class
ON agent_artifacts
FOR EACH ROW
BEGIN
    SELECT RAISE(ABORT, 'agent_artifacts runtime payload link scope mismatch')
    WHERE EXISTS (
        SELECT 1 FROM agent_artifact_links l
        WHERE l.artifact_id = OLD.id
          AND l.linked_type = 'runtime_payload_ref'
          AND NOT EXISTS (
              SELECT 1 FROM runtime_payload_refs r
              WHERE r.id = l.linked_id
                AND l.account_id = NEW.account_id
                AND l.workspace_id = NEW.workspace_id
                AND r.account_id = NEW.account_id
                AND r.workspace_id = NEW.workspace_id
                AND r.root_chat_id = NEW.root_chat_id
                AND r.chat_id = NEW.chat_id
                AND (CASE r.privacy_class
                         WHEN 'trace_safe' THEN 0 WHEN 'log_only' THEN 1
                         WHEN 'local_only' THEN 2 WHEN 'never_remote' THEN 3 ELSE 4 END)
                 <= (CASE NEW.privacy_class
                         WHEN 'trace_safe' THEN 0 WHEN 'log_only' THEN 1
                         WHEN 'local_only' THEN 2 WHEN 'never_remote' THEN 3 ELSE -1 END)
          )
    );
END;
-- +goose StatementEnd

-- +goose StatementBegin
CREATE TRIGGER trg_agent_artifacts_insert_scope
BEFORE INSERT ON agent_artifacts
FOR EACH ROW
BEGIN
    SELECT RAISE(ABORT, 'agent_artifacts run scope mismatch')
    WHERE NOT EXISTS (
        SELECT 1 FROM agent_runs ar
        WHERE ar.id = NEW.run_id
          AND ar.account_id = NEW.account_id
          AND ar.workspace_id = NEW.workspace_id
          AND ar.root_chat_id = NEW.root_chat_id
          AND ar.chat_id = NEW.chat_id
    );
    SELECT RAISE(ABORT, 'agent_artifacts payload scope mismatch')
    WHERE NEW.payload_ref_id IS NOT NULL
      AND NOT EXISTS (
          SELECT 1 FROM runtime_payload_refs r
          WHERE r.id = NEW.payload_ref_id
            AND r.account_id = NEW.account_id
            AND r.workspace_id = NEW.workspace_id
            AND r.root_chat_id = NEW.root_chat_id
            AND r.chat_id = NEW.chat_id
      );
END;
-- +goose StatementEnd

-- +goose StatementBegin
CREATE TRIGGER trg_agent_artifacts_update_scope
BEFORE UPDATE ON agent_artifacts
FOR EACH ROW
BEGIN
    SELECT RAISE(ABORT, 'agent_artifacts run scope mismatch')
    WHERE NOT EXISTS (
        SELECT 1 FROM agent_runs ar
        WHERE ar.id = NEW.run_id
          AND ar.account_id = NEW.account_id
          AND ar.workspace_id = NEW.workspace_id
          AND ar.root_chat_id = NEW.root_chat_id
          AND ar.chat_id = NEW.chat_id
    );
    SELECT RAISE(ABORT, 'agent_artifacts payload scope mismatch')
    WHERE NEW.payload_ref_id IS NOT NULL
      AND NOT EXISTS (
          SELECT 1 FROM runtime_payload_refs r
          WHERE r.id = NEW.payload_ref_id
            AND r.account_id = NEW.account_id
            AND r.workspace_id = NEW.workspace_id
            AND r.root_chat_id = NEW.root_chat_id
            AND r.chat_id = NEW.chat_id
      );
END;
-- +goose StatementEnd

-- A payload link must name a payload of the link's account and workspace, in the artifact's
-- thread, and no more private than the artifact.

-- +goose StatementBegin
CREATE TRIGGER trg_agent_artifact_links_insert_payload_scope
BEFORE INSERT ON agent_artifact_links
FOR EACH ROW
WHEN NEW.linked_type = 'runtime_payload_ref'
BEGIN
    SELECT RAISE(ABORT, 'agent_artifact_links target payload scope mismatch')
    WHERE NOT EXISTS (
        SELECT 1 FROM runtime_payload_refs r
        JOIN agent_artifacts a ON a.id = NEW.artifact_id
        WHERE r.id = NEW.linked_id
          AND r.account_id = NEW.account_id
          AND r.workspace_id = NEW.workspace_id
          AND r.root_chat_id = a.root_chat_id
          AND r.chat_id = a.chat_id
          AND (CASE r.privacy_class
                   WHEN 'trace_safe' THEN 0 WHEN 'log_only' THEN 1
                   WHEN 'local_only' THEN 2 WHEN 'never_remote' THEN 3 ELSE 4 END)
           <= (CASE a.privacy_class
                   WHEN 'trace_safe' THEN 0 WHEN 'log_only' THEN 1
                   WHEN 'local_only' THEN 2 WHEN 'never_remote' THEN 3 ELSE -1 END)
    );
END;
-- +goose StatementEnd

-- +goose StatementBegin
CREATE TRIGGER trg_agent_artifact_links_update_payload_scope
BEFORE UPDATE ON agent_artifact_links
FOR EACH ROW
WHEN NEW.linked_type = 'runtime_payload_ref'
BEGIN
    SELECT RAISE(ABORT, 'agent_artifact_links target payload scope mismatch')
    WHERE NOT EXISTS (
        SELECT 1 FROM runtime_payload_refs r
        JOIN agent_artifacts a ON a.id = NEW.artifact_id
        WHERE r.id = NEW.linked_id
          AND r.account_id = NEW.account_id
          AND r.workspace_id = NEW.workspace_id
          AND r.root_chat_id = a.root_chat_id
          AND r.chat_id = a.chat_id
          AND (CASE r.privacy_class
                   WHEN 'trace_safe' THEN 0 WHEN 'log_only' THEN 1
                   WHEN 'local_only' THEN 2 WHEN 'never_remote' THEN 3 ELSE 4 END)
           <= (CASE a.privacy_class
                   WHEN 'trace_safe' THEN 0 WHEN 'log_only' THEN 1
                   WHEN 'local_only' THEN 2 WHEN 'never_remote' THEN 3 ELSE -1 END)
    );
END;
-- +goose StatementEnd

-- A link's artifact must be of the link's account and workspace, and a checked target type
-- must name a record of that account and workspace. External references, pull requests and
-- check runs point outside the database and are not checked.

-- +goose StatementBegin
CREATE TRIGGER trg_agent_artifact_links_insert_scope
BEFORE INSERT ON agent_artifact_links
FOR EACH ROW
BEGIN
    SELECT RAISE(ABORT, 'agent_artifact_links source scope mismatch')
    WHERE NOT EXISTS (
        SELECT 1 FROM agent_artifacts a
        WHERE a.id = NEW.artifact_id
          AND a.account_id = NEW.account_id
          AND a.workspace_id = NEW.workspace_id
    );
    SELECT RAISE(ABORT, 'agent_artifact_links target artifact scope mismatch')
    WHERE NEW.linked_type = 'agent_artifact'
      AND NOT EXISTS (
          SELECT 1 FROM agent_artifacts t
          WHERE t.id = NEW.linked_id
            AND t.account_id = NEW.account_id
            AND t.workspace_id = NEW.workspace_id
      );
    SELECT RAISE(ABORT, 'agent_artifact_links target workflow scope mismatch')
    WHERE NEW.linked_type = 'workflow_instance'
      AND NOT EXISTS (
          SELECT 1 FROM workflow_instances wi
          JOIN workspaces w ON w.id = wi.workspace_id
          WHERE wi.id = NEW.linked_id
            AND wi.workspace_id = NEW.workspace_id
            AND w.account_id = NEW.account_id
      );
    SELECT RAISE(ABORT, 'agent_artifact_links target work item scope mismatch')
    WHERE NEW.linked_type = 'work_item'
      AND NOT EXISTS (
          SELECT 1 FROM artifacts wa
          JOIN workflow_instances wi ON wi.id = wa.workflow_instance_id
          JOIN workspaces w ON w.id = wi.workspace_id
          WHERE wa.id = NEW.linked_id
            AND wi.workspace_id = NEW.workspace_id
            AND w.account_id = NEW.account_id
      );
    SELECT RAISE(ABORT, 'agent_artifact_links target thread scope mismatch')
    WHERE NEW.linked_type IN ('parent_thread', 'child_thread')
      AND NOT EXISTS (
          SELECT 1 FROM chats c
          JOIN sessions s ON s.id = c.session_id
          JOIN workspaces w ON w.id = s.workspace_id
          WHERE c.id = NEW.linked_id
            AND s.workspace_id = NEW.workspace_id
            AND w.account_id = NEW.account_id
      );
    SELECT RAISE(ABORT, 'agent_artifact_links target command scope mismatch')
    WHERE NEW.linked_type = 'runtime_command'
      AND NOT EXISTS (
          SELECT 1 FROM runtime_commands rc
          WHERE rc.id = NEW.linked_id
            AND rc.account_id = NEW.account_id
            AND rc.workspace_id = NEW.workspace_id
      );
    SELECT RAISE(ABORT, 'agent_artifact_links target task run scope mismatch')
    WHERE NEW.linked_type = 'task_run'
      AND NOT EXISTS (
          SELECT 1 FROM task_runs tr
          WHERE tr.id = NEW.linked_id
            AND tr.account_id = NEW.account_id
            AND tr.workspace_id = NEW.workspace_id
      );
    SELECT RAISE(ABORT, 'agent_artifact_links target run scope mismatch')
    WHERE NEW.linked_type = 'agent_run'
      AND NOT EXISTS (
          SELECT 1 FROM agent_runs ar
          WHERE ar.id = NEW.linked_id
            AND ar.account_id = NEW.account_id
            AND ar.workspace_id = NEW.workspace_id
      );
    SELECT RAISE(ABORT, 'agent_artifact_links target payload scope mismatch')
    WHERE NEW.linked_type = 'runtime_payload_ref'
      AND NOT EXISTS (
          SELECT 1 FROM runtime_payload_refs r
          WHERE r.id = NEW.linked_id
            AND r.account_id = NEW.account_id
            AND r.workspace_id = NEW.workspace_id
      );
END;
-- +goose StatementEnd

-- +goose StatementBegin
CREATE TRIGGER trg_agent_artifact_links_update_scope
BEFORE UPDATE ON agent_artifact_links
FOR EACH ROW
BEGIN
    SELECT RAISE(ABORT, 'agent_artifact_links source scope mismatch')
    WHERE NOT EXISTS (
        SELECT 1 FROM agent_artifacts a
        WHERE a.id = NEW.artifact_id
          AND a.account_id = NEW.account_id
          AND a.workspace_id = NEW.workspace_id
    );
    SELECT RAISE(ABORT, 'agent_artifact_links target artifact scope mismatch')
    WHERE NEW.linked_type = 'agent_artifact'
      AND NOT EXISTS (
          SELECT 1 FROM agent_artifacts t
          WHERE t.id = NEW.linked_id
            AND t.account_id = NEW.account_id
            AND t.workspace_id = NEW.workspace_id
      );
    SELECT RAISE(ABORT, 'agent_artifact_links target workflow scope mismatch')
    WHERE NEW.linked_type = 'workflow_instance'
      AND NOT EXISTS (
          SELECT 1 FROM workflow_instances wi
          JOIN workspaces w ON w.id = wi.workspace_id
          WHERE wi.id = NEW.linked_id
            AND wi.workspace_id = NEW.workspace_id
            AND w.account_id = NEW.account_id
      );
    SELECT RAISE(ABORT, 'agent_artifact_links target work item scope mismatch')
    WHERE NEW.linked_type = 'work_item'
      AND NOT EXISTS (
          SELECT 1 FROM artifacts wa
          JOIN workflow_instances wi ON wi.id = wa.workflow_instance_id
          JOIN workspaces w ON w.id = wi.workspace_id
          WHERE wa.id = NEW.linked_id
            AND wi.workspace_id = NEW.workspace_id
            AND w.account_id = NEW.account_id
      );
    SELECT RAISE(ABORT, 'agent_artifact_links target thread scope mismatch')
    WHERE NEW.linked_type IN ('parent_thread', 'child_thread')
      AND NOT EXISTS (
          SELECT 1 FROM chats c
          JOIN sessions s ON s.id = c.session_id
          JOIN workspaces w ON w.id = s.workspace_id
          WHERE c.id = NEW.linked_id
            AND s.workspace_id = NEW.workspace_id
            AND w.account_id = NEW.account_id
      );
    SELECT RAISE(ABORT, 'agent_artifact_links target command scope mismatch')
    WHERE NEW.linked_type = 'runtime_command'
      AND NOT EXISTS (
          SELECT 1 FROM runtime_commands rc
          WHERE rc.id = NEW.linked_id
            AND rc.account_id = NEW.account_id
            AND rc.workspace_id = NEW.workspace_id
      );
    SELECT RAISE(ABORT, 'agent_artifact_links target task run scope mismatch')
    WHERE NEW.linked_type = 'task_run'
      AND NOT EXISTS (
          SELECT 1 FROM task_runs tr
          WHERE tr.id = NEW.linked_id
            AND tr.account_id = NEW.account_id
            AND tr.workspace_id = NEW.workspace_id
      );
    SELECT RAISE(ABORT, 'agent_artifact_links target run scope mismatch')
    WHERE NEW.linked_type = 'agent_run'
      AND NOT EXISTS (
          SELECT 1 FROM agent_runs ar
          WHERE ar.id = NEW.linked_id
            AND ar.account_id = NEW.account_id
            AND ar.workspace_id = NEW.workspace_id
      );
    SELECT RAISE(ABORT, 'agent_artifact_links target payload scope mismatch')
    WHERE NEW.linked_type = 'runtime_payload_ref'
      AND NOT EXISTS (
          SELECT 1 FROM runtime_payload_refs r
          WHERE r.id = NEW.linked_id
            AND r.account_id = NEW.account_id
            AND r.workspace_id = NEW.workspace_id
      );
END;
-- +goose StatementEnd
