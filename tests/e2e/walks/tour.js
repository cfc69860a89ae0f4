// The tour `./x run` takes when there is no display: the program runs unattended, this
// script uses the page as a user would (Install, with the choices as they stand), and each
// step shows up as a "walk:" line.
(() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  if (!handlers || !handlers.hv || !window.halvikSetup) return;
  const send = (op, ...args) => handlers.hv.postMessage({id: 0, op: op, args: args});
  const body = document.body;
  send('log', 'the setup page has loaded (' + location.href + ')');

  // Waits until the page says `attr` is one of `values`.
  const until = (attr, values) => new Promise((resolve) => {
    const look = () => values.includes(body.dataset[attr]) ? resolve(body.dataset[attr])
                                                           : setTimeout(look, 50);
    look();
  });

  const later = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  // A picture of the page once its transitions have ended; the next step waits for it.
  const snap = async (name) => {
    await Promise.race([
      Promise.all(document.getAnimations().map((a) => a.finished.catch(() => null))),
      later(3000),
    ]);
    send('snap', name);
    await later(700);
  };

  let phase = '';
  const watch = new MutationObserver(() => {
    if (body.dataset.phase && body.dataset.phase !== phase) {
      phase = body.dataset.phase;
      const bar = document.getElementById('progress');
      send('log', 'install phase "' + phase + '" (' + (bar ? bar.getAttribute('aria-valuenow') : '?') +
                  ' %, ' + (document.getElementById('time-left') || {}).textContent + ')');
    }
  });
  watch.observe(body, {attributes: true, attributeFilter: ['data-phase']});

  until('info', ['loaded']).then(() => {
    const text = (id) => (document.getElementById(id) || {}).textContent;
    send('log', 'the app to install: ' + text('app-version') + ', ' + text('app-size') +
                '; it goes into ' + text('dest-path'));
    // The picture is taken after the message is handled, from what the view shows then:
    // the page is left as it is until it has been taken, or "ready" would show the next
    // screen.
    return snap('ready');
  }).then(() => {
    document.getElementById('install-button').click();
    return until('screen', ['done', 'failed']);
  }).then(async (screen) => {
    watch.disconnect();
    await snap(screen);
    if (screen !== 'done') {
      send('log', 'the page shows: ' + document.getElementById('failed-message').textContent);
      return;
    }
    send('log', 'the page shows: installed');
    // "Open Halvik": in an unattended run the program answers without starting the app.
    const note = document.getElementById('done-note');
    document.getElementById('open-button').click();
    return new Promise((resolve) => {
      const look = () => note.textContent ? resolve() : setTimeout(look, 50);
      look();
    }).then(() => send('log', 'after "Open Halvik" the page says: ' + note.textContent));
  }).then(() => {
    // The pictures are taken in the background; give them a moment before leaving.
    setTimeout(() => {
      send('log', 'pictures of the page are in the screenshots folder; the tour ends here');
      send('quit');
    }, 1500);
  });
})();
