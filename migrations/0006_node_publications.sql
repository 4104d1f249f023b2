CREATE TABLE node_publications (
    id TEXT PRIMARY KEY NOT NULL,
    node_id TEXT NOT NULL REFERENCES nodes (id) ON DELETE RESTRICT,
    zone_id TEXT NOT NULL REFERENCES dns_zones (id) ON DELETE RESTRICT,
    mode TEXT NOT NULL CHECK (mode IN ('automatic', 'custom', 'disabled')),
    record_name TEXT NOT NULL DEFAULT '',
    record_type TEXT NOT NULL DEFAULT 'auto' CHECK (record_type IN ('auto', 'A', 'AAAA')),
    ttl INTEGER NOT NULL DEFAULT 0 CHECK (ttl BETWEEN 0 AND 2147483647),
    enabled INTEGER NOT NULL DEFAULT 1 CHECK (enabled IN (0, 1)),
    retired_at TEXT,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);
