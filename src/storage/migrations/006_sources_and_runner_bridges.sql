-- +goose Up

-- Parent key of the (workspace_project_id, workspace_id) reference of project source
-- bindings. The workspace projects file may already have made it.
CREATE UNIQUE INDEX IF NOT EXISTS idx_workspace_projects_id_workspace_for_project_sources
    ON workspace_projects(id, workspace_id);

-- Project sources: where a workspace's code comes from (a GitHub repository reached
-- through a source connection, or a folder proven by a runner bridge).
CREATE TABLE project_sources (
    id TEXT PRIMARY KEY,
    account_id TEXT NOT NULL DEFAULT '',
    workspace_id TEXT NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
    kind TEXT NOT NULL CHECK (kind IN ('github_repo', 'local_git', 'new_git')),
    provider TEXT NOT NULL DEFAULT '',
    provider_repo_id TEXT NOT NULL DEFAULT '',
    owner TEXT NOT NULL DEFAULT '',
    repo TEXT NOT NULL DEFAULT '',
    clone_url TEXT NOT NULL DEFAULT '',
    default_branch TEXT NOT NULL DEFAULT '',
    visibility TEXT NOT NULL DEFAULT '',
    access_status TEXT NOT NULL DEFAULT 'pending'
        CHECK (access_status IN ('pending', 'ready', 'denied')),
    local_path TEXT NOT NULL DEFAULT '',
    bridge_id TEXT NOT NULL DEFAULT '',
    approved_root_id TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    source_connection_id TEXT NOT NULL DEFAULT ''
);

CREATE INDEX idx_project_sources_workspace_created
    ON project_sources(workspace_id, created_at, id);

CREATE INDEX idx_project_sources_workspace_kind ON project_sources(workspace_id, kind);

CREATE UNIQUE INDEX idx_project_sources_id_workspace ON project_sources(id, workspace_id);

CREATE UNIQUE INDEX idx_project_sources_github_repo
    ON project_sources(workspace_id, provider, owner, repo)
    WHERE kind = 'github_repo' AND provider <> '' AND owner <> '' AND repo <> '';

CREATE INDEX idx_project_sources_source_connection
    ON project_sources(workspace_id, source_connection_id);

-- Workspace project source bindings: which source a workspace project is materialized
-- from. One active binding per project; replaced ones stay as inactive history. Both
-- composite keys pin the project and the source to the binding's own workspace.
CREATE TABLE workspace_project_source_bindings (
    id TEXT PRIMARY KEY,
    account_id TEXT NOT NULL DEFAULT '',
    workspace_id TEXT NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
    workspace_project_id TEXT NOT NULL,
    project_source_id TEXT NOT NULL,
    active INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    FOREIGN KEY (workspace_project_id, workspace_id)
        REFERENCES workspace_projects(id, workspace_id) ON DELETE CASCADE,
    FOREIGN KEY (project_source_id, workspace_id)
        REFERENCES project_sources(id, workspace_id) ON DELETE CASCADE
);

CREATE UNIQUE INDEX idx_workspace_project_source_bindings_active
    ON workspace_project_source_bindings(workspace_project_id) WHERE active = 1;

CREATE INDEX idx_workspace_project_source_bindings_workspace
    ON workspace_project_source_bindings(workspace_id, workspace_project_id, active);

-- Source connections: one user's account at a source-code provider, within one account
-- of this server. Holds nothing secret.
CREATE TABLE source_connections (
    id TEXT PRIMARY KEY,
    account_id TEXT NOT NULL,
    provider TEXT NOT NULL CHECK (provider IN ('github')),
    provider_user_id TEXT NOT NULL DEFAULT '',
    provider_login TEXT NOT NULL DEFAULT '',
    scopes_json TEXT NOT NULL DEFAULT '[]',
    status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'ready', 'revoked')),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    user_id TEXT NOT NULL DEFAULT ''
);

CREATE INDEX idx_source_connections_account_provider
    ON source_connections(account_id, provider, provider_login);

CREATE UNIQUE INDEX idx_source_connections_id_account ON source_connections(id, account_id);

CREATE INDEX idx_source_connections_account_user
    ON source_connections(account_id, user_id, provider);

CREATE UNIQUE INDEX idx_source_connections_user_provider_user
    ON source_connections(account_id, user_id, provider, provider_user_id)
    WHERE provider_user_id <> '';

-- Source credentials: the secrets of a connection, stored only sealed (AES-256-GCM,
-- bound to account, connection and kind). One credential of each kind per connection.
CREATE TABLE source_credentials (
    id TEXT PRIMARY KEY,
    account_id TEXT NOT NULL,
    source_connection_id TEXT NOT NULL,
    credential_kind TEXT NOT NULL
        CHECK (credential_kind IN ('access_token', 'refresh_token', 'pat')),
    algorithm TEXT NOT NULL,
    key_id TEXT NOT NULL,
    nonce BLOB NOT NULL,
    ciphertext BLOB NOT NULL,
    expires_at TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    FOREIGN KEY (source_connection_id, account_id)
        REFERENCES source_connections(id, account_id) ON DELETE CASCADE
);

CREATE UNIQUE INDEX idx_source_credentials_connection_kind
    ON source_credentials(source_connection_id, credential_kind);

CREATE INDEX idx_source_credentials_account_connection
    ON source_credentials(account_id, source_connection_id);

-- Runner bridges: a user's own device that runs a runner and vouches for local folders.
-- Optional times are the empty text, never NULL.
CREATE TABLE runner_bridges (
    id TEXT PRIMARY KEY,
    account_id TEXT NOT NULL,
    user_id TEXT NOT NULL DEFAULT '',
    display_name TEXT NOT NULL DEFAULT '',
    device_name TEXT NOT NULL DEFAULT '',
    device_kind TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL CHECK (status IN ('pending', 'connected', 'disconnected', 'revoked')),
    capabilities_json TEXT NOT NULL DEFAULT '[]',
    last_seen_at TEXT NOT NULL DEFAULT '',
    revoked_at TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE UNIQUE INDEX idx_runner_bridges_id_account ON runner_bridges(id, account_id);

CREATE INDEX idx_runner_bridges_account_created ON runner_bridges(account_id, created_at, id);

CREATE INDEX idx_runner_bridges_account_status ON runner_bridges(account_id, status);

-- Runner bridge enrollments: the one-time enrollment a device claims to become a
-- bridge. Only the digest of the enrollment token is kept.
CREATE TABLE runner_bridge_enrollments (
    id TEXT PRIMARY KEY,
    bridge_id TEXT NOT NULL,
    account_id TEXT NOT NULL,
    user_id TEXT NOT NULL DEFAULT '',
    token_hash TEXT NOT NULL UNIQUE,
    status TEXT NOT NULL CHECK (status IN ('pending', 'claimed', 'revoked', 'expired')),
    expires_at TEXT NOT NULL,
    claimed_at TEXT NOT NULL DEFAULT '',
    revoked_at TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    FOREIGN KEY (bridge_id, account_id)
        REFERENCES runner_bridges(id, account_id) ON DELETE CASCADE
);

CREATE INDEX idx_runner_bridge_enrollments_bridge_status
    ON runner_bridge_enrollments(bridge_id, status);

CREATE INDEX idx_runner_bridge_enrollments_token_hash ON runner_bridge_enrollments(token_hash);

-- Runner bridge auth tokens: the bridge's own bearer tokens, kept as digests.
CREATE TABLE runner_bridge_auth_tokens (
    id TEXT PRIMARY KEY,
    account_id TEXT NOT NULL,
    bridge_id TEXT NOT NULL,
    token_hash TEXT NOT NULL UNIQUE,
    status TEXT NOT NULL CHECK (status IN ('active', 'revoked')),
    last_used_at TEXT NOT NULL DEFAULT '',
    revoked_at TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    FOREIGN KEY (bridge_id, account_id)
        REFERENCES runner_bridges(id, account_id) ON DELETE CASCADE
);

CREATE INDEX idx_runner_bridge_auth_tokens_bridge_status
    ON runner_bridge_auth_tokens(account_id, bridge_id, status);

CREATE INDEX idx_runner_bridge_auth_tokens_token_hash ON runner_bridge_auth_tokens(token_hash);

-- Runner bridge approved roots: local folders a bridge has proven, with their git facts.
CREATE TABLE runner_bridge_approved_roots (
    id TEXT PRIMARY KEY,
    account_id TEXT NOT NULL,
    bridge_id TEXT NOT NULL,
    display_name TEXT NOT NULL DEFAULT '',
    display_path TEXT NOT NULL DEFAULT '',
    git_remote_url TEXT NOT NULL DEFAULT '',
    git_default_branch TEXT NOT NULL DEFAULT '',
    git_is_repo INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    FOREIGN KEY (bridge_id, account_id)
        REFERENCES runner_bridges(id, account_id) ON DELETE CASCADE
);

CREATE UNIQUE INDEX idx_runner_bridge_approved_roots_bridge_root
    ON runner_bridge_approved_roots(account_id, bridge_id, id);
