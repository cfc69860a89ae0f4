'use strict';

// The whole face of Halvik Setup. Everything it does goes through window.halvikSetup,
// which the installer puts into the page; without it the page only says where it belongs.
(() => {
  const hv = window.halvikSetup;
  const mode = new URLSearchParams(location.search).get('mode') === 'uninstall' ? 'uninstall' : 'install';
  const body = document.body;
  const $ = (id) => document.getElementById(id);

  // Free space the installer insists on beyond the app's own size.
  const ROOM_MARGIN = 67108864;

  const INSTALL_WORDS = {
    check: 'Checking…',
    unpack: 'Copying…',
    place: 'Putting Halvik in place…',
    finish: 'Finishing…',
  };
  const UNINSTALL_WORDS = {
    close: 'Closing Halvik…',
    files: 'Removing files…',
    links: 'Removing Dock tile…',
    clean: 'Cleaning up…',
  };
  const WAITING_WORDS = 'Waiting for Halvik to close…';
  // How long the estimates must agree before the time left is shown (ms).
  const STEADY_SPAN = 3000;

  const st = {
    screen: '',
    infoLoaded: false,
    dir: '', // install: the folder Halvik goes into; uninstall: where the app is
    sizeBytes: 0,
    freeTok: 0,
    picking: false,
    // One run of install or uninstall.
    running: false,
    stopping: false, // a cancel was taken; the install is winding down
    pastPoint: false, // the copy went past the point where it can still be cancelled
    closing: false, // the install is waiting for a running Halvik to quit
    phase: '',
    percent: 0,
    lastEventAt: 0,
    etaAt: 0,
    ends: [], // recent estimates as the moment they put the end at: { at, end } in ms
    etaShown: false,
    probe: null,
    probeOut: false,
    removeData: false,
  };

  // ---------- small helpers ----------

  const num1 = new Intl.NumberFormat('en-US', { minimumFractionDigits: 1, maximumFractionDigits: 1 });
  const num0 = new Intl.NumberFormat('en-US', { maximumFractionDigits: 0 });

  function megabytes(bytes) {
    const mb = Math.max(0, Number(bytes) || 0) / 1e6;
    if (mb < 10) return num1.format(Math.max(mb, 0.1)) + ' MB';
    return num0.format(mb) + ' MB';
  }

  function freeWords(bytes) {
    const gb = bytes / 1e9;
    if (gb >= 10) return num0.format(gb) + ' GB free';
    if (gb >= 1) return num1.format(gb) + ' GB free';
    return megabytes(bytes) + ' free';
  }

  // Said the way a person would say it; the exact count only while it is small enough to matter.
  function timeLeft(eta) {
    const s = Math.round(Number(eta));
    if (!Number.isFinite(s)) return '';
    if (s <= 0) return 'Almost done';
    if (s === 1) return 'About a second left';
    if (s < 45) return `About ${s} seconds left`;
    if (s < 60) return 'Less than a minute left';
    if (s < 90) return 'About a minute left';
    const m = Math.round(s / 60);
    if (m < 60) return `About ${m} minutes left`;
    const h = Math.round(s / 3600);
    return h <= 1 ? 'About an hour left' : `About ${h} hours left`;
  }

  // Long paths keep their start and their end, which are the parts people recognise.
  function shortPath(p) {
    if (p.length <= 64) return p;
    return p.slice(0, 22) + '…' + p.slice(-40);
  }

  // Unchanged text is left alone so live regions don't read the same words again.
  function setText(id, text) {
    const el = $(id);
    if (el.textContent !== text) el.textContent = text;
  }

  // ---------- screens ----------

  function show(name) {
    if (st.screen === name) return;
    const was = st.screen;
    st.screen = name;
    for (const s of document.querySelectorAll('.screen')) s.hidden = s.id !== 'screen-' + name;
    body.dataset.screen = name;
    if (name === 'working') sayProgress();
    // Move focus with the screen so Tab starts from its top and screen readers read it;
    // back from the app's question, the run's status is said as it stands now. An open
    // dialog keeps the focus.
    if (!anyDialogOpen()) {
      if (name === 'working' && was === 'asking') tellStatusNow(null);
      else focusScreen();
    }
    window.dispatchEvent(new CustomEvent('halvik-screen', { detail: { screen: name } }));
  }

  // Where a screen's focus starts: the screen itself, a region named by its heading and
  // described by its one line of explanation (or, while a run works, by its status), so
  // that a screen reader says both as the screen arrives. A focused heading says nothing
  // in some readers, and a button would be said without the screen's news.
  function focusScreen() {
    const target = st.screen === 'working' ? $('say-bar') : $('screen-' + st.screen);
    if (target) target.focus({ preventScroll: true });
  }

  // The controls Tab moves among: the title bar's keys and the current screen's, or the
  // open dialog's alone.
  function tabStops() {
    const open = [$('stop-dialog'), $('note-dialog')].find((d) => d.open);
    const scope = open ? [open] : [document.querySelector('.tb-keys'), $('screen-' + st.screen)];
    const out = [];
    for (const root of scope) {
      if (!root) continue;
      for (const el of root.querySelectorAll('button, input, a[href], select, textarea')) {
        if (!el.disabled && el.offsetParent !== null && el.tabIndex >= 0) out.push(el);
      }
    }
    return out;
  }

  // An error that comes without a change of screen: an alert is added for it, which the
  // engine tells assistive technology about.
  function alertWords(text) {
    const box = $('alerts');
    box.textContent = '';
    if (!text) return;
    const p = document.createElement('p');
    p.setAttribute('role', 'alert');
    p.textContent = text;
    box.appendChild(p);
  }

  function primaryButton() {
    const list = document.querySelectorAll('#screen-' + st.screen + ' [data-primary]');
    for (const b of list) if (!b.disabled && b.offsetParent !== null) return b;
    return null;
  }

  // ---------- dialogs ----------

  let focusBeforeDialog = null;

  function anyDialogOpen() {
    return $('stop-dialog').open || $('note-dialog').open;
  }

  function openDialog(d) {
    focusBeforeDialog = document.activeElement;
    let modal = false;
    if (typeof d.showModal === 'function') {
      try {
        d.showModal();
        modal = true;
      } catch (_) {
        modal = false;
      }
    }
    if (!modal) {
      d.classList.add('fallback');
      d.setAttribute('open', '');
    }
    const first = d.querySelector('[autofocus]') || d.querySelector('button');
    if (first) first.focus({ preventScroll: true });
  }

  function closeDialog(d) {
    if (!d.open) return;
    if (typeof d.close === 'function' && !d.classList.contains('fallback')) d.close();
    else d.removeAttribute('open');
    d.classList.remove('fallback');
    const back = focusBeforeDialog;
    focusBeforeDialog = null;
    // The bar takes up its value again, held while the dialog was up.
    if (st.screen === 'working') barValue(statusWords());
    if (back && (back.id === 'say-bar' || back.id === 'say-line')) {
      // Back to the run's status: said as it is now, not as it was when the dialog opened.
      if (st.screen === 'working') tellStatusNow(back);
      else focusScreen();
    } else if (back && back.isConnected && back.offsetParent !== null) back.focus({ preventScroll: true });
    else if (st.screen === 'working') tellStatusNow(null);
    else focusScreen();
  }

  function note(title, text) {
    setText('note-title', title);
    setText('note-text', text);
    if (!$('note-dialog').open) openDialog($('note-dialog'));
  }

  const ALMOST_DONE = [
    'Almost done',
    'Halvik is being put in place and can’t be stopped now. This window can be closed in a moment.',
  ];

  // ---------- ready screen ----------

  function renderDest() {
    const el = $('dest-path');
    if (st.dir) {
      el.textContent = shortPath(st.dir);
      el.title = st.dir;
    } else {
      el.textContent = mode === 'install' ? 'Your Applications folder' : 'Not found on this Mac';
      el.removeAttribute('title');
    }
  }

  async function refreshFree() {
    if (mode !== 'install' || !hv) return;
    const el = $('free-space');
    const tok = ++st.freeTok;
    if (!st.dir) {
      el.textContent = '';
      return;
    }
    const n = await hv.freeSpace(st.dir);
    if (tok !== st.freeTok) return; // a newer folder was chosen meanwhile
    el.classList.remove('short');
    if (typeof n !== 'number' || !Number.isFinite(n) || n < 0) {
      el.textContent = 'Free space unknown';
      return;
    }
    if (st.sizeBytes > 0 && st.sizeBytes + ROOM_MARGIN >= n) {
      el.textContent = freeWords(n) + ' — not enough room for Halvik here';
      el.classList.add('short');
      alertWords('Not enough room for Halvik in ' + st.dir + ': ' + freeWords(n) + '.');
    } else {
      el.textContent = freeWords(n);
    }
  }

  function applyInfo(info) {
    const i = info && typeof info === 'object' ? info : {};
    const version = typeof i.version === 'string' && i.version ? i.version : '';
    setText('app-version', version ? 'Version ' + version : 'Version unknown');
    const size = Number(i.sizeBytes);
    st.sizeBytes = Number.isFinite(size) && size > 0 ? size : 0;
    setText('app-size', st.sizeBytes > 0 ? megabytes(st.sizeBytes) : 'Size unknown');
    const dir = typeof i.defaultDir === 'string' ? i.defaultDir : '';
    // A folder the user already picked stays picked when info is asked again.
    if (mode === 'uninstall' || !st.dir) st.dir = dir;
    renderDest();
    const minOS = i.minOS !== undefined && i.minOS !== null ? String(i.minOS).trim() : '';
    setText('min-os', minOS ? `Requires macOS ${minOS} or later` : '');
  }

  function enableReady() {
    $('install-button').disabled = false;
    $('remove-button').disabled = false;
  }

  async function loadInfo() {
    // info() always answers; the timer only keeps the page usable if it ever took very long.
    const fallback = setTimeout(enableReady, 8000);
    const info = await hv.info();
    clearTimeout(fallback);
    applyInfo(info);
    st.infoLoaded = true;
    enableReady();
    body.dataset.info = 'loaded';
    refreshFree();
  }

  async function changeFolder() {
    if (st.picking || st.running) return;
    const btn = $('change-button');
    st.picking = true;
    btn.disabled = true;
    setText('ready-note', '');
    let picked = null;
    try {
      picked = await hv.pickFolder(st.dir);
    } finally {
      st.picking = false;
      btn.disabled = false;
    }
    if (typeof picked === 'string' && picked) {
      st.dir = picked;
      renderDest();
      // The button describes itself with the folder and its free space: it takes the
      // focus back once both are known, so that both are read with it.
      await refreshFree();
    }
    if (st.screen === 'ready' && !anyDialogOpen()) btn.focus({ preventScroll: true });
  }

  function backToReady(quietNote) {
    setText('ready-note', quietNote || '');
    show('ready');
    if (mode === 'install') refreshFree();
    else loadInfo();
  }

  // ---------- working screen ----------

  function setBar(p, jump) {
    const fill = $('progress-fill');
    if (jump) {
      fill.style.transition = 'none';
      fill.style.width = p + '%';
      void fill.offsetWidth; // settle the jump before transitions come back
      fill.style.transition = '';
    } else {
      fill.style.width = p + '%';
    }
    st.percent = Math.max(0, Math.min(100, p));
    sayProgress();
  }

  // The progress bar's value in words, as a screen reader says it whenever it changes:
  // "Copying, 42 percent, about 12 seconds left". The engine tells assistive technology
  // of every change of it, which it does not do for live regions.
  function sayProgress() {
    const words = statusWords();
    barValue(words);
    speakStatus(words);
  }

  function statusWords() {
    const parts = [phaseWords().replace(/…$/, ''), Math.round(st.percent) + ' percent'];
    const left = $('time-left').textContent;
    if (left) parts.push(left.charAt(0).toLowerCase() + left.slice(1));
    return parts.join(', ');
  }

  // The bar's value changes only while it is shown and no dialog is up, inside its
  // status region: a reader reads the changes of a bar it finds outside one (or behind
  // a modal dialog) as bare numbers.
  function barValue(words) {
    const bar = $('progress');
    if (st.screen !== 'working' || anyDialogOpen()) return;
    bar.setAttribute('aria-valuenow', String(Math.round(st.percent)));
    if (bar.getAttribute('aria-valuetext') !== words) bar.setAttribute('aria-valuetext', words);
  }

  // The run's status as a sentence, for the ear: renewed at most every SAY_EVERY ms (a new
  // phase or time left waits for its turn), and held while a dialog is up, so that nothing
  // speaks from behind it. It describes the working screen, which has the focus, and sits
  // in the status region.
  const SAY_EVERY = 10000;
  const said = { at: -Infinity, timer: 0, words: '' };

  function speakStatus(words) {
    said.words = words;
    if (said.timer) return;
    const wait = said.at + SAY_EVERY - performance.now();
    if (wait > 0 || anyDialogOpen()) {
      said.timer = setTimeout(() => {
        said.timer = 0;
        speakStatus(said.words);
      }, Math.max(wait, 500));
      return;
    }
    const el = $('progress-words');
    const line = words + '.';
    // Only news is said: the same phase and time left again is left unsaid, and a bare
    // change of percent waits for the next news.
    if (el.textContent.replace(/, \d+ percent/, '') === line.replace(/, \d+ percent/, '')) return;
    el.textContent = line;
    said.at = performance.now();
    retell();
  }

  // The engine tells assistive technology neither a change of a description nor one of a
  // live region's words, but a screen reader always says where the focus goes. So while
  // the focus rests on the run's status, each news moves it between the status's two
  // halves, the bar and the line under it, both named and described alike and drawn as
  // one ring: the reader says the status afresh. A focus the user took elsewhere (Cancel)
  // is left where it is; the status region says it to readers that follow live regions.
  function retell() {
    const from = document.activeElement;
    if (from === $('say-bar') || from === $('say-line')) focusStatus(from);
  }

  // The status as it stands now, said at once and out of its turn, to a reader who comes
  // back to it (from a dialog, the app's question or another window) and would otherwise
  // hear what was last said, which may no longer be so.
  function tellStatusNow(from) {
    const words = statusWords();
    barValue(words);
    clearTimeout(said.timer);
    said.timer = 0;
    said.words = words;
    said.at = performance.now();
    $('progress-words').textContent = words + '.';
    focusStatus(from);
  }

  // Moves the focus to a freshly made half of the status (the one other than `from`).
  function focusStatus(from) {
    const a = $('say-bar');
    const b = $('say-line');
    // A reader keeps the name and description it once read from an object, and the engine
    // tells it of no change: the half about to take the focus is made afresh, a new object
    // that is read anew, labelled with the status itself.
    const old = from === a ? b : a;
    const fresh = old.cloneNode(true);
    fresh.removeAttribute('aria-labelledby');
    fresh.removeAttribute('aria-describedby');
    fresh.setAttribute('aria-label', (mode === 'install' ? 'Installing Halvik' : 'Removing Halvik') + ': ' + $('progress-words').textContent);
    old.replaceWith(fresh);
    fresh.focus({ preventScroll: true });
  }



  function resetStatus(words) {
    clearTimeout(said.timer);
    said.timer = 0;
    said.at = performance.now();
    said.words = words;
    $('progress-words').textContent = words;
    for (const id of ['say-bar', 'say-line']) {
      const el = $(id);
      el.removeAttribute('aria-label');
      el.setAttribute('aria-labelledby', 'working-title');
      el.setAttribute('aria-describedby', 'progress-words');
    }
  }

  function phaseWords() {
    if (st.stopping) return 'Stopping…';
    if (mode === 'uninstall') return UNINSTALL_WORDS[st.phase] || 'Checking…';
    if ((st.phase === 'check' || st.phase === '') && st.closing) return WAITING_WORDS;
    return INSTALL_WORDS[st.phase] || 'Checking…';
  }

  // Whether the estimates of the last few seconds agree on when the run ends. A fixed
  // guess repeated while time passes does not (its end moves with the clock), nor does a
  // copy whose rate is still settling; so a run that ends in a few seconds never shows one.
  function steadyEnd(eta) {
    const now = performance.now();
    const seconds = Number(eta);
    if (Number.isFinite(seconds) && seconds >= 0) st.ends.push({ at: now, end: now + seconds * 1000 });
    st.ends = st.ends.filter((e) => now - e.at <= STEADY_SPAN + 500);
    if (st.ends.length < 3 || now - st.ends[0].at < STEADY_SPAN) return false;
    const ends = st.ends.map((e) => e.end);
    const spread = Math.max(...ends) - Math.min(...ends);
    // A fixed guess moves its end by the whole span; a real estimate only by its noise.
    return spread <= 0.6 * (now - st.ends[0].at);
  }

  function renderEta(eta, force) {
    const steady = steadyEnd(eta);
    if (st.stopping || (mode === 'install' && st.closing && st.phase === 'check')) {
      setText('time-left', '');
      sayProgress();
      return;
    }
    // Once steady, the line stays for the rest of the run.
    if (!st.etaShown && !steady) return;
    st.etaShown = true;
    const now = performance.now();
    // Copy estimates shift with every sample; a steadier line reads calmer.
    if (!force && now - st.etaAt < 1000) return;
    st.etaAt = now;
    setText('time-left', timeLeft(eta));
    sayProgress();
  }

  function renderCancel() {
    if (mode !== 'install') return;
    const canCancel = st.running && !st.pastPoint;
    for (const id of ['cancel-button', 'ask-cancel-button']) {
      const b = $(id);
      b.hidden = !canCancel;
      b.disabled = st.stopping;
    }
    $('cancel-button').textContent = st.stopping ? 'Stopping…' : 'Cancel';
  }

  function markPastPoint() {
    if (st.pastPoint) return;
    st.pastPoint = true;
    const hadFocus = document.activeElement === $('cancel-button');
    renderCancel();
    if (hadFocus) $('say-bar').focus({ preventScroll: true });
    // "Stop installing?" cannot be honoured any more.
    if ($('stop-dialog').open) {
      closeDialog($('stop-dialog'));
      note(...ALMOST_DONE);
    }
  }

  function onProgress(v) {
    if (!st.running || !v || typeof v !== 'object') return;
    const phase = typeof v.phase === 'string' ? v.phase : '';
    const changed = phase !== st.phase;
    // A new step estimates afresh; the copy goes on across its cancel point.
    if (changed && !(st.phase === 'unpack' && phase === 'place')) st.ends = [];
    st.phase = phase;
    st.lastEventAt = performance.now();
    body.dataset.phase = phase;

    if (phase === 'ask' && !st.stopping) show('asking');
    else if (phase !== 'ask' && st.screen === 'asking') show('working');

    const pct = Number(v.percent);
    // The bar never walks backwards, even when a phase restarts its own count.
    if (Number.isFinite(pct)) st.percent = Math.max(st.percent, Math.min(100, Math.max(0, pct)));
    setBar(st.percent, false);

    if (phase === 'ask') {
      if (mode === 'install') st.closing = true;
      return;
    }

    if (mode === 'install' && (phase === 'place' || phase === 'finish')) {
      st.closing = false;
      markPastPoint();
    }
    if (mode === 'install' && phase === 'unpack') st.closing = false;

    setText('phase-text', phaseWords());
    sayProgress();
    renderEta(v.etaSec, changed);
  }

  // Between the checks and the copy the installer goes quiet while it waits for a running
  // Halvik to quit; the page only knows that by asking whether Halvik is running.
  function startProbe() {
    stopProbe();
    if (mode !== 'install') return;
    st.probe = setInterval(async () => {
      if (!st.running || st.probeOut || st.stopping) return;
      if (st.phase !== 'check' && st.phase !== '') return;
      if (performance.now() - st.lastEventAt < 450) return;
      st.probeOut = true;
      let open = false;
      try {
        open = (await hv.appRunning()) === true;
      } finally {
        st.probeOut = false;
      }
      if (!st.running || (st.phase !== 'check' && st.phase !== '')) return;
      if (open !== st.closing) {
        st.closing = open;
        setText('phase-text', phaseWords());
        sayProgress();
        if (!open) renderEta(undefined, true);
      }
    }, 700);
  }

  function stopProbe() {
    if (st.probe) clearInterval(st.probe);
    st.probe = null;
  }

  function beginRun() {
    st.running = true;
    st.stopping = false;
    st.pastPoint = false;
    st.closing = false;
    st.phase = '';
    st.percent = 0;
    st.lastEventAt = performance.now();
    st.etaAt = 0;
    st.ends = [];
    st.etaShown = false;
    body.dataset.phase = '';
    setBar(0, true);
    setText('ready-note', '');
    setText('phase-text', phaseWords());
    setText('time-left', '');
    resetStatus(phaseWords().replace(/…$/, '') + '.');
    renderCancel();
    show('working');
    startProbe();
  }

  function endRun() {
    st.running = false;
    stopProbe();
    clearTimeout(said.timer);
    said.timer = 0;
    closeDialog($('stop-dialog'));
  }

  // A note about the run ("Halvik is being removed") is not taken away under the user's
  // hands when the run ends: it says the result instead, so the next Escape or Return
  // closes it rather than the window, and the result is heard either way.
  function resultInNote(title, text) {
    const d = $('note-dialog');
    if (!d.open) return false;
    // A reader keeps the dialog's name and text as it first read them, and is told of no
    // change: the note is put up afresh, a new dialog read anew, on its OK button. Once
    // it is closed the focus goes to the screen's own button, the result already said.
    if (d.classList.contains('fallback')) d.removeAttribute('open');
    else d.close();
    d.classList.remove('fallback');
    const fresh = d.cloneNode(true);
    fresh.removeAttribute('open');
    fresh.querySelector('#note-title').textContent = title;
    fresh.querySelector('#note-text').textContent = text;
    d.replaceWith(fresh);
    wireNote(fresh);
    openDialog(fresh);
    focusBeforeDialog = primaryButton();
    return true;
  }

  function wireDialog(d) {
    // Escape closes a modal dialog by itself; keep focus handling in one place.
    d.addEventListener('cancel', (e) => {
      e.preventDefault();
      closeDialog(d);
    });
  }

  function wireNote(d) {
    d.querySelector('#note-ok-button').addEventListener('click', () => closeDialog(d));
    wireDialog(d);
  }

  function failWith(reply) {
    const text =
      reply && typeof reply.message === 'string' && reply.message.trim()
        ? reply.message
        : mode === 'install'
          ? 'Halvik couldn’t be installed. Try again.'
          : 'Halvik couldn’t be removed. Try again.';
    setText('failed-message', text);
    show('failed');
    resultInNote(mode === 'install' ? 'Halvik wasn’t installed' : 'Halvik wasn’t removed', text);
    hv.attention();
  }

  // What the run left undone around the app, said beside its success.
  function notesOf(reply) {
    return reply && Array.isArray(reply.notes)
      ? reply.notes.filter((n) => typeof n === 'string' && n.trim()).join(' ')
      : '';
  }

  function doneInstall(reply) {
    setText('done-text', st.dir ? `You’ll find it in ${shortPath(st.dir)}.` : 'You’ll find it in your Applications folder.');
    const notes = notesOf(reply);
    setText('done-note', notes);
    $('done-note').classList.toggle('bad', notes !== '');
    show('done');
    hv.attention();
  }

  function doneUninstall(reply) {
    const notes = notesOf(reply);
    setText('done-note', notes);
    $('done-note').classList.toggle('bad', notes !== '');
    setText(
      'done-text',
      st.removeData
        ? 'Its settings, caches and logs were removed too.'
        : 'Your settings were kept, in case you install Halvik again.',
    );
    show('done');
    resultInNote('Halvik has been removed', [$('done-text').textContent, notes].filter(Boolean).join(' '));
    hv.attention();
  }

  async function startInstall() {
    if (st.running || !hv) return;
    // Option names are the installer's own: "desktop" is the Dock tile.
    const opts = { desktop: $('opt-dock').checked, login: $('opt-login').checked };
    if (st.dir) opts.dir = st.dir;
    beginRun();
    const reply = await hv.install(opts, onProgress);
    endRun();
    if (reply && reply.ok === true) doneInstall(reply);
    else if (reply && reply.cancelled === true) backToReady('Installation stopped.');
    else failWith(reply);
  }

  async function startUninstall() {
    if (st.running || !hv) return;
    st.removeData = $('opt-remove-data').checked;
    beginRun();
    const reply = await hv.uninstall({ removeData: st.removeData }, onProgress);
    endRun();
    if (reply && reply.ok === true) doneUninstall(reply);
    else failWith(reply);
  }

  // Answers whether the cancel was taken.
  async function requestCancel() {
    if (!st.running) return false;
    if (st.stopping) return true;
    if (st.pastPoint) return false;
    const taken = (await hv.cancelInstall()) === true;
    if (!st.running) return taken;
    if (taken) {
      st.stopping = true;
      if (st.screen === 'asking') show('working');
      setText('phase-text', phaseWords());
      renderEta(undefined, true);
    } else {
      markPastPoint();
    }
    renderCancel();
    return taken;
  }

  // ---------- done screen ----------

  async function openApp() {
    const btn = $('open-button');
    const msg = $('done-note');
    btn.disabled = true;
    msg.classList.remove('bad');
    setText('done-note', '');
    const ok = (await hv.launch()) === true;
    btn.disabled = false;
    if (ok) {
      setText('done-note', 'Halvik is open.');
    } else {
      msg.classList.add('bad');
      setText('done-note', 'Halvik couldn’t be opened. Open it from its folder in Finder.');
      alertWords($('done-note').textContent);
    }
  }

  // ---------- title bar ----------

  function onCloseKey() {
    if (!hv) return;
    if (anyDialogOpen()) return; // a second press while the question is up changes nothing
    if (!st.running) {
      hv.win('close');
      return;
    }
    if (mode === 'uninstall') {
      note(
        'Halvik is being removed',
        'Removing can’t be stopped partway. This window can be closed as soon as it’s done.',
      );
      return;
    }
    if (st.stopping) {
      hv.win('close');
      return;
    }
    if (st.pastPoint) {
      note(...ALMOST_DONE);
      return;
    }
    openDialog($('stop-dialog'));
  }

  async function onStopYes() {
    closeDialog($('stop-dialog'));
    if (!st.running) {
      hv.win('close');
      return;
    }
    const taken = await requestCancel();
    // The installer closes the window once the stopped install has cleaned up.
    hv.win('close');
    if (!taken && st.running) note(...ALMOST_DONE);
  }

  // ---------- wiring ----------

  function wire() {
    $('close-key').addEventListener('click', onCloseKey);
    $('minimize-key').addEventListener('click', () => hv && hv.win('minimize'));

    $('change-button').addEventListener('click', changeFolder);
    $('install-button').addEventListener('click', startInstall);
    $('remove-button').addEventListener('click', startUninstall);
    $('cancel-button').addEventListener('click', requestCancel);
    $('ask-cancel-button').addEventListener('click', requestCancel);
    $('show-question-button').addEventListener('click', () => hv.front());
    $('open-button').addEventListener('click', openApp);
    $('done-button').addEventListener('click', () => hv.win('close'));
    $('failed-close-button').addEventListener('click', () => hv.win('close'));
    $('try-again-button').addEventListener('click', () => backToReady(''));
    for (const id of ['opt-dock', 'opt-login', 'opt-remove-data']) {
      $(id).addEventListener('change', () => setText('ready-note', ''));
    }

    $('stop-yes-button').addEventListener('click', onStopYes);
    $('stop-no-button').addEventListener('click', () => closeDialog($('stop-dialog')));
    wireDialog($('stop-dialog'));
    wireNote($('note-dialog'));

    document.addEventListener('keydown', (e) => {
      // Shift+Tab comes as the key "ISO_Left_Tab", which the engine names "Unidentified":
      // the key's code says Tab either way.
      const tab = e.key === 'Tab' || e.code === 'Tab' || e.keyCode === 9;
      if (tab && !e.ctrlKey && !e.altKey && !e.metaKey) {
        // Tab goes round the window's own controls and never out of the page, where
        // nothing can be pressed.
        const stops = tabStops();
        if (!stops.length) return;
        e.preventDefault();
        const at = stops.indexOf(document.activeElement);
        let next;
        if (at < 0) next = e.shiftKey ? stops.length - 1 : 0;
        else next = (at + (e.shiftKey ? -1 : 1) + stops.length) % stops.length;
        stops[next].focus();
        return;
      }
      if (e.key === 'Escape') {
        e.preventDefault();
        // In a dialog, Escape is its Cancel ("Keep Installing", "OK"); elsewhere it is the
        // close key, which closes the window where nothing runs and asks first where
        // an install does.
        for (const d of [$('stop-dialog'), $('note-dialog')]) {
          if (d.open) {
            closeDialog(d);
            return;
          }
        }
        if (!st.picking) onCloseKey();
        return;
      }
      if (e.key !== 'Enter' || e.isComposing || e.defaultPrevented) return;
      if (anyDialogOpen()) return;
      const t = e.target;
      // Buttons and links answer Enter themselves.
      if (t && t.closest && t.closest('button, a, textarea, select')) return;
      const p = primaryButton();
      if (p) {
        e.preventDefault();
        p.click();
      }
    });

    hv.onFocus((active) => {
      body.classList.toggle('inactive', !active);
      // Coming back to the window, a reader hears where it stands: the focus is given to
      // the same place again, which it reads as a move; the run's status as it is now.
      const el = document.activeElement;
      if (!active || !el || el === body) return;
      if ((el.id === 'say-bar' || el.id === 'say-line') && st.screen === 'working') {
        tellStatusNow(el);
      } else {
        el.blur();
        el.focus({ preventScroll: true });
      }
    });
  }

  // Halvik Setup sets the look the desktop prefers before the page is drawn, and changes it
  // with the desktop; anywhere else the page follows the browser's preference.
  function followBrowserLook() {
    const root = document.documentElement;
    const dark = window.matchMedia('(prefers-color-scheme: dark)');
    const apply = () => {
      root.dataset.look = dark.matches ? 'dark' : 'light';
    };
    apply();
    dark.addEventListener('change', apply);
  }

  function start() {
    body.dataset.mode = mode;
    const title = mode === 'uninstall' ? 'Halvik Uninstall' : 'Halvik Setup';
    setText('window-title', title);
    document.title = title;
    // Without "Open Halvik", "Done" is the one thing left to do.
    if (mode === 'uninstall') $('done-button').classList.add('btn-primary');
    // The failed screen's Close is told apart from the title bar's.
    $('failed-close-button').setAttribute('aria-label', 'Close ' + title);

    if (!hv || typeof hv.info !== 'function') {
      if (!document.documentElement.dataset.look) followBrowserLook();
      show('unavailable');
      return;
    }
    wire();
    show('ready');
    renderDest();
    loadInfo();
  }

  start();
})();
