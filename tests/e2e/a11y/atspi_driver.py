#!/usr/bin/python3
"""What a screen reader gets from one program, through AT-SPI (pyatspi).

  atspi_driver.py tree PID OUT      every object of the program's windows
  atspi_driver.py record PID OUT    the events a screen reader acts on, until SIGTERM

Each writes JSON lines to OUT: {"role", "name", "description", "valuetext", "text",
"states", "depth"} per object; for events also "event" and the "pid" of the process
whose object sent it. The caller judges them.
"""
import json
import os
import signal
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402
import pyatspi  # noqa: E402

STATES = {"focused": pyatspi.STATE_FOCUSED, "focusable": pyatspi.STATE_FOCUSABLE,
          "checked": pyatspi.STATE_CHECKED, "showing": pyatspi.STATE_SHOWING,
          "active": pyatspi.STATE_ACTIVE}


def describe(o):
    """An object as a screen reader reads it now (nothing cached)."""
    o.clear_cache()
    st = o.getState()
    out = {"role": o.getRoleName(), "name": o.name or "", "description": o.description or "",
           "states": [k for k, v in STATES.items() if st.contains(v)]}
    attrs = o.get_attributes() or {}
    if "valuetext" in attrs:
        out["valuetext"] = attrs["valuetext"]
    if "Text" in o.get_interfaces():
        out["text"] = Atspi.Text.get_text(o, 0, -1)
    return out


def program(pid):
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.get_process_id() == pid:
            return app
    return None


def tree(pid, out):
    app = program(pid)
    if app is None:
        sys.exit("no accessible application with process %d" % pid)

    def walk(o, depth):
        d = describe(o)
        d["depth"] = depth
        out.write(json.dumps(d) + "\n")
        for child in o:
            if child is not None:
                walk(child, depth + 1)

    for window in app:
        walk(window, 1)


def family(pid):
    """The program and the processes it started: its pages are drawn by a web process,
    whose objects the engine puts on the bus as an application of their own."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    parents[int(entry)] = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                pass
    ours = {pid}
    grew = True
    while grew:
        kids = {p for p, parent in parents.items() if parent in ours} - ours
        grew = bool(kids)
        ours |= kids
    return ours


def record(pid, out):
    def heard(e):
        try:
            if e.source.get_process_id() not in family(pid):
                return
            # An added alert is read out: its own words are what is heard.
            o = e.any_data if e.type.startswith("object:children-changed") else e.source
            if not isinstance(o, Atspi.Accessible):
                return
            if e.type.startswith("object:state-changed") and not e.detail1:
                return
            d = describe(o)
            d["event"] = e.type
            d["pid"] = e.source.get_process_id()
            out.write(json.dumps(d) + "\n")
            out.flush()
        except Exception as ex:  # an object gone by now says nothing
            out.write(json.dumps({"event": e.type, "error": str(ex)}) + "\n")

    pyatspi.Registry.registerEventListener(
        heard, "object:state-changed:focused", "object:property-change:accessible-value",
        "object:property-change:accessible-name", "object:children-changed:add",
        "object:text-changed:insert", "object:announcement")
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, pyatspi.Registry.stop)
    GLib.idle_add(lambda: out.write(json.dumps({"event": "listening"}) + "\n") or out.flush())
    pyatspi.Registry.start()


if __name__ == "__main__":
    what, pid, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    with open(path, "w", buffering=1) as out:
        {"tree": tree, "record": record}[what](pid, out)
