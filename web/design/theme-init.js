// Applies the stored theme before the first paint so a dark page never flashes light.
(function () {
  try {
    var stored = window.localStorage.getItem("ol.theme");
    var theme = stored === "light" || stored === "dark" ? stored
      : window.matchMedia("(prefers-color-scheme: dark)").matches ? "dark" : "light";
    var root = document.documentElement;
    root.dataset.theme = theme;
    root.style.colorScheme = theme;
  } catch (error) {
    // Storage can be unavailable; the page then keeps its default look.
  }
})();
