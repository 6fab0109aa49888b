// The page's bridge to the host. Runs at document start in the top frame only, before any page
// script. The invoke key lives in this closure and nowhere the page can read it.
(function () {
  "use strict";
  const invokeKey = __ORLAVIE_INVOKE_KEY__;
  const channelFetch = __ORLAVIE_CHANNEL_FETCH__;
  const argsEncoder = __ORLAVIE_ARGS_ENCODER__;
  const osName = __ORLAVIE_OS_NAME__;
  void channelFetch; void argsEncoder; void osName; void invokeKey;
})();
