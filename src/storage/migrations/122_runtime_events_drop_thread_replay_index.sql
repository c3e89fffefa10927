-- +goose Up

-- Every read of a turn's events names the whole turn (workspace, root chat,
-- chat, turn), which the unique idx_runtime_events_turn_seq serves with the
-- rows already in turn order; the workspace-wide reads use
-- idx_runtime_events_workspace_seq. idx_runtime_events_thread_replay served
-- only a replay after a workspace sequence, which reads the turn's own index
-- now, so each event append no longer writes a page of it.
DROP INDEX IF EXISTS idx_runtime_events_thread_replay;
