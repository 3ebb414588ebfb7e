// The native commands the page calls, each with the schema of its arguments and of
// its answer, and the one checked call that every answer goes through: an answer
// that does not fit its schema is a clear error, never a cast. The TypeScript types
// of these records are inferred from the schemas, so a misspelt command name or a
// wrong field fails the type check.
//
// Schemas use valibot: its functions are separate imports, so the page's bundle
// carries only the few validators it uses (about a kilobyte), where a library with
// one chained schema object carries all of them.
import * as v from 'valibot';

// ---- records ----

export const PERMISSION_KEYS = ['mouse', 'keyboard', 'clipboard', 'files', 'audio', 'tunnels', 'lockOnDisconnect'] as const;

export const sessionPermissionsSchema = v.object(
  Object.fromEntries(PERMISSION_KEYS.map((key) => [key, v.boolean()])) as Record<(typeof PERMISSION_KEYS)[number], v.BooleanSchema<undefined>>,
);

const optionalText = v.optional(v.nullable(v.string()));

export const trustedControllerSchema = v.object({
  publicKey: v.string(),
  deviceId: v.string(),
  label: v.string(),
  firstAuthedAt: v.number(),
  lastSeenAt: v.number(),
  autoAccept: v.boolean(),
  permissions: sessionPermissionsSchema,
  macAddress: optionalText,
  lastBroadcastIp: optionalText,
});

export const recentPeerSchema = v.object({
  deviceId: v.string(),
  alias: v.string(),
  publicKey: optionalText,
  favorite: v.boolean(),
  lastConnectedAt: v.number(),
  preferredMode: v.string(),
  notes: v.string(),
  rememberedPassword: optionalText,
  macAddress: optionalText,
  lastBroadcastIp: optionalText,
});

export const deviceVaultSchema = v.object({
  deviceId: v.string(),
  alias: v.string(),
  // null until the page stores its first key pair: read as empty (no pair).
  publicKeySpki: v.nullish(v.string(), ''),
  privateKeyPkcs8: v.nullish(v.string(), ''),
  unattendedEnabled: v.boolean(),
  alwaysAllowTrusted: v.boolean(),
  autoTrustOnPassword: v.boolean(),
  requirePasswordForTrusted: v.boolean(),
  minimizeToTray: v.boolean(),
  lanDiscoverable: v.boolean(),
  hasPassword: v.boolean(),
  // Base64 of the salt of the unattended password's key; null (or left out by older
  // builds) when no password is set.
  passwordSalt: optionalText,
  trustedControllers: v.array(trustedControllerSchema),
  recentPeers: v.array(recentPeerSchema),
});

// A LAN peer as discovery reports it; a field an older build leaves out reads empty.
export const lanDiscoveredPeerSchema = v.object({
  deviceId: v.string(),
  alias: v.optional(v.string(), ''),
  os: v.optional(v.string(), ''),
  ip: v.optional(v.string(), ''),
  lanToken: v.optional(v.string(), ''),
  updatePort: v.optional(v.number(), 0),
  macAddress: v.optional(v.string(), ''),
  broadcastIp: v.optional(v.string(), ''),
  lastSeenMs: v.optional(v.number(), 0),
});

// Each field the native side may leave out keeps the page's default.
export const appStartupStateSchema = v.partial(
  v.object({ launchedMinimized: v.boolean(), autostartEnabled: v.boolean(), minimizeToTray: v.boolean(), isElevated: v.boolean() }),
);

export const localNetworkIdentitySchema = v.object({ macAddress: v.string(), broadcastIp: v.string() });

export const monitorInfoSchema = v.object({
  index: v.number(),
  id: v.string(),
  name: v.string(),
  width: v.number(),
  height: v.number(),
  left: v.number(),
  top: v.number(),
  isPrimary: v.boolean(),
});

// The fields of the update check the start-up reads; the settings read the rest.
export const localUpdateSchema = v.looseObject({ currentVersion: v.optional(v.string()), isPortable: v.optional(v.boolean()) });

const vaultPatchSchema = v.partial(v.omit(deviceVaultSchema, ['deviceId', 'hasPassword', 'passwordSalt']));

const noArgs = v.object({});

// ---- the command map ----

export const nativeCommands = {
  load_device_vault: { args: noArgs, answer: deviceVaultSchema },
  update_device_vault: { args: v.object({ patch: vaultPatchSchema }), answer: deviceVaultSchema },
  set_unattended_password: { args: v.object({ password: v.string() }), answer: deviceVaultSchema },
  get_app_startup_state: { args: noArgs, answer: appStartupStateSchema },
  get_local_network_identity: { args: noArgs, answer: localNetworkIdentitySchema },
  check_local_updates: { args: noArgs, answer: localUpdateSchema },
  list_monitors_fast: { args: noArgs, answer: v.array(monitorInfoSchema) },
  // A list whose one entry is malformed keeps its other entries (entriesOf).
  get_lan_discovered_peers: { args: noArgs, answer: v.array(v.unknown()) },
  set_privacy_curtain: { args: v.object({ enabled: v.boolean() }), answer: v.boolean() },
  set_autostart_enabled: { args: v.object({ enabled: v.boolean() }), answer: v.boolean() },
} as const;

export type NativeCommand = keyof typeof nativeCommands;
export type NativeArgs<C extends NativeCommand> = v.InferInput<(typeof nativeCommands)[C]['args']>;
export type NativeAnswer<C extends NativeCommand> = v.InferOutput<(typeof nativeCommands)[C]['answer']>;

// A native answer that does not fit its command's schema.
export class NativeAnswerError extends Error {
  constructor(
    readonly command: string,
    detail: string,
  ) {
    super(`Malformed answer of ${command}: ${detail}`);
    this.name = 'NativeAnswerError';
  }
}

// Checks a value against a schema: the value as the schema gives it, or an error
// that names where it failed.
export function checked<S extends v.GenericSchema>(schema: S, value: unknown, what: string): v.InferOutput<S> {
  const result = v.safeParse(schema, value);
  if (!result.success) throw new NativeAnswerError(what, v.summarize(result.issues).replace(/\n/g, '; '));
  return result.output;
}

export type RawInvoke = (command: string, args: Record<string, unknown>) => Promise<unknown>;

// Calls a command through `invoke` and checks its answer; a native failure rejects
// as it did, a malformed answer rejects with NativeAnswerError.
export function callNative<C extends NativeCommand>(invoke: RawInvoke, command: C, args: NativeArgs<C>): Promise<NativeAnswer<C>> {
  return invoke(command, args as Record<string, unknown>).then((answer) => checked(nativeCommands[command].answer, answer, command) as NativeAnswer<C>);
}
