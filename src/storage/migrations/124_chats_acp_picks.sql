-- +goose Up

-- What a chat picked for its agent (mode, model, option values) and the
-- agent it was picked for, as JSON text, so a pick outlives the server and
-- the runner and comes back after every resume. '' (rows written before
-- this column) means "picked nothing".
ALTER TABLE chats ADD COLUMN acp_picks TEXT NOT NULL DEFAULT '';
