#!/usr/bin/python3
"""A stand-in speech server: speaks the Speech Synthesis Interface Protocol (SSIP) as
speech-dispatcher does, plays nothing, and writes down every utterance.

  ssip_recorder.py SOCKET OUT

Listens on the Unix socket SOCKET (a client finds it through
SPEECHD_ADDRESS=unix_socket:SOCKET) and appends one JSON line to OUT per thing it is asked
to say: {"t": seconds since the start, "kind": "speak" | "char" | "key" | "sound",
"text": the words, SSML marks taken out}, and {"kind": "cancel"} for each cancel (a screen
reader cuts off what it was saying). The first line, {"kind": "listening"}, says the
socket is ready. It answers every command a client sends: the ones that set something
with "OK", the ones that ask with a plain value, so the client never waits.
"""
import html
import json
import os
import re
import socket
import sys
import threading
import time

START = time.monotonic()
LOCK = threading.Lock()
NEXT_MESSAGE = [0]
NEXT_CLIENT = [0]


def plain(ssml):
    """The words of an SSML message: marks and tags out, entities read, spaces tidied."""
    text = re.sub(r"<[^>]*>", "", ssml)
    return " ".join(html.unescape(text).split())


class Session:
    def __init__(self, conn, out):
        self.conn = conn
        self.out = out
        with LOCK:
            NEXT_CLIENT[0] += 1
            self.client = NEXT_CLIENT[0]
        self.buffer = b""
        self.notify = False

    def send(self, code, lines=(), msg="OK"):
        reply = "".join("%d-%s\r\n" % (code, line) for line in lines) + "%d %s\r\n" % (code, msg)
        self.conn.sendall(reply.encode("utf-8"))

    def record(self, kind, text=None):
        entry = {"t": round(time.monotonic() - START, 3), "kind": kind, "client": self.client}
        if text is not None:
            entry["text"] = text
        with LOCK:
            self.out.write(json.dumps(entry) + "\n")
            self.out.flush()

    def line(self):
        while b"\r\n" not in self.buffer:
            got = self.conn.recv(65536)
            if not got:
                return None
            self.buffer += got
        line, self.buffer = self.buffer.split(b"\r\n", 1)
        return line.decode("utf-8", "replace")

    def data(self):
        """A message's lines up to the lone ".", with the doubled dots of SSIP undone."""
        lines = []
        while True:
            line = self.line()
            if line is None or line == ".":
                return "\n".join(lines)
            lines.append(line[1:] if line.startswith("..") else line)

    def message(self, kind, text):
        with LOCK:
            NEXT_MESSAGE[0] += 1
            msg = NEXT_MESSAGE[0]
        self.record(kind, text)
        self.send(225, [str(msg)], "OK MESSAGE QUEUED")
        if self.notify:
            # Said at once, as a synthesizer with no audio would: begun, then ended.
            for code, what in ((701, "BEGIN"), (702, "END")):
                self.send(code, [str(msg), str(self.client)], what)

    def serve(self):
        while True:
            line = self.line()
            if line is None:
                return
            words = line.split(" ")
            verb = words[0].upper()
            args = [w.upper() for w in words[1:]]
            if verb == "SPEAK":
                self.send(230, msg="OK RECEIVING DATA")
                self.message("speak", plain(self.data()))
            elif verb in ("CHAR", "KEY", "SOUND_ICON"):
                text = " ".join(words[1:])
                kind = {"CHAR": "char", "KEY": "key", "SOUND_ICON": "sound"}[verb]
                self.message(kind, text)
            elif verb in ("CANCEL", "STOP"):
                self.record("cancel")
                self.send(210, msg="OK CANCELLED" if verb == "CANCEL" else "OK STOPPED")
            elif verb == "HISTORY" and args[:2] == ["GET", "CLIENT_ID"]:
                self.send(227, [str(self.client)], "OK CLIENT ID SENT")
            elif verb == "LIST" and args[:1] == ["OUTPUT_MODULES"]:
                self.send(250, ["recorder"], "OK MODULE LIST SENT")
            elif verb == "LIST" and args[:1] == ["SYNTHESIS_VOICES"]:
                self.send(249, ["Recorder\ten\tnone"], "OK VOICE LIST SENT")
            elif verb == "LIST":
                self.send(249, ["MALE1"], "OK VOICE LIST SENT")
            elif verb == "GET":
                value = {"LANGUAGE": "en", "OUTPUT_MODULE": "recorder", "PUNCTUATION": "some"}
                self.send(251, [value.get(args[0] if args else "", "0")], "OK GET RETURNED")
            elif verb == "SET":
                if len(args) >= 3 and args[1] == "NOTIFICATION":
                    self.notify = args[-1] == "ON"
                self.send(210, msg="OK SET")
            elif verb == "QUIT":
                self.send(231, msg="HAPPY HACKING")
                return
            else:
                # BLOCK, PAUSE, RESUME and the rest: taken and done.
                self.send(210, msg="OK")


def main():
    path, out_path = sys.argv[1], sys.argv[2]
    if os.path.exists(path):
        os.unlink(path)
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    server.listen(8)
    out = open(out_path, "a", buffering=1, encoding="utf-8")
    out.write(json.dumps({"kind": "listening"}) + "\n")
    out.flush()

    def run(conn):
        try:
            Session(conn, out).serve()
        except OSError:
            pass
        finally:
            conn.close()

    while True:
        conn, _ = server.accept()
        threading.Thread(target=run, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
