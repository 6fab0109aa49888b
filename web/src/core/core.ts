// The page's side of the bridge to the host's native commands.

type ResultCallback = (value: unknown) => void;
type ErrorCallback = (error: string) => void;

interface HostBridge {
  invoke(cmd: string, args: unknown, onResult: ResultCallback, onError: ErrorCallback): void;
}

interface ChannelDelivery {
  id: number;
  message: unknown;
}

declare global {
  interface Window {
    __ORLAVIE_IPC__?: HostBridge;
  }
}

const HOST_ABSENT_MESSAGE =
  "Cette commande n’est disponible que dans l’application de bureau Orlavie.";

const CHANNEL_EVENT = "orlavie-channel";

export function isHostPresent(): boolean {
  return window.__ORLAVIE_IPC__ !== undefined;
}

// Errors reach the caller as the host's bare text, exactly as the host sent it.
export function invoke<T>(cmd: string, args: unknown = {}): Promise<T> {
  const bridge = window.__ORLAVIE_IPC__;
  if (bridge === undefined) {
    return Promise.reject(HOST_ABSENT_MESSAGE);
  }
  return new Promise<T>((resolve, reject) => {
    bridge.invoke(cmd, args, (value) => resolve(value as T), reject);
  });
}

const liveChannelIds = new Set<number>();

function freshChannelId(): number {
  const draw = new Uint32Array(1);
  do {
    crypto.getRandomValues(draw);
  } while (draw[0] === 0 || liveChannelIds.has(draw[0]));
  return draw[0];
}

export class Channel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void = () => {};
  #listening = true;

  constructor() {
    this.id = freshChannelId();
    liveChannelIds.add(this.id);
    window.addEventListener(CHANNEL_EVENT, this.#deliver);
  }

  close(): void {
    if (!this.#listening) {
      return;
    }
    this.#listening = false;
    window.removeEventListener(CHANNEL_EVENT, this.#deliver);
    liveChannelIds.delete(this.id);
  }

  // The host recognises a channel argument by this text and sends its messages to the id.
  toJSON(): string {
    return `__CHANNEL__:${this.id}`;
  }

  #deliver = (event: Event): void => {
    const delivery = (event as CustomEvent<ChannelDelivery | undefined>).detail;
    if (delivery !== undefined && delivery !== null && delivery.id === this.id) {
      this.onmessage(delivery.message as T);
    }
  };
}
