// The tour `./x run` takes when there is no display: the program runs unattended, this
// script drives the page, and each step shows up as a "walk:" line.
(() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  if (!handlers || !handlers.hv || !window.halvikSetup) return;
  const send = (op, ...args) => handlers.hv.postMessage({id: 0, op: op, args: args});
  send('log', 'the setup page has loaded (' + location.href + ')');
  window.halvikSetup.info().then((info) => {
    send('log', 'the app to install: version ' + info.version + ', ' + info.sizeBytes +
                ' bytes; it would go into ' + info.defaultDir);
    send('snap', 'ready');
    // The picture is taken in the background; give it a moment before leaving.
    setTimeout(() => {
      send('log', 'a picture of the page is in the screenshots folder; the tour ends here');
      send('quit');
    }, 1500);
  });
})();
