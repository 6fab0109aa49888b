#pragma once

namespace orlavie {

// The desktop host's entry: draws the invoke key, renders the bridge script, registers the
// updater and process plugins, assembles the generated context on a big-stack thread, builds
// the application and runs its event loop on the main thread for good.
[[noreturn]] void run_desktop_host(int argc, char** argv);

}  // namespace orlavie
