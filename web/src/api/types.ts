// Shapes of the API's answers and requests.
import type { ErrorDetail } from './client';

export type Time = string;

export interface PublicAddress {
  ipv4?: string;
  ipv6?: string;
  captured_at: Time;
}
export interface WanFamilyConfig {
  enabled: boolean;
  api_urls: string[];
}
export interface WanConfig {
  ipv4: WanFamilyConfig;
  ipv6: WanFamilyConfig;
}

export interface Source {
  id: string;
  name: string;
  type: 'wan-ip' | 'tailscale' | string;
  capabilities: string[];
  tailnet?: string;
  config?: WanConfig;
  enabled: boolean;
  credential_configured: boolean;
  last_sync_at?: Time;
  last_sync_status?: string;
  last_error?: string;
  public_address?: PublicAddress;
  node_count?: number;
}

export interface InventoryNode {
  id: string;
  source_id: string;
  external_id: string;
  hostname: string;
  display_name: string;
  ipv4?: string;
  ipv6?: string;
  online: boolean;
  active: boolean;
  tags?: string[];
  last_seen: Time;
  missing_since: Time;
}
export interface NodePage {
  nodes: InventoryNode[];
  total: number;
  limit: number;
  offset: number;
}

export interface Zone {
  id: string;
  provider_id: string;
  name: string;
  record_prefix: string;
  default_ttl: number;
  enabled: boolean;
}
export interface Provider {
  id: string;
  name: string;
  type: string;
  enabled: boolean;
  credential_configured: boolean;
  /** DNSPod only; absent when none is set. */
  contact_email?: string;
  created_zone?: Zone;
}
export interface ProviderDeletePreview {
  zones: number;
  node_publications: number;
  ddns_records: number;
  managed_records: number;
  reconcile_actions: number;
  reconcile_mutations: number;
  terminal_failures: number;
}

export interface ManagedRecord {
  id: string;
  name: string;
  type: string;
  value: string;
  last_applied_at: Time | null;
  last_seen_at: Time | null;
  stale_at: Time | null;
  pending_delete_at: Time | null;
  delete_eligible_at: Time | null;
  deletion_requested_at: Time | null;
  can_restore: boolean;
  can_force_delete: boolean;
}

export interface NodePublication {
  id: string;
  node_id: string;
  zone_id: string;
  mode: 'automatic' | 'custom' | 'disabled' | string;
  record_name: string;
  record_type: string;
  ttl: number;
  enabled: boolean;
  retired_at: Time | null;
  managed: boolean;
  safe_delete: boolean;
  stale_at: Time | null;
  pending_delete_at: Time | null;
  delete_eligible_at: Time | null;
  created_at: Time;
  updated_at: Time;
}

export interface DDNSRecord {
  id: string;
  source_id: string;
  source_name: string;
  zone_id: string;
  zone_name: string;
  provider_id: string;
  record_name: string;
  record_type: string;
  ttl: number;
  enabled: boolean;
  retired_at: Time | null;
  current_ipv4?: string;
  current_ipv6?: string;
  current_ip?: string;
  last_sync_at?: Time;
  last_sync_status: string;
  last_error?: string;
  last_read_at?: Time;
  read_status: string;
  read_error?: string;
  managed: boolean;
  safe_delete: boolean;
  stale_at: Time | null;
  pending_delete_at: Time | null;
  delete_eligible_at: Time | null;
  status: string;
  created_at: Time;
  updated_at: Time;
}

export interface OwnerRef {
  kind: string;
  id: string;
}
export interface PlanAction {
  action: 'create' | 'update' | 'delete' | 'noop' | 'conflict' | string;
  record: string;
  type: string;
  value?: string;
  owner: OwnerRef;
  owners?: OwnerRef[];
  reason: string;
}
export interface ZonePreview {
  zone_id: string;
  zone_name: string;
  plan: { actions: PlanAction[]; blocked: boolean };
}
export interface ReconcilePreview {
  preview_id: string;
  created_at: Time;
  expires_at: Time;
  requires_delete_confirmation: boolean;
  digest: string;
  zones: ZonePreview[];
}
export interface RunResult {
  id: string;
  started_at: Time;
  finished_at: Time;
  status: string;
  created_count: number;
  updated_count: number;
  deleted_count: number;
  noop_count: number;
  conflict_count: number;
  error_count: number;
  failure?: ErrorDetail;
  confirmed_count: number;
}

export interface AuditEvent {
  id: string;
  occurred_at: Time;
  actor: string;
  action: string;
  resource: string;
  resource_id: string;
  result: string;
  detail?: string;
  metadata?: string;
  run_id?: string;
  action_id?: string;
}
export interface AuditPage {
  events: AuditEvent[];
  total: number;
  limit: number;
  offset: number;
}

export interface Health {
  status: string;
  credential_key: { readable: boolean };
  next_dns_sync_at?: Time;
}
export interface UpdateStatus {
  current_version: string;
  latest_version?: string;
  channel: string;
  state: string;
  enabled: boolean;
  checking: boolean;
  asset_available: boolean;
  checked_at?: Time;
  last_attempt_at?: Time;
  next_check_at?: Time;
  published_at?: Time;
  download_url?: string;
  release_notes_url?: string;
  last_error?: string;
  result_stale: boolean;
}

/** What the server sends to DNSPod when a provider names no contact e-mail. */
export const DEFAULT_CONTACT_EMAIL = 'brivel@brivel.dev';
