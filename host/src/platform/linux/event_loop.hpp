#pragma once
// What the Linux window code needs of the event loop.

namespace orlavie::platform::linux_loop {

// The last window has been destroyed: raise the exit-requested notification without a code and
// end the loop with 0.
void last_window_closed();

}  // namespace orlavie::platform::linux_loop
