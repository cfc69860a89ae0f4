// The bridge script in the real web engine: the program runs in test mode under the X
// server the tests are given, and a walk script exercises window.halvikSetup and the page
// hook, reporting each finding as a walk line ("ok <check>" or "FAIL <check>: <detail>").
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "main/apps/discovery.h"
#include "main/bridge/shim.h"
#include "main/constants.h"
#include "main/location/location.h"
#include "support/child.h"
#include "support/e2e.h"
#include "support/testing.h"

using namespace hv::testing;

namespace {

// This has to exceed what a walk may wait on its own. The burst walk allows 60 s for its answers,
// 0.2 s for strays and 10 s for one more request, about 70 s in all; a lower limit could cut it
// off before it had reported which check failed.
constexpr double kRun = 120;  // seconds a whole walk may take on a busy machine

// The frame every walk runs in: `native` posts straight to the handler (bypassing any
// interception the walk sets up), `check` reports, and the walk ends with "end" and a
// quit, whatever happened.
std::string walkOf(const std::string& body) {
  // The body is spliced in as plain statements inside an async function, so it may use await at
  // its top level. `post` is read before the body runs, which is why a body can replace
  // hv.postMessage with a recorder and still have `check` and `log` reach the handler. An
  // exception in the body becomes a FAIL line, and the two steps after the catch still end the
  // program, so a broken walk doesn't have to wait for the time limit.
  return R"JS((async () => {
  const hv = window.webkit.messageHandlers.hv;
  const post = hv.postMessage;
  const native = (m) => post.call(hv, m);
  const log = (text) => native({id: 0, op: 'log', args: [String(text)]});
  const check = (name, ok, detail) =>
      log(ok ? 'ok ' + name : 'FAIL ' + name + ': ' + (detail === undefined ? '' : detail));
  const later = (ms) => new Promise((r) => setTimeout(r, ms));
  try {
)JS" + body +
         R"JS(
  } catch (e) {
    log('FAIL exception: ' + e + ' ' + (e && e.stack));
  }
  log('end');
  native({id: 0, op: 'quit', args: []});
})();
)JS";
}

// Each test gets a fixture object of its own, so the applications folder starts out empty and
// nothing one walk leaves on disk shows in the next. A test calls walk() first, which judges the
// run as a whole, and then expectChecks() on the lines it returns, which judges the single checks.
class BridgeE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    apps = scratch / "Applications";
    makeDirs(apps);
  }

  // Runs the walk to its end and answers the walk lines.
  std::vector<std::string> walk(const std::string& body, std::vector<std::string> args = {}) {
    RunOptions o;
    o.apps = apps;
    // The same folder goes in twice, as the run's apps option and as this variable. Tests later
    // expect it back as the `defaultDir` of an install, so the two must not drift apart.
    o.env["HV_SETUP_TEST_DIR"] = apps;
    o.walk = walkOf(body);
    o.args = std::move(args);
    SetupRun run(o);
    // The checks in this function are EXPECT and not ASSERT because gtest's ASSERT macros return
    // without a value, which a function that returns lines can't do. After a failure the rest
    // still runs and the caller gets whatever lines there are.
    EXPECT_TRUE(run.started());
    std::optional<int> status = run.wait(kRun);
    std::string said;
    for (const std::string& line : run.walk()) said += "\n  " + line;
    // An empty optional is not equal to 0, so a run that gave no exit status fails here in the
    // same way as one that ended with an error. The message carries all walk lines, since the last
    // one shows how far the script came.
    EXPECT_EQ(status, 0) << "walk lines:" << said << "\nerrors:\n" << run.err();
    for (const std::string& line : run.walk()) {
      // rfind with position 0 tests for a prefix: "FAIL removed: x" gives 0, while "ok removed"
      // gives npos. This catches checks that ran and failed, and also the "FAIL exception" line of
      // the frame.
      EXPECT_NE(line.rfind("FAIL", 0), 0u) << line;
    }
    // The emptiness test must come first, because back() on an empty vector is undefined. "end" as
    // the last line shows that the script ran through; an exit status of 0 alone would not tell
    // that from a program that quit halfway.
    EXPECT_FALSE(run.walk().empty() || run.walk().back() != "end") << "walk lines:" << said;
    return run.walk();
  }

  // walk() notices the checks that failed, but a check that was skipped leaves no line at all, and
  // this is what finds it. The whole line is compared, so a name here must match the script's text
  // letter for letter. Order and extra lines don't matter.
  static void expectChecks(const std::vector<std::string>& lines,
                           const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), "ok " + name), lines.end())
          << "missing: ok " << name;
    }
  }

  TempDir scratch;
  std::string apps;
};

// The shim's text as a script literal, so a walk can run it again.
std::string shimLiteral() { return nlohmann::json(hv::shim()).dump(); }

// The walk's function is not in strict mode, and the test relies on that: assigning to a frozen
// property or a read-only one is silently ignored, and a refused `delete` yields false. In strict
// mode each of these would throw a TypeError and end the walk in the frame's catch. Both lists of
// method names are sorted before the comparison, so the order in which the object defines them is
// free.
TEST_F(BridgeE2E, ObjectIsFrozenAndHookCannotBeReplacedOrSeen) {
  auto lines = walk(R"JS(
    const api = window.halvikSetup;
    check('frozen', Object.isFrozen(api));
    api.info = null;
    check('assignment ignored', typeof api.info === 'function');
    check('no new keys', Reflect.defineProperty(api, 'extra', {value: 1}) === false);
    const methods = ['info', 'freeSpace', 'pickFolder', 'install', 'cancelInstall', 'uninstall',
                     'launch', 'appRunning', 'front', 'openExternal', 'win', 'attention',
                     'onFocus'];
    check('methods', JSON.stringify(Object.keys(api).sort()) === JSON.stringify(methods.sort()),
          Object.keys(api).join(','));
    const d = Object.getOwnPropertyDescriptor(window, '__hvSetupIn');
    check('hook is a fixed hidden value', d && typeof d.value === 'function' &&
          d.writable === false && d.configurable === false && d.enumerable === false,
          JSON.stringify(d));
    check('hook not enumerated', Object.keys(window).indexOf('__hvSetupIn') < 0);
    const hook = window.__hvSetupIn;
    window.__hvSetupIn = null;
    check('hook not reassigned', window.__hvSetupIn === hook);
    check('hook not deleted', delete window.__hvSetupIn === false && window.__hvSetupIn === hook);
  )JS");
  expectChecks(lines, {"frozen", "assignment ignored", "no new keys", "methods",
                       "hook is a fixed hidden value", "hook not enumerated", "hook not reassigned",
                       "hook not deleted"});
}

// A thousand requests of every read-only operation in one burst: each is answered, with
// the value of its own operation, the answers of each operation come in the order asked,
// and the page keeps running its own timers meanwhile and answers again afterwards.
TEST_F(BridgeE2E, ABurstOfAThousandRequestsIsAnsweredInOrder) {
  // The folder goes in through a JSON dump, which yields a quoted and escaped script string.
  // Request i asks operation i % 4, so "info" gets 0, 4, 8 up to 996, and each operation gets 250.
  // The order check compares the length with n / ops.length, so n must stay a multiple of the
  // number of operations. The race against 60 s leaves `settled` undefined when answers are
  // missing, which lets the walk report how many instead of hanging.
  auto lines = walk("const dir = " + nlohmann::json(apps).dump() + ";\n" + R"JS(
    const api = window.halvikSetup;
    const ops = [
      ['info', () => api.info(), (v) => v !== null && typeof v === 'object'],
      ['freeSpace', () => api.freeSpace(dir), (v) => typeof v === 'number' && v > 0],
      ['appRunning', () => api.appRunning(), (v) => v === false],
      ['cancelInstall', () => api.cancelInstall(), (v) => v === false],
    ];
    const n = 1000;
    const answers = new Array(n).fill(0);
    const wrong = [];
    const order = {};
    let beats = 0, beatsWhileAnswering = 0, answered = 0;
    const timer = setInterval(() => {
      beats += 1;
      if (answered > 0 && answered < n) beatsWhileAnswering += 1;
    }, 5);
    const all = [];
    for (let i = 0; i < n; i++) {
      const [name, ask, fits] = ops[i % ops.length];
      all.push(ask().then((v) => {
        answers[i] += 1;
        answered += 1;
        if (!fits(v)) wrong.push(name + ' ' + i + ' ' + JSON.stringify(v));
        (order[name] = order[name] || []).push(i);
      }));
    }
    const settled = await Promise.race([Promise.all(all).then(() => true), later(60000)]);
    // Give a stray second answer time to arrive.
    await later(200);
    clearInterval(timer);
    check('all answered', settled === true,
          answers.filter((c) => c === 0).length + ' of ' + n + ' never answered');
    check('each once', answers.every((c) => c === 1), JSON.stringify(answers.filter((c) => c > 1)));
    check('each with its own value', wrong.length === 0, wrong.slice(0, 5).join('; '));
    for (const [name] of ops) {
      const got = order[name] || [];
      check('in order ' + name, got.length === n / ops.length &&
            got.every((v, k) => k === 0 || got[k - 1] < v), got.slice(0, 20).join(','));
    }
    check('page responsive', beats > 0, 'no timer ran while ' + n + ' answers came');
    log('timer beats while the answers came: ' + beatsWhileAnswering);
    const again = await Promise.race([api.appRunning(), later(10000).then(() => 'no answer')]);
    check('answers afterwards', again === false, again);
  )JS");
  // The number of timer beats seen while answers were arriving is logged and not listed here,
  // because it depends on the machine: if all answers arrive between two beats 5 ms apart, it is
  // 0.
  expectChecks(lines, {"all answered", "each once", "each with its own value", "in order info",
                       "in order freeSpace", "in order appRunning", "in order cancelInstall",
                       "page responsive", "answers afterwards"});
}

// `(0, eval)` is an indirect eval, which runs the text in the global scope as a page script would;
// a direct one would run it inside the walk's own function. The frame has to be attached before
// its contentWindow exists, and without a src it holds about:blank, so its protocol is not the
// page's own. There the shim must leave neither the object nor the hook behind.
TEST_F(BridgeE2E, SecondRunDefinesNothingAndAForeignFrameGetsNoBridge) {
  auto lines = walk("const shimText = " + shimLiteral() + ";\n" + R"JS(
    const api = window.halvikSetup, hook = window.__hvSetupIn;
    let threw = null;
    try { (0, eval)(shimText); } catch (e) { threw = e; }
    check('second run harmless', threw === null && window.halvikSetup === api &&
          window.__hvSetupIn === hook, threw);

    const frame = document.createElement('iframe');
    document.body.appendChild(frame);
    const w = frame.contentWindow;
    w.eval(shimText);
    check('foreign frame', w.location.protocol !== 'halvik-setup:' &&
          w.halvikSetup === undefined && !('__hvSetupIn' in w), w.location.protocol);
    frame.remove();
  )JS");
  expectChecks(lines, {"second run harmless", "foreign frame"});
}

// With the recorder in place no request reaches the program, so the promises made here stay
// pending and must not be awaited. Each message is copied through JSON when it is sent, and
// compared as JSON text, so the key order id, op, args counts too. Calls that return a promise
// take consecutive ids: freeSpace gets `first`, install first + 1, and so on up to appRunning with
// first + 7. Operations without an answer carry id 0 and use up no number.
TEST_F(BridgeE2E, RequestsArePostedWithIdsAndCoercedArguments) {
  auto lines = walk(R"JS(
    const sent = [];
    hv.postMessage = (m) => { sent.push(JSON.parse(JSON.stringify(m))); };
    const api = window.halvikSetup;
    const last = () => sent[sent.length - 1];
    const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);

    const p1 = api.freeSpace();
    check('intercepted', sent.length === 1, 'the handler could not be watched');
    const first = last().id;
    check('call posts', p1 instanceof Promise && first > 0 &&
          same(last(), {id: first, op: 'freeSpace', args: ['']}), JSON.stringify(last()));
    api.install();
    check('install without options', same(last(), {id: first + 1, op: 'install', args: [{}]}),
          JSON.stringify(last()));
    api.uninstall(null, 5);
    check('uninstall null options', same(last(), {id: first + 2, op: 'uninstall', args: [{}]}),
          JSON.stringify(last()));
    api.pickFolder(42);
    check('pickFolder text', same(last(), {id: first + 3, op: 'pickFolder', args: ['42']}));
    api.info(); api.cancelInstall(); api.launch(); api.appRunning();
    check('no-argument calls', same(sent.slice(-4).map((m) => [m.id, m.op, m.args.length]),
          [[first + 4, 'info', 0], [first + 5, 'cancelInstall', 0], [first + 6, 'launch', 0],
           [first + 7, 'appRunning', 0]]), JSON.stringify(sent.slice(-4)));
    const r1 = api.openExternal();
    check('openExternal send', r1 === undefined &&
          same(last(), {id: 0, op: 'openExternal', args: ['']}));
    api.win(null);
    check('win send', same(last(), {id: 0, op: 'win', args: ['']}));
    api.front(); api.attention();
    check('front and attention', same(sent.slice(-2), [{id: 0, op: 'front', args: []},
                                                       {id: 0, op: 'attention', args: []}]));
    const before = sent.length;
    api.onFocus(() => {});
    check('onFocus posts nothing', sent.length === before);
  )JS");
  // "intercepted" comes before the first use of last() in the walk: if the recorder saw nothing,
  // last() would be undefined and reading its id would throw, hiding the real cause.
  expectChecks(lines,
               {"intercepted", "call posts", "install without options", "uninstall null options",
                "pickFolder text", "no-argument calls", "openExternal send", "win send",
                "front and attention", "onFocus posts nothing"});
}

// The walk plays the program's part: it records the requests to learn their ids and then calls the
// hook with progress ('p') and reply ('r') messages. The first reply retires the id, so for `ida`
// the second reply changes nothing and the progress of 50 leaves `a` at one entry. Script can't
// ask a promise for its state, so the still open `pb` is raced against a 200 ms timer, which has
// to win.
TEST_F(BridgeE2E, RepliesAndProgressReachOnlyTheirOwnRequest) {
  auto lines = walk(R"JS(
    const sent = [];
    hv.postMessage = (m) => { sent.push(m); };
    const api = window.halvikSetup, hook = window.__hvSetupIn;
    const a = [], b = [];
    const pa = api.install({x: 1}, (v) => a.push(v));
    const ida = sent[sent.length - 1].id;
    const pb = api.uninstall({}, (v) => b.push(v));
    const idb = sent[sent.length - 1].id;
    hook({t: 'p', id: ida, v: {percent: 10}});
    hook({t: 'p', id: 99999, v: {percent: 99}});
    hook({t: 'p', id: idb, v: {percent: 20}});
    check('progress routed', a.length === 1 && a[0].percent === 10 && b.length === 1 &&
          b[0].percent === 20, JSON.stringify([a, b]));
    hook({t: 'r', id: 99999, v: 'stray'});
    hook({t: 'r', id: ida, v: {ok: true, where: 'x'}});
    hook({t: 'r', id: ida, v: 'second'});
    hook({t: 'p', id: ida, v: {percent: 50}});
    const ra = await pa;
    check('reply settles with v', ra.ok === true && ra.where === 'x', JSON.stringify(ra));
    check('no progress after the reply', a.length === 1);
    const state = await Promise.race([pb.then(() => 'settled'), later(200).then(() => 'pending')]);
    check('other request untouched', state === 'pending');
    hook({t: 'r', id: idb, v: null});
    check('null reply settles', (await pb) === null);
    let threw = null;
    try {
      for (const m of [undefined, null, 0, '', false, {}, {t: 'x'}, {t: 'r'}, {t: 'p'},
                       {t: 'p', id: ida}, {t: 'focus'}]) hook(m);
    } catch (e) { threw = e; }
    check('odd messages ignored', threw === null, threw);
  )JS");
  expectChecks(lines, {"progress routed", "reply settles with v", "no progress after the reply",
                       "other request untouched", "null reply settles", "odd messages ignored"});
}

// The callback that throws is registered first and stays registered, so each later delivery also
// shows that one bad callback doesn't keep the others from being called. f1 is registered twice
// but runs once, and a single remover takes it out. Values arrive as Booleans: 0 gives "f1:false"
// and "f2:false", 'yes' after off1() adds "f2:true", and after off2() the list stays at three
// entries.
TEST_F(BridgeE2E, FocusCallbacksAreASetWithRemovers) {
  auto lines = walk(R"JS(
    const api = window.halvikSetup, hook = window.__hvSetupIn;
    const seen = [];
    const f1 = (v) => seen.push('f1:' + v);
    const f2 = (v) => seen.push('f2:' + v);
    api.onFocus(() => { throw new Error('a page bug'); });
    const off1 = api.onFocus(f1);
    const off1again = api.onFocus(f1);
    const off2 = api.onFocus(f2);
    check('remover', typeof off1 === 'function' && typeof off1again === 'function');
    hook({t: 'focus', v: 0});
    check('each function once, as a Boolean', JSON.stringify(seen) === '["f1:false","f2:false"]',
          JSON.stringify(seen));
    off1();
    hook({t: 'focus', v: 'yes'});
    check('removed', JSON.stringify(seen) === '["f1:false","f2:false","f2:true"]',
          JSON.stringify(seen));
    off2();
    hook({t: 'focus', v: true});
    check('all removed', seen.length === 3);
  )JS");
  expectChecks(lines, {"remover", "each function once, as a Boolean", "removed", "all removed"});
}

// dispatchEvent runs the listeners before it returns, so the drags can be counted right after each
// press. The bar, the title and the press with click count 0 bring the count to 1, 2 and 3; every
// press after those must leave it at 3. The press on the icon matters because its target is the
// drawing inside the button, so the listener has to look at the ancestors as well as the target.
TEST_F(BridgeE2E, APressOnTheTitleBarButNotOnItsKeysSendsDrag) {
  auto lines = walk(R"JS(
    const sent = [];
    hv.postMessage = (m) => { sent.push(m); };
    const drags = () => sent.filter((m) => m.op === 'drag');
    const bar = document.querySelector('.titlebar');
    const title = document.querySelector('.titlebar .tb-title') || bar;
    const key = document.querySelector('.titlebar .tb-keys button');
    const keyIcon = key && key.querySelector('svg, path');
    const outside = document.querySelector('main') || document.body;
    const press = (el, init) => {
      const e = new MouseEvent('mousedown', Object.assign(
          {bubbles: true, cancelable: true, button: 0, detail: 1}, init || {}));
      el.dispatchEvent(e);
      return e;
    };
    check('page has a title bar and keys', bar && key && keyIcon);
    let bubbled = 0;
    document.addEventListener('mousedown', () => { bubbled += 1; });
    const e1 = press(bar);
    check('press on the bar', drags().length === 1 &&
          JSON.stringify(drags()[0]) === '{"id":0,"op":"drag","args":[]}',
          JSON.stringify(sent));
    check('press not cancelled or stopped', !e1.defaultPrevented && bubbled === 1);
    press(title);
    check('press on the title', drags().length === 2);
    press(bar, {detail: 0});
    check('click count 0', drags().length === 3);
    press(key);
    press(keyIcon);
    check('press on a key', drags().length === 3);
    press(bar, {detail: 2});
    check('double click', drags().length === 3);
    press(bar, {button: 2});
    press(bar, {button: 1});
    check('other buttons', drags().length === 3);
    press(outside);
    check('press outside the bar', drags().length === 3);
    const link = document.createElement('a');
    const input = document.createElement('input');
    bar.append(link, input);
    press(link);
    press(input);
    check('link and input in the bar', drags().length === 3);
    link.remove();
    input.remove();
  )JS");
  expectChecks(
      lines, {"page has a title bar and keys", "press on the bar", "press not cancelled or stopped",
              "press on the title", "click count 0", "press on a key", "double click",
              "other buttons", "press outside the bar", "link and input in the bar"});
}

// Here postMessage is left alone, so the answers come from the program itself. Setting
// location.href only starts a navigation, hence the 400 ms after each attempt. One that went
// through would end this document and the walk with it, so "navigation refused" would then be
// missing as a line, not just wrong. The attempts cover a web page, another host under the page's
// own scheme, and the right host without a file.
TEST_F(BridgeE2E, NativeSideAnswersThroughTheHook) {
  auto lines = walk(R"JS(
    const api = window.halvikSetup;
    const running = await api.appRunning();
    check('appRunning', running === false, running);
    const free = await api.freeSpace('/tmp');
    check('freeSpace', Number.isInteger(free) && free > 0, free);
    const none = await api.freeSpace('relative/that/names/nothing');
    check('freeSpace unknown', none === null, none);
    log('info ' + JSON.stringify(await api.info()));
    log('text \u203a \u2019 "quoted" </script>');
    window.open('https://example.com/');
    const here = location.href;
    location.href = 'https://example.com/';
    await later(400);
    location.href = 'halvik-setup://other/index.html';
    await later(400);
    location.href = 'halvik-setup://app';
    await later(400);
    check('navigation refused', location.href === here, location.href);
  )JS");
  expectChecks(lines, {"appRunning", "freeSpace", "freeSpace unknown", "navigation refused"});
  EXPECT_NE(std::find(lines.begin(), lines.end(), "text \u203a \u2019 \"quoted\" </script>"),
            lines.end());

  std::optional<std::string> infoText;
  for (const std::string& l : lines)
    if (l.rfind("info ", 0) == 0) infoText = l.substr(5);
  // The test stops here when no "info " line came, since the next line dereferences the optional.
  // The 5 in the loop above is the length of that prefix, so what remains is pure JSON.
  ASSERT_TRUE(infoText);
  nlohmann::json info = nlohmann::json::parse(*infoText);
  // The expected values are read from the app inside the built setup bundle and not written out
  // here, so a new version or size of the payload needs no change in this test.
  std::string payload =
      std::string(HV_BUILD_DIR) + "/HalvikSetup.app/Contents/SharedSupport/Halvik.app";
  // Only the major number is compared further down. "13.0" is cut at its dot to "13"; a value
  // without a dot makes find return npos, and substr then keeps the whole string.
  std::string minOS = hv::plistValue(payload, "LSMinimumSystemVersion").value_or("13");
  // The objects are compared as a whole, so a key added to the answer of "info" fails this test
  // just as a missing one does, and has to be entered here.
  EXPECT_EQ(info,
            nlohmann::json({{"version", *hv::plistValue(payload, "CFBundleShortVersionString")},
                            {"sizeBytes", hv::dirBytes(payload)},
                            {"defaultDir", apps},
                            {"platform", "mac"},
                            {"minOS", minOS.substr(0, minOS.find('.'))}}));
}

TEST_F(BridgeE2E, WalkRunsAgainAfterEveryLoad) {
  // sessionStorage outlives a reload, which is how the script knows its second run from its first.
  // The long wait after reload() keeps the first run from going on to "end" and the quit request
  // while the new document is still on its way.
  auto lines = walk(R"JS(
    const n = Number(sessionStorage.getItem('loads') || 0) + 1;
    sessionStorage.setItem('loads', String(n));
    log('load ' + n + ' ' + location.href);
    if (n < 2) {
      location.reload();
      await later(60000);  // the reload ends this document first
    }
  )JS");
  const std::string page = "halvik-setup://app/index.html?mode=install";
  // The look the pages take is said once, before the first load.
  ASSERT_FALSE(lines.empty());
  // Only the start of this line is pinned, because what follows depends on the look in use. It is
  // then removed so that the rest can be compared exactly.
  EXPECT_EQ(lines.front().rfind("the pages take the ", 0), 0u) << lines.front();
  lines.erase(lines.begin());
  // A single "end" in the exact list shows that the first document was gone before it reached its
  // own. The second address equals the first, query included, so the reload kept the mode.
  EXPECT_EQ(lines, (std::vector<std::string>{"load 1 " + page, "load 2 " + page, "end"}));
}

// A link the page sends never ends the program, however long: the check looks at each
// character once.
TEST_F(BridgeE2E, AVeryLongLinkLeavesTheProgramRunning) {
  // The links go out through `native`, straight to the handler. In the first two the odd character
  // stands at the very end, after 200,000 ordinary ones, where a check that backtracks would start
  // over from one earlier place after another. appRunning is asked after all three, so its answer
  // shows the program outlived them.
  auto lines = walk("const domain = " + nlohmann::json(hv::webDomain).dump() + ";\n" + R"JS(
    const long = 'a'.repeat(200000);
    for (const link of ['https://' + domain + '/' + long + ' ',
                        'https://www.' + domain + '/' + long + '"',
                        'mailto:' + long + '@example.com']) {
      native({id: 0, op: 'openExternal', args: [link]});
    }
    check('still answering', (await window.halvikSetup.appRunning()) === false);
  )JS");
  expectChecks(lines, {"still answering"});
}

// A folder whose name is not UTF-8: "info" still answers, with U+FFFD in place of the bad
// byte, and the ready screen shows the version instead of waiting.
TEST_F(BridgeE2E, InfoAboutAFolderWhoseNameIsNotUtf8StillAnswers) {
  // The byte 0xFF doesn't occur in valid UTF-8. The escape ends by itself before the "v", which is
  // not a hexadecimal digit; a name going on with a letter from a to f would need the string split
  // there.
  const std::string folder = apps + "/Hal\xffvik";
  const std::string bundle = folder + "/Halvik.app";
  makeBundle(bundle, hv::appId);
  writeFile(bundle + "/Contents/MacOS/Halvik", std::string(5000, 'x'));
  // This walk reports values and has no checks of its own; they are judged below. If "info" gives
  // no answer in 20 s the line holds the text "none", which is valid JSON but not equal to the
  // expected object. The loop gives the page up to 200 times 50 ms, 10 s, to show what it loaded.
  auto lines = walk(R"JS(
    const answer = await Promise.race([window.halvikSetup.info(), later(20000).then(() => 'none')]);
    log('info ' + JSON.stringify(answer));
    const body = document.body;
    for (let i = 0; i < 200 && body.dataset.info !== 'loaded'; i++) await later(50);
    log('shows ' + document.getElementById('app-version').textContent + ' in ' +
        document.getElementById('dest-path').textContent);
  )JS",
                    {"--mode", "uninstall", "--dir", bundle});
  std::optional<std::string> infoText;
  for (const std::string& l : lines)
    if (l.rfind("info ", 0) == 0) infoText = l.substr(5);
  ASSERT_TRUE(infoText);
  nlohmann::json info = nlohmann::json::parse(*infoText);
  // One bad byte becomes one U+FFFD, and the characters around it stay. Only the text shown
  // changes: the size is still compared with that of the real folder, so the program must go on
  // using the original bytes to reach it.
  const std::string shown = apps + "/Hal\ufffdvik/Halvik.app";
  // Unlike the answer for an install, this one has no `minOS`, and its `defaultDir` is the bundle
  // given with --dir, not the applications folder.
  EXPECT_EQ(info, nlohmann::json({{"version", "1.0.2"},
                                  {"sizeBytes", hv::dirBytes(bundle)},
                                  {"defaultDir", shown},
                                  {"platform", "mac"}}));
  EXPECT_NE(std::find(lines.begin(), lines.end(), "shows Version 1.0.2 in " + shown), lines.end());
}

// A copy of the app keeps running after a new copy was put in place of its bundle (a
// copy dragged over it): it is still the app, and the page hears so.
TEST_F(BridgeE2E, AnAppWhoseBundleWasReplacedUnderItIsStillRunning) {
  const std::string bundle = apps + "/Halvik.app";
  ASSERT_EQ(std::system(("cp -a '" + sampleApp() + "' '" + bundle + "'").c_str()), 0);
  const std::string exe = bundle + "/Contents/MacOS/Halvik";
  Child app({exe});
  // Until the child has executed the app, its /proc link still names another program, and removing
  // the bundle that early would keep the app from starting at all. The error_code overload turns a
  // link that can't be read into an empty path, so the wait simply tries again.
  ASSERT_TRUE(waitUntil(
      [&] {
        std::error_code ec;
        return std::filesystem::read_symlink("/proc/" + std::to_string(app.pid()) + "/exe", ec)
                   .string() == exe;
      },
      30))
      << "the app never started";
  // After this, Linux shows the process's link as the old path with " (deleted)" behind it, and
  // the copy made next is a different file at the same path. A plain comparison of the link with
  // the new executable's path would therefore miss the running app.
  std::filesystem::remove_all(bundle);
  ASSERT_EQ(std::system(("cp -a '" + sampleApp() + "' '" + bundle + "'").c_str()), 0);
  auto lines = walk(R"JS(
    check('running', (await window.halvikSetup.appRunning()) === true);
  )JS");
  expectChecks(lines, {"running"});
}

// A script's strings may hold a lone surrogate, which is no Unicode text. The request is
// still answered, with a refusal, and the answers after it come as before.
TEST_F(BridgeE2E, ALoneSurrogateInAnArgumentStillGetsAnAnswer) {
  auto lines = walk(R"JS(
    const api = window.halvikSetup;
    const answer = (p) => Promise.race([p, later(20000).then(() => 'no answer')]);
    const lone = await answer(api.freeSpace('/tmp/\udcff'));
    check('lone surrogate answered', lone && lone.ok === false &&
          lone.message === 'The page sent text that isn\u2019t valid Unicode, so nothing was done.',
          JSON.stringify(lone));
    const high = await answer(api.pickFolder('/tmp/\ud800'));
    check('lone high surrogate answered', high && high.ok === false, JSON.stringify(high));
    const pair = await answer(api.freeSpace('/tmp/\ud83d\ude00'));
    check('a proper pair is text', pair === null || Number.isInteger(pair), JSON.stringify(pair));
    const after = await answer(api.freeSpace('/tmp'));
    check('later requests answered', Number.isInteger(after) && after > 0, after);
  )JS");
  expectChecks(lines, {"lone surrogate answered", "lone high surrogate answered",
                       "a proper pair is text", "later requests answered"});
}

}  // namespace
