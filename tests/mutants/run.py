#!/usr/bin/env python3
"""Plants, one at a time, the small plausible bugs that once slipped past the whole suite,
rebuilds the tests that must now notice each, runs them and puts the source back.

    ./x mutants [N...]     (or: python3 tests/mutants/run.py [N...] after ./x build)

Every line must say CAUGHT; the exit status is 1 when one is NOT CAUGHT. Each entry names
the file, the exact text the bug replaces, the text with the bug in it, and the tests.
"""
import os
import subprocess
import sys

os.chdir(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
M = [
 ("short write counted whole", "platform/files/copy_item.cpp", "    done += w;\n  }", "    done = got; (void)w;\n  }", ["tree_copy_test","stage_test"]),
 ("short kernel move counted as the chunk", "platform/files/copy_item.cpp", "      data += moved;", "      data += static_cast<off_t>(n);", ["tree_copy_test","stage_test"]),
 ("payload file opened without O_NOFOLLOW", "platform/files/tree_copy.cpp", "int in = ::openat(f.from, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);", "int in = ::openat(f.from, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);", ["tree_copy_test","stage_test"]),
 ("working copy's top without O_NOFOLLOW", "main/uninstall/cleanup.cpp", "O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK", "O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK", ["cleanup_test","sweep_test","uninstall_test"]),
 ("put-back by plain rename", "platform/files/working_copy.cpp", "  if (int e = renameNewAt(dir, from.c_str(), dir, to.c_str())) {", "  if (int e = ::renameat(dir, from.c_str(), dir, to.c_str()) == 0 ? 0 : errno) {", ["sweep_test","working_copy_test"]),
 ("renameNew fallback without a look", "platform/files/files.cpp", "  if (::fstatat(toDir, to, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return EEXIST;\n", "  (void)st;\n", ["stage_test","files_test"]),
 ("hold mark after the move", "main/hold/update.cpp", "  markHold();\n  for (const std::string& part : present) {", "  for (const std::string& part : present) {", ["update_test","hold_test"]),
 ("lock file without O_NOFOLLOW", "main/lock.cpp", "O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY", "O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY", ["lock_test"]),
 ("inside the bundle as a string prefix", "platform/desktop/desktop_entry.cpp", "  std::optional<std::vector<std::string>> item = componentsOf(path);", "  if (path.rfind(folder, 0) == 0 && path.size() > folder.size()) return true;\n  std::optional<std::vector<std::string>> item = componentsOf(path);", ["launcher_test","launcher_hostile_test"]),
 ("log rotation without the same-file check", "platform/data/log_file.cpp", "        if (sameFile(fd, log.path) && ::fstat(fd, &st) == 0 &&", "        if (::fstat(fd, &st) == 0 &&", ["log_file_test","log_test"]),
 ("lock failing open on any other lock error", "main/lock.cpp", "  ::close(fd);\n  return refuse(std::string(\"can\\u2019t be locked (\")", "  ::close(fd);\n  return true;\n  return refuse(std::string(\"can\\u2019t be locked (\")", ["lock_test"]),
 ("the exchange's flush ignored", "main/install/stage.cpp", "  if (int error = platform::flushFolder(folder)) {", "  if (int error = (platform::flushFolder(folder), 0)) {", ["one_flush_refused_test"]),
 ("the uninstall's set-aside flush ignored", "main/uninstall/uninstall.cpp", "  if (int error = platform::flushFolder(parentOf(target))) {", "  if (int error = (platform::flushFolder(parentOf(target)), 0)) {", ["one_flush_refused_test"]),
 ("the copy's file system flushed as one folder", "platform/files/tree_copy.cpp", "      if (int error = flushVolume(wholeFs)) fail(error, \"\", true);", "      if (int error = flushOpen(wholeFs)) fail(error, \"\", true);", ["flush_guard_test"]),
 ("a copied folder closed, not flushed", "platform/files/tree_copy.cpp", "        written(made, f->path());", "        ::close(made);", ["flush_guard_test"]),
 ("flusher done when its queue is empty", "platform/files/flusher.cpp", "  s.room.wait(g, [&] { return s.open == 0 || s.stopped; });", "  s.room.wait(g, [&] { return s.waiting.empty() || s.stopped; });", ["flush_guard_test"]),
 ("replaceFile ignoring its folder's flush", "platform/files/files.cpp", "  return flushParent(path) == 0;\n}", "  (void)flushParent(path);\n  return true;\n}", ["flush_guard_test"]),
 ("replaceFiles placing a file whose folder's flush failed", "platform/files/files.cpp", "placed[i] = ok[i] && refused[folderOf[i]] == 0;", "placed[i] = ok[i] && (refused[folderOf[i]] == 0 || true);", ["flush_guard_test"]),
 ("the copy's failure answered as no flush failure", "platform/files/tree_copy.cpp", "failed = CopyFailure{error, std::move(where), unflushed};", "failed = CopyFailure{error, std::move(where), false};", ["flush_guard_test"]),
 ("old icon sizes removed before the new ones are placed", "platform/desktop/app_icons.cpp", "  std::vector<bool> placed = replaceFiles(icons);\n", "  for (const std::string& old : iconsOf(dataHome, id)) (void)::unlink(old.c_str());\n  std::vector<bool> placed = replaceFiles(icons);\n", ["flush_guard_test"]),
 ("the removal's last one-thread pass dropped", "platform/files/tree_remove.cpp", "  return emptyOpenFolderOnOneThread(top) && clean;", "  return clean;", ["tree_remove_test"]),
 ("the removal entering a mount inside the tree", "platform/files/tree_remove.cpp", "    if (::fstat(sub, &st) != 0 || st.st_dev != device_) {", "    if (::fstat(sub, &st) != 0) {", ["tree_remove_test"]),
 ("payload file opened without O_NONBLOCK", "platform/files/tree_copy.cpp", "int in = ::openat(f.from, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);", "int in = ::openat(f.from, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);", ["tree_copy_test"]),
 ('empty payload file matched by size-blind listing', 'platform/files/tree_compare.cpp', '    if (!S_ISREG(sm.st_mode) || sm.st_size != sc.st_size) return false;', '    if (!S_ISREG(sm.st_mode)) return false;', ['tree_compare_test', 'copies_test']),
 ('copy with items beyond the model counted the same', 'platform/files/tree_compare.cpp', '  if (ec || copyItems != modelItems) return false;', '  if (ec) return false;', ['tree_compare_test', 'copies_test']),
 ("launcher entry's bundle listed without checking it is the app", 'main/apps/copies.cpp', '  if (!ourCopy(bundle)) return std::nullopt;\n', '', ['copies_test']),
 ("launcher entry's copy listed twice", 'main/apps/copies.cpp', 'recorded && std::find(copies.begin(), copies.end(), *recorded) == copies.end())', 'recorded)', ['copies_test']),
 ('status prints a version unescaped', 'command/status.cpp', '(c.version ? printable(*c.version) : std::string("unknown"))', '(c.version ? *c.version : std::string("unknown"))', ['copies_test']),
 ('staged copy not checked against the seal', 'main/install/stage.cpp', 'mismatch = co_await offMain(std::move(check))', 'mismatch = check(); false', ['stage_test']),
 ('current without the owner', 'main/apps/copies.cpp', '  rules.owner = self;\n', '', ['copies_test']),
 ('current without the registration', 'main/apps/copies.cpp', '  return sameAsPayload(payload, path) && registered(path, keepInDock);', '  return sameAsPayload(payload, path) || registered(path, keepInDock);', ['copies_test']),
 ('seal check blind to modes', 'platform/files/seal.cpp', '      if (have.sealed.mode != (want.mode & 07777)) what.push_back("mode");\n', '', ['seal_test', 'stage_test']),
 ("a link at the app's name taken for a copy", 'main/apps/copies.cpp', 'bool isCopy(const std::string& path) { return isFolderAt(path, false) && isOurs(path); }', 'bool isCopy(const std::string& path) { return isFolderAt(path, true) && isOurs(path); }', ['copies_test']),
 ("check --if-needed calling any copy current", "command/check.cpp", "  if (c.ifNeeded && there && current(setup.payload, *dest, !c.noDock))", "  if (c.ifNeeded && there)", ["command_run_test","command_dry_run_e2e_test"]),
 ("uninstall --check ignoring a held lock", "command/check.cpp", "  if (held(setup)) return outcome::busy(setup.busyText);\n  const std::optional<std::string>& target", "  const std::optional<std::string>& target", ["command_run_test","command_dry_run_e2e_test"]),
 ("check skipping the space check", "command/check.cpp", "  if (!room(std::max<int64_t>(dirBytes(setup.payload), 1), freeBytes(*folder)))", "  if (false)", ["command_dry_run_e2e_test"]),
 ("uninstall --if-present answering absent without looking", "command/run.cpp", "  if (uninstall && !there && c.ifPresent) {", "  if (uninstall && c.ifPresent) {", ["command_run_test","command_dry_run_e2e_test"]),
 ("a --wait that ran out reported as a failure", "command/run.cpp", "  if (setup->waitRanOut) return finish(*terminal, outcome::timedOut(*c.wait, dest, previous));\n", "", ["command_run_test","command_dry_run_e2e_test"]),
 ("check after the lock", "command/run.cpp", "  if (c.check) {\n", "  if (c.check && setup->takeWindow(0)) {\n", ["command_run_test","command_dry_run_e2e_test"]),
 ("SIGPIPE left to end the run", "platform/processes/stdio.cpp", "  ::sigaction(SIGPIPE, &quiet, nullptr);", "  (void)quiet;", ["stdio_test"]),
 ("favourites said changed without a read-back", "platform/desktop/favorites.cpp", "  return taken && read(settings) == list;", "  return taken;", ["favorites_nobus_test"]),
 ("flushes side by side without a thread to be had", "platform/files/files.cpp", "      threads.emplace_back(flush, i);\n    } catch (const std::system_error&) {\n      break;\n    }", "      threads.emplace_back(flush, i);\n    } catch (const std::system_error&) {\n      throw;\n    }", ["few_threads_test"]),
 ("work off the main thread without a thread to be had", "platform/async/runtime.cpp", "    std::thread(run).detach();\n  } catch (const std::system_error&) {", "    std::thread(run).detach();\n  } catch (const std::bad_alloc&) {", ["few_threads_test"]),
 ("the launcher entry not handed to the copy left", "main/dock/launcher.cpp", "    if (other == path || !isCopy(other)) continue;", "    if (other == path || !isCopy(other) || true) continue;", ["launcher_test"]),
 ("icons written for an entry the desktop can't start", "platform/desktop/desktop_entry.cpp", "    said.push_back(\"icon skipped: there is no launcher entry to show it\");\n    if (notListed) *notListed = trouble;\n    return said;", "    if (notListed) *notListed = trouble;\n    (void)writeIcons(dataHome, app.id, app.bundle, app.iconFile);\n    return said;", ["launcher_test"]),
 ("a checked rename's undo without the exchange", "platform/files/working_copy.cpp", "::renameat2(dir, to.c_str(), dir, from.c_str(), RENAME_EXCHANGE) == 0)", "::renameat2(dir, to.c_str(), dir, from.c_str(), RENAME_NOREPLACE) == 0)", ["working_copy_test"]),
 ("a working copy's name removed without the identity check", "platform/files/working_copy.cpp", "  if (known && ::lstat(path.c_str(), &there) == 0 && there.st_dev == opened.st_dev &&\n      there.st_ino == opened.st_ino)\n    ::rmdir(path.c_str());", "  (void)known;\n  (void)there;\n  ::rmdir(path.c_str());", ["working_copy_test"]),
 ("a held folder's name removed without the look", "platform/files/working_copy.cpp", "  return inPlace() && ::unlinkat(parent_, name_.c_str(), AT_REMOVEDIR) == 0;", "  return ::unlinkat(parent_, name_.c_str(), AT_REMOVEDIR) == 0;", ["working_copy_test"]),
 ("the uninstall taking a bundle of another account's", "main/uninstall/uninstall.cpp", "  if (app->owner() != ::geteuid()) co_return Setup::fail(refusal::theirsUninstall);\n", "", ["uninstall_as_nobody_test"]),
 ("the shared walk handing on one folder past its budget", "platform/files/tree_walk.cpp", "    if (live_.fetch_add(1, std::memory_order_relaxed) >= mostUnits_) {", "    if (live_.fetch_add(1, std::memory_order_relaxed) > mostUnits_) {", ["tree_walk_test"]),
 ("install --if-needed calling any copy current", "command/run.cpp", "  if (!uninstall && c.ifNeeded && there && current(setup->payload, *dest, !c.noDock)) {", "  if (!uninstall && c.ifNeeded && there) {", ["command_run_test"]),
 ("a taken file not checked to be the one the plan proved", "platform/files/tree_copy.cpp", "!S_ISREG(was.st_mode) || !(identityOf(was) == known->second) ||", "!S_ISREG(was.st_mode) ||", ["reuse_test"]),
 ("the check trusting a taken file whatever it has become", "platform/files/seal.cpp", "if (known == rules.known.end() || !(known->second == have.identity)) {", "if (known == rules.known.end()) {", ["reuse_test"]),
 ("an update taking another account's file", "platform/files/reuse.cpp", "have->sealed.type != 'f' || have->owner != owner ||", "have->sealed.type != 'f' ||", ["reuse_test"]),
 ("the record taken at its word for a file changed since", "platform/files/reuse.cpp", "if (r != recorded.end() && r->second.identity == have->identity) {", "if (r != recorded.end()) {", ["reuse_test"]),
 ("an update taking a file whose payload mode differs from its seal", "platform/files/reuse.cpp", "(from->sealed.mode & ~static_cast<uint32_t>(S_ISUID | S_ISGID)) != want.mode ||", "", ["reuse_test", "update_writes_test"]),
 ("the install record left behind by the uninstall", "main/uninstall/uninstall.cpp", "    (void)platform::removeFile(installRecord(target));\n", "", ["launcher_test"]),
]
only = sys.argv[1:]
missed = 0
for i,(name, path, old, new, tests) in enumerate(M):
    if only and str(i) not in only: continue
    src = open(path).read()
    assert src.count(old) == 1, (name, src.count(old))
    open(path,'w').write(src.replace(old, new))
    try:
        b = subprocess.run(["cmake","--build","build","-j"+str(os.cpu_count() or 2),"--target"]+tests, capture_output=True, text=True)
        if b.returncode:
            missed += 1
            print(f"[{i}] {name}: BUILD FAILED\n{b.stdout[-2000:]}{b.stderr[-2000:]}", flush=True)
            continue
        caught=[]
        for t in tests:
            r = subprocess.run(["timeout","600","./"+t,"--gtest_brief=1"], cwd="build", capture_output=True, text=True)
            if r.returncode != 0:
                fails=[l.split(']')[1].strip().split(' ')[0] for l in r.stdout.splitlines() if l.startswith('[  FAILED  ]') and '.' in l]
                caught.append(t+": "+", ".join(sorted(set(fails))[:4]))
        missed += not caught
        print(f"[{i}] {name}: " + ("CAUGHT by " + " | ".join(caught) if caught else "NOT CAUGHT"), flush=True)
    finally:
        open(path,'w').write(src)
# The planted bugs are gone from the source; the build goes back to what it holds.
subprocess.run(["cmake","--build","build","-j"+str(os.cpu_count() or 2)], capture_output=True)
sys.exit(1 if missed else 0)
