-- +goose Up

-- Chats: one row per conversation thread inside a session. "Deleting" a chat archives it;
-- rows leave only with their workspace. The last_completed_* columns are the resume
-- checkpoint of the last completed turn.
CREATE TABLE chats (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    created_at TEXT NOT NULL,
    provider_type TEXT NOT NULL DEFAULT 'llm',
    provider_name TEXT NOT NULL DEFAULT 'anthropic',
    model TEXT,
    forked_from_id TEXT REFERENCES chats(id) ON DELETE SET NULL,
    forked_at_message_id TEXT,
    fork_depth INTEGER DEFAULT 0,
    workflow_instance_id TEXT REFERENCES workflow_instances(id) ON DELETE SET NULL,
    agent_name TEXT,
    updated_at TEXT NOT NULL DEFAULT '',
    archived_at TEXT,
    workflow_transport TEXT,
    last_completed_message_id TEXT,
    last_completed_provider_type TEXT NOT NULL DEFAULT '',
    last_completed_provider_name TEXT NOT NULL DEFAULT '',
    last_completed_provider_model TEXT,
    last_completed_at TEXT,
    last_completed_acp_session_id TEXT,
    kind TEXT NOT NULL DEFAULT 'regular'
);

CREATE INDEX idx_chats_session ON chats (session_id);
CREATE INDEX idx_chats_session_active_updated_at
    ON chats (session_id, updated_at DESC) WHERE archived_at IS NULL;
CREATE INDEX idx_chats_forked_from ON chats (forked_from_id);
CREATE INDEX idx_chats_forked_from_active_created_at
    ON chats (forked_from_id, created_at ASC) WHERE archived_at IS NULL;
CREATE INDEX idx_chats_archived_at ON chats (archived_at);
CREATE INDEX idx_chats_workflow_instance_id ON chats (workflow_instance_id);
CREATE INDEX idx_chats_kind ON chats (kind);

-- Messages: the stored entries of a chat. Ordinary rowid table on purpose: history is read
-- in (timestamp, rowid) order, and rowid keeps insertion order for equal timestamps.
CREATE TABLE messages (
    id TEXT PRIMARY KEY,
    chat_id TEXT NOT NULL REFERENCES chats(id) ON DELETE CASCADE,
    role TEXT NOT NULL CHECK (role IN ('user', 'assistant', 'system', 'tool', 'info')),
    content TEXT NOT NULL DEFAULT '',
    timestamp TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    tool_calls TEXT,
    model TEXT,
    interrupted BOOLEAN DEFAULT 0,
    attachments TEXT,
    provider_type TEXT NOT NULL DEFAULT '',
    provider_name TEXT NOT NULL DEFAULT '',
    compaction_version INTEGER NOT NULL DEFAULT 0,
    original_tool_calls_bytes INTEGER,
    compacted_at TEXT,
    turn_id TEXT,
    turn_duration_ms INTEGER
);

CREATE INDEX idx_messages_chat_id ON messages (chat_id);
CREATE INDEX idx_messages_chat_turn ON messages (chat_id, turn_id);

-- Chat attachment records: files a user attached to a chat, kept under the attachments
-- directory. An unused upload expires; its first use clears expires_at.
CREATE TABLE chat_attachment_artifacts (
    id TEXT PRIMARY KEY,
    chat_id TEXT NOT NULL REFERENCES chats(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    mime_type TEXT NOT NULL,
    storage_kind TEXT NOT NULL CHECK (storage_kind IN ('managed_file')),
    relative_path TEXT NOT NULL,
    size_bytes INTEGER NOT NULL,
    sha256 TEXT NOT NULL,
    created_at TEXT NOT NULL,
    last_used_at TEXT,
    expires_at TEXT
);

CREATE INDEX idx_chat_attachment_artifacts_chat_id ON chat_attachment_artifacts (chat_id);
CREATE INDEX idx_chat_attachment_artifacts_expires_at ON chat_attachment_artifacts (expires_at);

-- Chat provider events: append-only log of what happened to the provider answering a chat.
CREATE TABLE chat_provider_events (
    id TEXT PRIMARY KEY,
    chat_id TEXT NOT NULL REFERENCES chats(id) ON DELETE CASCADE,
    message_id TEXT REFERENCES messages(id) ON DELETE SET NULL,
    event_type TEXT NOT NULL,
    provider_type TEXT NOT NULL,
    provider_name TEXT NOT NULL,
    provider_model TEXT NOT NULL DEFAULT '',
    process_id TEXT,
    acp_session_id TEXT,
    metadata TEXT NOT NULL DEFAULT '{}',
    created_at TEXT NOT NULL
);

CREATE INDEX idx_chat_provider_events_chat_id_created_at
    ON chat_provider_events (chat_id, created_at, id);
CREATE INDEX idx_chat_provider_events_process_id
    ON chat_provider_events (process_id) WHERE process_id IS NOT NULL AND process_id != '';

-- Chat scratch pads: one free-text note per chat and user, replaced whole.
CREATE TABLE chat_scratch_pads (
    chat_id TEXT NOT NULL REFERENCES chats(id) ON DELETE CASCADE,
    user_id TEXT NOT NULL DEFAULT '',
    content TEXT NOT NULL DEFAULT ''
        CHECK (instr(content, char(0)) = 0 AND length(content) <= 100000),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (chat_id, user_id)
);

-- Workspace tags: the tag vocabulary of a workspace; normalized_label is the tag's identity.
CREATE TABLE workspace_tags (
    id TEXT PRIMARY KEY,
    workspace_id TEXT NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
    label TEXT NOT NULL,
    normalized_label TEXT NOT NULL,
    color_key TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (workspace_id, normalized_label)
);

CREATE INDEX idx_workspace_tags_workspace_label ON workspace_tags (workspace_id, normalized_label);

-- Chat tag assignments: which chats carry which workspace tag, and who applied it.
CREATE TABLE chat_tag_assignments (
    chat_id TEXT NOT NULL REFERENCES chats(id) ON DELETE CASCADE,
    tag_id TEXT NOT NULL REFERENCES workspace_tags(id) ON DELETE CASCADE,
    source TEXT NOT NULL CHECK (source IN ('user', 'agent', 'system')),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (chat_id, tag_id)
);

CREATE INDEX idx_chat_tag_assignments_chat_recent
    ON chat_tag_assignments (chat_id, created_at DESC);
CREATE INDEX idx_chat_tag_assignments_tag_recent
    ON chat_tag_assignments (tag_id, created_at DESC);

-- Chat git activity: per message, the files it changed with line counts (NULL = unknown).
CREATE TABLE chat_git_activity (
    message_id TEXT NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
    chat_id TEXT NOT NULL REFERENCES chats(id) ON DELETE CASCADE,
    path TEXT NOT NULL,
    insertions INTEGER,
    deletions INTEGER,
    PRIMARY KEY (message_id, path)
);

CREATE INDEX idx_chat_git_activity_chat_id ON chat_git_activity (chat_id);
CREATE INDEX idx_chat_git_activity_chat_path ON chat_git_activity (chat_id, path);

-- Review comments: remarks pinned to something under review, queued until delivered to an
-- agent (as a new turn or as steering) or dismissed.
CREATE TABLE review_comments (
    id TEXT PRIMARY KEY,
    workspace_id TEXT NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
    project_id TEXT,
    user_id TEXT NOT NULL,
    scope_kind TEXT NOT NULL CHECK (scope_kind IN ('chat', 'project', 'artifact')),
    chat_id TEXT REFERENCES chats(id) ON DELETE CASCADE,
    artifact_id TEXT REFERENCES artifacts(id) ON DELETE CASCADE,
    delivery_chat_id TEXT REFERENCES chats(id) ON DELETE SET NULL,
    source_kind TEXT NOT NULL CHECK (source_kind IN ('git_diff', 'markdown_block', 'code_line',
        'artifact_field', 'agent_message_quote', 'agent_annotation')),
    path TEXT,
    side TEXT CHECK (side IS NULL OR side IN ('left', 'right')),
    start_line INTEGER,
    end_line INTEGER,
    content_hash TEXT,
    excerpt TEXT,
    quote_message_id TEXT,
    quote_part_index INTEGER,
    quote_text TEXT,
    artifact_field_path TEXT,
    body TEXT NOT NULL CHECK (trim(body) <> ''),
    author_type TEXT NOT NULL CHECK (author_type IN ('user', 'agent')),
    agent_annotation_id TEXT,
    status TEXT NOT NULL CHECK (status IN ('queued', 'sent', 'dismissed')),
    sent_turn_id TEXT,
    sent_runtime_command_id TEXT,
    send_idempotency_key TEXT,
    sent_at TEXT,
    dismissed_at TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    CHECK (scope_kind <> 'chat' OR chat_id IS NOT NULL),
    CHECK (scope_kind <> 'artifact' OR artifact_id IS NOT NULL),
    CHECK (source_kind <> 'agent_message_quote'
           OR (quote_message_id IS NOT NULL AND quote_text IS NOT NULL)),
    CHECK (source_kind <> 'artifact_field' OR artifact_id IS NOT NULL)
);

CREATE INDEX idx_review_comments_workspace_user_status_updated
    ON review_comments (workspace_id, user_id, status, updated_at DESC);
CREATE INDEX idx_review_comments_chat_user_status_updated
    ON review_comments (workspace_id, chat_id, user_id, status, updated_at DESC)
    WHERE chat_id IS NOT NULL;
CREATE INDEX idx_review_comments_artifact_user_status_updated
    ON review_comments (workspace_id, artifact_id, user_id, status, updated_at DESC)
    WHERE artifact_id IS NOT NULL;
-- One agent annotation yields at most one comment per workspace.
CREATE UNIQUE INDEX idx_review_comments_agent_annotation_unique
    ON review_comments (workspace_id, agent_annotation_id) WHERE agent_annotation_id IS NOT NULL;
