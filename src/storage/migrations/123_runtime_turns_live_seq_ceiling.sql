-- +goose Up

-- A turn's live events (tokens and the like) are numbered in memory and never
-- stored. The server records here, ahead of use, the highest number it may
-- hand out live, so that the event a restart appends for a turn the previous
-- process left running takes a number above every one its readers saw.
-- 0 (rows written before this column) means "not recorded".
ALTER TABLE runtime_turns ADD COLUMN live_seq_ceiling INTEGER NOT NULL DEFAULT 0
    CHECK (live_seq_ceiling >= 0);
