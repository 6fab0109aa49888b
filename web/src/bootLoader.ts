import { createRoot } from "react-dom/client";
import type { ReactNode } from "react";

// The boot screen's opacity transition is shorter than this, so the element leaves only once invisible.
const BOOT_REMOVAL_DELAY_MS = 250;

export function mountApplication(application: ReactNode): void {
  const container = document.getElementById("root");
  if (!container) {
    throw new Error("Élément #root introuvable.");
  }
  createRoot(container).render(application);
  requestAnimationFrame(hideBootScreen);
}

function hideBootScreen(): void {
  const boot = document.getElementById("boot");
  if (!boot) {
    return;
  }
  boot.classList.add("boot-hidden");
  window.setTimeout(() => boot.remove(), BOOT_REMOVAL_DELAY_MS);
}
