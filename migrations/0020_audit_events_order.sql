-- The audit log grows for as long as the server runs. Listing it newest
-- first must not parse and sort every row's time text, so each event also
-- keeps its instant as nanoseconds since the epoch, and two indexes serve
-- the list in time order: all events, and the events of one action.
ALTER TABLE audit_events ADD COLUMN occurred_ns INTEGER NOT NULL DEFAULT 0;
UPDATE audit_events SET occurred_ns = COALESCE(brivel_time_ns(occurred_at), 0);
CREATE INDEX audit_events_occurred_idx ON audit_events (occurred_ns, id);
CREATE INDEX audit_events_action_occurred_idx ON audit_events (action, occurred_ns, id);
