-- +goose Up

-- Workflows: one row per registered workflow definition. A NULL workspace means the
-- workflow is offered in every workspace; a draft belongs to the workspace that made it.
CREATE TABLE workflows (
    id TEXT PRIMARY KEY,
    workflow_key TEXT NOT NULL UNIQUE,
    source TEXT NOT NULL CHECK (source IN ('builtin', 'project', 'user', 'marketplace')),
    workspace_id TEXT REFERENCES workspaces(id) ON DELETE CASCADE,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE INDEX idx_workflows_workspace_id ON workflows(workspace_id);

-- Workflow definitions: the stored definition of a workflow (its YAML text and the JSON
-- form every read decodes), one row per workflow.
CREATE TABLE workflow_definitions (
    id TEXT PRIMARY KEY,
    workflow_id TEXT NOT NULL UNIQUE REFERENCES workflows(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    version TEXT NOT NULL,
    description TEXT,
    icon TEXT,
    definition TEXT NOT NULL,
    definition_json TEXT NOT NULL CHECK (json_valid(definition_json)),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

-- Workflow phases: the phases of a definition, in definition order.
CREATE TABLE workflow_phases (
    workflow_definition_id TEXT NOT NULL REFERENCES workflow_definitions(id) ON DELETE CASCADE,
    id TEXT NOT NULL,
    name TEXT NOT NULL,
    agent_ref TEXT,
    max_concurrency INTEGER NOT NULL DEFAULT 1,
    sort_order INTEGER NOT NULL,
    PRIMARY KEY (workflow_definition_id, id)
);

-- Workflow artifact types: the artifact types of a definition, parents before children.
-- The phase and parent references carry no delete action, so pruning a phase or type
-- that is still in use fails instead of silently rewriting rows.
CREATE TABLE workflow_artifact_types (
    workflow_definition_id TEXT NOT NULL REFERENCES workflow_definitions(id) ON DELETE CASCADE,
    id TEXT NOT NULL,
    label TEXT NOT NULL,
    phase_id TEXT,
    field_schema TEXT NOT NULL CHECK (json_valid(field_schema)),
    parent_type_id TEXT,
    sort_order INTEGER NOT NULL,
    PRIMARY KEY (workflow_definition_id, id),
    FOREIGN KEY (workflow_definition_id, phase_id)
        REFERENCES workflow_phases(workflow_definition_id, id),
    FOREIGN KEY (workflow_definition_id, parent_type_id)
        REFERENCES workflow_artifact_types(workflow_definition_id, id)
);

-- Workflow files: the files of a workflow draft, keyed by path.
CREATE TABLE workflow_files (
    workflow_id TEXT NOT NULL REFERENCES workflows(id) ON DELETE CASCADE,
    path TEXT NOT NULL,
    content TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (workflow_id, path)
);

CREATE INDEX idx_workflow_files_workflow_id ON workflow_files(workflow_id);

-- Workflow instances: a workflow activated in a workspace. At most one active instance
-- of a workflow per workspace; deactivated rows stay as history.
CREATE TABLE workflow_instances (
    id TEXT PRIMARY KEY,
    workflow_id TEXT NOT NULL REFERENCES workflows(id) ON DELETE CASCADE,
    workspace_id TEXT NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
    config TEXT CHECK (config IS NULL OR json_valid(config)),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    deactivated_at TEXT
);

-- Parent key of the artifacts' (workflow_instance_id, workflow_id) reference.
CREATE UNIQUE INDEX ux_workflow_instances_id_workflow_id
    ON workflow_instances(id, workflow_id);

CREATE UNIQUE INDEX idx_workflow_instances_active_workflow_workspace
    ON workflow_instances(workflow_id, workspace_id) WHERE deactivated_at IS NULL;

CREATE INDEX idx_workflow_instances_deactivated_at ON workflow_instances(deactivated_at);

CREATE INDEX idx_workflow_instances_active_workspace_created
    ON workflow_instances(workspace_id, created_at) WHERE deactivated_at IS NULL;

-- Artifacts: one typed, schema-validated work record inside a workflow instance.
CREATE TABLE artifacts (
    id TEXT PRIMARY KEY,
    display_id TEXT NOT NULL UNIQUE,
    workflow_instance_id TEXT NOT NULL,
    workflow_id TEXT NOT NULL REFERENCES workflows(id) ON DELETE CASCADE,
    artifact_type TEXT NOT NULL,
    parent_id TEXT REFERENCES artifacts(id) ON DELETE SET NULL,
    title TEXT NOT NULL,
    description TEXT,
    status TEXT NOT NULL DEFAULT 'draft',
    priority INTEGER NOT NULL DEFAULT 0,
    phase TEXT,
    assignee TEXT,
    data TEXT NOT NULL DEFAULT '{}' CHECK (json_valid(data)),
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    completed_at TEXT,
    FOREIGN KEY (workflow_instance_id, workflow_id)
        REFERENCES workflow_instances(id, workflow_id) ON DELETE CASCADE,
    FOREIGN KEY (workflow_id, artifact_type)
        REFERENCES workflow_artifact_types(workflow_definition_id, id),
    FOREIGN KEY (workflow_id, phase)
        REFERENCES workflow_phases(workflow_definition_id, id)
);

CREATE INDEX idx_artifacts_assignee ON artifacts(assignee);

CREATE INDEX idx_artifacts_display_id ON artifacts(display_id);

CREATE INDEX idx_artifacts_workflow_instance_id ON artifacts(workflow_instance_id);

CREATE INDEX idx_artifacts_parent_id ON artifacts(parent_id);

CREATE INDEX idx_artifacts_phase ON artifacts(phase);

CREATE INDEX idx_artifacts_status ON artifacts(status);

CREATE INDEX idx_artifacts_instance_type ON artifacts(workflow_instance_id, artifact_type);

-- Artifact events: the append-only audit history of one artifact.
CREATE TABLE artifact_events (
    id TEXT PRIMARY KEY,
    artifact_id TEXT NOT NULL REFERENCES artifacts(id) ON DELETE CASCADE,
    event_type TEXT NOT NULL CHECK (event_type IN (
        'created', 'status_changed', 'claimed', 'field_updated',
        'relation_added', 'relation_removed', 'completed')),
    actor TEXT,
    field_name TEXT,
    old_value TEXT,
    new_value TEXT,
    created_at TEXT NOT NULL
);

CREATE INDEX idx_artifact_events_artifact_id ON artifact_events(artifact_id);

CREATE INDEX idx_artifact_events_artifact_created ON artifact_events(artifact_id, created_at);

-- Artifact relations: typed links between two artifacts; the source stands in the
-- relation to the target.
CREATE TABLE artifact_relations (
    id TEXT PRIMARY KEY,
    source_id TEXT NOT NULL REFERENCES artifacts(id) ON DELETE CASCADE,
    target_id TEXT NOT NULL REFERENCES artifacts(id) ON DELETE CASCADE,
    relation_type TEXT NOT NULL,
    metadata TEXT CHECK (metadata IS NULL OR json_valid(metadata)),
    created_at TEXT NOT NULL,
    UNIQUE (source_id, target_id, relation_type)
);

CREATE INDEX idx_artifact_relations_source_id ON artifact_relations(source_id);

CREATE INDEX idx_artifact_relations_target_id ON artifact_relations(target_id);

CREATE INDEX idx_artifact_relations_relation_type ON artifact_relations(relation_type);

-- Chat artifact links: which artifacts a chat has touched, at most one link per pair.
CREATE TABLE chat_artifact_links (
    chat_id TEXT NOT NULL REFERENCES chats(id) ON DELETE CASCADE,
    artifact_id TEXT NOT NULL REFERENCES artifacts(id) ON DELETE CASCADE,
    link_type TEXT NOT NULL DEFAULT 'initiated_from',
    created_at TEXT NOT NULL,
    PRIMARY KEY (chat_id, artifact_id)
);

-- Workflow agent runs: one run of a workflow agent in a chat.
CREATE TABLE workflow_agent_runs (
    id TEXT PRIMARY KEY,
    chat_id TEXT NOT NULL REFERENCES chats(id) ON DELETE CASCADE,
    status TEXT NOT NULL CHECK (status IN ('active', 'blocked', 'completed', 'abandoned')),
    blocked_reason_code TEXT,
    blocked_reason_text TEXT,
    scope_snapshot TEXT,
    summary TEXT,
    started_at TEXT NOT NULL,
    last_activity_at TEXT NOT NULL,
    completed_at TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE INDEX idx_workflow_agent_runs_chat_id ON workflow_agent_runs(chat_id);

CREATE INDEX idx_workflow_agent_runs_last_activity_at ON workflow_agent_runs(last_activity_at);

CREATE INDEX idx_workflow_agent_runs_status ON workflow_agent_runs(status);

-- Workflow agent run artifacts: the artifacts that make up a run's scope.
CREATE TABLE workflow_agent_run_artifacts (
    run_id TEXT NOT NULL REFERENCES workflow_agent_runs(id) ON DELETE CASCADE,
    artifact_id TEXT NOT NULL REFERENCES artifacts(id) ON DELETE CASCADE,
    link_type TEXT NOT NULL DEFAULT 'execution_scope',
    created_at TEXT NOT NULL,
    PRIMARY KEY (run_id, artifact_id)
);

CREATE INDEX idx_workflow_agent_run_artifacts_artifact_id
    ON workflow_agent_run_artifacts(artifact_id);

-- Connector sync log: the sync state of an artifact with an outside tracker. Kept in the
-- schema for connectors; nothing reads or writes it yet.
CREATE TABLE connector_sync_log (
    id TEXT PRIMARY KEY,
    artifact_id TEXT NOT NULL REFERENCES artifacts(id) ON DELETE CASCADE,
    connector_type TEXT NOT NULL CHECK (connector_type IN ('file', 'jira', 'linear')),
    external_id TEXT,
    sync_status TEXT NOT NULL DEFAULT 'pending'
        CHECK (sync_status IN ('pending', 'synced', 'failed')),
    error TEXT,
    synced_at TEXT,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);
