import { UpdatePrompt } from "./core/UpdatePrompt";

export function App() {
  return (
    <main className="app">
      <h1 className="brand">Orlavie</h1>
      <p className="tagline">Votre espace personnel, sur votre bureau.</p>
      <UpdatePrompt />
    </main>
  );
}
