import { Channel, invoke } from "../core";

// The host's description of an available update; `rid` names the host-side resource to install.
export interface Update {
  rid: number;
  currentVersion: string;
  version: string;
  date?: string;
  body?: string;
  rawJson: Record<string, unknown>;
}

export function check(): Promise<Update | null> {
  return invoke<Update | null>("plugin:updater|check", {});
}

export async function downloadAndInstall(
  update: Update,
  onEvent: (event: unknown) => void,
): Promise<void> {
  const channel = new Channel<unknown>();
  channel.onmessage = onEvent;
  try {
    await invoke<void>("plugin:updater|download_and_install", { onEvent: channel, rid: update.rid });
  } finally {
    channel.close();
  }
}
