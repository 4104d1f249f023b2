CREATE TABLE managed_dns_records (
    id TEXT PRIMARY KEY NOT NULL,
    owner_kind TEXT NOT NULL CHECK (owner_kind IN ('node_publication', 'ddns_record')),
    owner_id TEXT NOT NULL,
    zone_id TEXT NOT NULL REFERENCES dns_zones (id) ON DELETE RESTRICT,
    provider_record_id TEXT NOT NULL,
    name TEXT NOT NULL,
    type TEXT NOT NULL,
    value TEXT NOT NULL,
    last_applied_at TEXT,
    last_seen_at TEXT,
    stale_at TEXT,
    pending_delete_at TEXT,
    UNIQUE (zone_id, provider_record_id),
    UNIQUE (owner_kind, owner_id, type)
);
