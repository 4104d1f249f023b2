CREATE TABLE reconcile_mutations (
    id TEXT PRIMARY KEY NOT NULL,
    run_id TEXT NOT NULL REFERENCES reconcile_runs (id) ON DELETE RESTRICT,
    zone_id TEXT NOT NULL REFERENCES dns_zones (id) ON DELETE RESTRICT,
    owner_kind TEXT NOT NULL CHECK (owner_kind IN ('node_publication', 'ddns_record')),
    owner_id TEXT NOT NULL,
    managed_record_id TEXT NOT NULL,
    action TEXT NOT NULL CHECK (action IN ('create', 'update', 'delete')),
    record_name TEXT NOT NULL,
    record_type TEXT NOT NULL,
    record_value TEXT NOT NULL,
    record_ttl INTEGER NOT NULL CHECK (record_ttl >= 0),
    provider_record_id TEXT,
    marker TEXT,
    source_id TEXT,
    requires_source_verification INTEGER NOT NULL DEFAULT 0
        CHECK (requires_source_verification IN (0, 1)),
    status TEXT NOT NULL
        CHECK (status IN ('pending', 'running', 'recovering', 'succeeded', 'failed', 'skipped')),
    attempts INTEGER NOT NULL DEFAULT 0 CHECK (attempts >= 0),
    created_at TEXT NOT NULL,
    started_at TEXT,
    finished_at TEXT,
    error TEXT,
    recovery_owner TEXT
);
