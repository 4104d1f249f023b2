CREATE INDEX node_publications_node_id_idx ON node_publications (node_id);

CREATE INDEX node_publications_zone_id_idx ON node_publications (zone_id);

CREATE INDEX ddns_records_source_id_idx ON ddns_records (source_id);

CREATE INDEX ddns_records_zone_id_idx ON ddns_records (zone_id);

CREATE INDEX managed_dns_records_owner_idx ON managed_dns_records (owner_kind, owner_id);

CREATE INDEX mutation_terminal_failures_owner_idx ON mutation_terminal_failures (owner_kind, owner_id);
