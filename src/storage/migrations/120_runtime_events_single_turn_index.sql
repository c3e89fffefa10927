-- +goose Up

-- idx_runtime_events_turn_replay has exactly the columns, in the same order, of the unique
-- idx_runtime_events_turn_seq (workspace_id, root_chat_id, chat_id, turn_id, turn_seq), with
-- no condition of its own, so the unique index serves every lookup, range and order the
-- duplicate could. Dropping it spares every event append one index page write.
DROP INDEX IF EXISTS idx_runtime_events_turn_replay;
