export interface VerifierAnswer {
  share: string;
  confirm: string;
  finish(confirm: unknown): Promise<boolean>;
}
export function vaultScalars(password: string, saltBase64: string, proverId: string, verifierId: string): Promise<{ key: Uint8Array; w0: bigint; w1: bigint }>;
export function verifierAnswer(input: { password: string; salt: string; proverId: string; verifierId: string; context: string; share: unknown }): Promise<VerifierAnswer | null>;
export function passwordExchangeCommands(
  password: string,
  vault: () => { unattendedEnabled: boolean; hasPassword: boolean; passwordSalt?: string | null },
): { start(args: Record<string, unknown>): Promise<{ exchangeId: string; share: string; confirm: string }>; finish(args: Record<string, unknown>): Promise<boolean> };
