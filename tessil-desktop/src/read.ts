// Strict readers for what the host answers. A reader returns undefined for a
// value that does not have the expected shape; the caller turns that into the
// one fixed "did not respond" text, never the reader's own detail.

export type Reader<T> = (value: unknown) => T | undefined;

export const CONNECTION_STATUSES = [
  "idle",
  "connecting",
  "connected",
  "unavailable",
  "unsupported_version",
  "token_rejected",
  "collector_in_use",
  "waiting_for_tessil",
] as const;
export type ConnectionStatus = (typeof CONNECTION_STATUSES)[number];

export const COLLECTOR_STATES = ["stopped", "running", "stopping"] as const;
export type CollectorState = (typeof COLLECTOR_STATES)[number];

export const ROUTING_STATUSES = ["idle", "matched", "waiting", "mismatch"] as const;
export type RoutingStatus = (typeof ROUTING_STATUSES)[number];

export const UPDATE_STATUSES = [
  "disabled",
  "idle",
  "checking",
  "current",
  "available",
  "installing",
  "downloading",
  "waiting_for_event_end",
  "reconnecting",
  "recovered",
  "failed",
] as const;
export type UpdateStatus = (typeof UPDATE_STATUSES)[number];

export interface Connection {
  server: string;
  host: string;
  port: number;
  adapter: string | null;
}

export interface ConnectionLease {
  owner_id: string;
  expires_at: string;
  server_time: string;
  last_contact_at: string | null;
  version: string | null;
}

export interface TimingTarget {
  organization: string;
  event: string;
  event_start_date: string | null;
  event_end_date: string | null;
  source_event: string;
  routing_status: RoutingStatus;
  routing_message: string;
  observe_only: boolean;
}

export interface Update {
  status: UpdateStatus;
  version: string | null;
  error: string | null;
}

export interface Diagnostic {
  timestamp: string;
  message: string;
}

export interface DesktopState {
  version: string;
  connection: Connection | null;
  collector: CollectorState;
  orbits: ConnectionStatus;
  quenda: ConnectionStatus;
  connection_lease: ConnectionLease | null;
  target: TimingTarget | null;
  last_read: string | null;
  last_upload: string | null;
  maintenance: boolean;
  configuration_locked: boolean;
  settings_error: string | null;
  close_error: string | null;
  update: Update;
  recovery_ready: boolean;
  last_good_version: string | null;
  event_protected: boolean;
  collection_requested: boolean;
  diagnostics: Diagnostic[];
}

export interface NetworkAdapter {
  name: string;
  address: string;
  prefix_len: number;
  supports_discovery: boolean;
}

export interface OrbitsCandidate {
  host: string;
  port: number;
  name: string;
  version: string;
}

class Invalid extends Error {}

type Obj = Record<string, unknown>;

function object(value: unknown): Obj {
  if (typeof value !== "object" || value === null || Array.isArray(value)) throw new Invalid();
  return value as Obj;
}

function present(o: Obj, key: string): unknown {
  if (!Object.prototype.hasOwnProperty.call(o, key)) throw new Invalid();
  return o[key];
}

function text(value: unknown): string {
  if (typeof value !== "string") throw new Invalid();
  return value;
}

function flag(value: unknown): boolean {
  if (typeof value !== "boolean") throw new Invalid();
  return value;
}

function integer(value: unknown, max: number): number {
  if (typeof value !== "number" || !Number.isInteger(value) || value < 0 || value > max) throw new Invalid();
  return value;
}

function oneOf<T extends string>(values: readonly T[], value: unknown): T {
  if (typeof value !== "string" || !(values as readonly string[]).includes(value)) throw new Invalid();
  return value as T;
}

/** An optional member: absent and null both give null. */
function optional<T>(o: Obj, key: string, read: (value: unknown) => T): T | null {
  if (!Object.prototype.hasOwnProperty.call(o, key) || o[key] === null) return null;
  return read(o[key]);
}

function defaulted(o: Obj, key: string, fallback: boolean): boolean {
  return Object.prototype.hasOwnProperty.call(o, key) ? flag(o[key]) : fallback;
}

function list<T>(value: unknown, read: (item: unknown) => T): T[] {
  if (!Array.isArray(value)) throw new Invalid();
  return value.map(read);
}

function connection(value: unknown): Connection {
  const o = object(value);
  return {
    server: text(present(o, "server")),
    host: text(present(o, "host")),
    port: integer(present(o, "port"), 65535),
    adapter: optional(o, "adapter", text),
  };
}

function lease(value: unknown): ConnectionLease {
  const o = object(value);
  return {
    owner_id: text(present(o, "owner_id")),
    expires_at: text(present(o, "expires_at")),
    server_time: text(present(o, "server_time")),
    last_contact_at: optional(o, "last_contact_at", text),
    version: optional(o, "version", text),
  };
}

function target(value: unknown): TimingTarget {
  const o = object(value);
  return {
    organization: text(present(o, "organization")),
    event: text(present(o, "event")),
    event_start_date: optional(o, "event_start_date", text),
    event_end_date: optional(o, "event_end_date", text),
    source_event: text(present(o, "source_event")),
    routing_status: oneOf(ROUTING_STATUSES, present(o, "routing_status")),
    routing_message: text(present(o, "routing_message")),
    observe_only: flag(present(o, "observe_only")),
  };
}

function update(value: unknown): Update {
  const o = object(value);
  return {
    status: oneOf(UPDATE_STATUSES, present(o, "status")),
    version: optional(o, "version", text),
    error: optional(o, "error", text),
  };
}

function diagnostic(value: unknown): Diagnostic {
  const o = object(value);
  return { timestamp: text(present(o, "timestamp")), message: text(present(o, "message")) };
}

function desktopState(value: unknown): DesktopState {
  const o = object(value);
  return {
    version: text(present(o, "version")),
    connection: optional(o, "connection", connection),
    collector: oneOf(COLLECTOR_STATES, present(o, "collector")),
    orbits: oneOf(CONNECTION_STATUSES, present(o, "orbits")),
    quenda: oneOf(CONNECTION_STATUSES, present(o, "quenda")),
    connection_lease: optional(o, "connection_lease", lease),
    target: optional(o, "target", target),
    last_read: optional(o, "last_read", text),
    last_upload: optional(o, "last_upload", text),
    maintenance: flag(present(o, "maintenance")),
    configuration_locked: flag(present(o, "configuration_locked")),
    settings_error: optional(o, "settings_error", text),
    close_error: optional(o, "close_error", text),
    update: update(present(o, "update")),
    recovery_ready: defaulted(o, "recovery_ready", false),
    last_good_version: optional(o, "last_good_version", text),
    event_protected: defaulted(o, "event_protected", true),
    collection_requested: defaulted(o, "collection_requested", false),
    diagnostics: list(present(o, "diagnostics"), diagnostic),
  };
}

function adapter(value: unknown): NetworkAdapter {
  const o = object(value);
  return {
    name: text(present(o, "name")),
    address: text(present(o, "address")),
    prefix_len: integer(present(o, "prefix_len"), 255),
    supports_discovery: flag(present(o, "supports_discovery")),
  };
}

function candidate(value: unknown): OrbitsCandidate {
  const o = object(value);
  return {
    host: text(present(o, "host")),
    port: integer(present(o, "port"), 65535),
    name: text(present(o, "name")),
    version: text(present(o, "version")),
  };
}

function reader<T>(read: (value: unknown) => T): Reader<T> {
  return (value) => {
    try {
      return read(value);
    } catch (error) {
      if (error instanceof Invalid) return undefined;
      throw error;
    }
  };
}

export const readDesktopState: Reader<DesktopState> = reader(desktopState);
export const readAdapters: Reader<NetworkAdapter[]> = reader((v) => list(v, adapter));
export const readCandidates: Reader<OrbitsCandidate[]> = reader((v) => list(v, candidate));
export const readNull: Reader<null> = reader((v) => {
  if (v !== null) throw new Invalid();
  return null;
});
