import { useEffect, useState } from "react";
import type { Update } from "./updater";

const RECHECK_INTERVAL_MS = 6 * 60 * 60 * 1000;

// The host modules are loaded on demand so the first paint does not wait for them.
async function findUpdate(): Promise<Update | null> {
  const { isHostPresent } = await import("./core");
  if (!isHostPresent()) {
    return null;
  }
  const { check } = await import("./updater");
  return check();
}

async function installAndRelaunch(update: Update): Promise<void> {
  const { downloadAndInstall } = await import("./updater");
  await downloadAndInstall(update, () => {});
  const { relaunch } = await import("./process");
  await relaunch();
}

export function UpdatePrompt() {
  const [offered, setOffered] = useState<Update | null>(null);
  const [installing, setInstalling] = useState(false);

  useEffect(() => {
    let active = true;
    // An update found when the window opens is installed straight away, before any work starts.
    findUpdate()
      .then((update) => (active && update !== null ? installAndRelaunch(update) : undefined))
      .catch(() => {});
    const timer = window.setInterval(() => {
      findUpdate()
        .then((update) => {
          if (active) {
            setOffered(update);
          }
        })
        .catch(() => {});
    }, RECHECK_INTERVAL_MS);
    return () => {
      active = false;
      window.clearInterval(timer);
    };
  }, []);

  if (offered === null) {
    return null;
  }

  const install = () => {
    setInstalling(true);
    installAndRelaunch(offered).catch(() => setInstalling(false));
  };

  return (
    <div className="update-banner" role="status">
      <p>La version {offered.version} d’Orlavie est disponible.</p>
      <button type="button" className="primary" disabled={installing} onClick={install}>
        Installer et redémarrer
      </button>
      <button type="button" disabled={installing} onClick={() => setOffered(null)}>
        Plus tard
      </button>
    </div>
  );
}
