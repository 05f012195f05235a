/*
 * Builds the JavaScript text that gives the page a frozen bridge object and a mousedown listener
 * for dragging. Callbacks live in a closure map under ids counting up from 1, so the page reaches
 * them only through the bridge's functions. A press in a drag region, outside its controls, is
 * posted to the IPC base.
 */
#include "shell/gtk/inject.hpp"

namespace quillory {

// Installed before the page's own scripts, in the main frame of the program's own origin only.
// It is the whole of what the page sees of the host; src/lib/host-runtime wraps it.
std::string host_init_script(const std::string& page_origin, const std::string& ipc_base, const std::string& label,
                             bool toggle_by_binding) {
  // The strings are spliced in unescaped, so they must be valid inside double-quoted JavaScript
  // literals. ipc_base must bring its own trailing separator: the drag request appends
  // plugin%3Awindow%7Cstart_dragging directly. A second run returns early, as redefining the
  // non-configurable property would throw.
  return R"JS((function () {
  if (window.__QUILLORY_INTERNALS__ || window.top !== window || location.origin !== ")JS" +
         page_origin + R"JS(") return;
  var callbacks = new Map();
  var next = 1;
  var ipcBase = ")JS" +
         ipc_base + R"JS(";
  Object.defineProperty(window, '__QUILLORY_INTERNALS__', {
    value: Object.freeze({
      platform: 'linux',
      ipcBase: ipcBase,
      windowLabel: ")JS" +
         label + R"JS(",
      toggleByBinding: )JS" +
         (toggle_by_binding ? "true" : "false") + R"JS(,
      registerCallback: function (fn) { var id = next++; callbacks.set(id, fn); return id; },
      unregisterCallback: function (id) { callbacks.delete(id); },
      runCallback: function (id, data) { var fn = callbacks.get(id); if (fn) fn(data); }
    }),
    configurable: false, enumerable: false, writable: false
  });
  // The page's own title bar moves the frameless window.
  document.addEventListener('mousedown', function (e) {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    var region = e.target.closest('[data-app-drag-region]');
    if (!region || e.target.closest('button, a, input, select, textarea, [data-no-drag]')) return;
    e.preventDefault();
    fetch(ipcBase + encodeURIComponent('plugin:window|start_dragging'), {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ label: ")JS" +
         label + R"JS(" })
    }).catch(function () {});
  }, true);
})();)JS";
}

}  // namespace quillory
