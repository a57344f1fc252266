#!/usr/bin/python3
"""Asks tumbler (Thunar's thumbnail service) for thumbnails over D-Bus, as Thunar does.

Run inside a private session bus (dbus-run-session). Starts TUMBLERD itself, queues every
FILE with the MIME type GIO gives it, on one connection (tumbler signals only the caller),
and prints one tab-separated line a file:
    ready   FILE  STORED_PNG  SECONDS   (request to the Ready signal)
    error   FILE  CODE MESSAGE
Exit status 0 when every file got an answer and Finished came, 1 otherwise.

    tumbler_client.py TUMBLERD normal|large FILE...
"""
import hashlib
import os
import subprocess
import sys
import time
import urllib.parse

from gi.repository import Gio, GLib

NAME = "org.freedesktop.thumbnails.Thumbnailer1"
PATH = "/org/freedesktop/thumbnails/Thumbnailer1"


def wait_for_name(bus, daemon, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and daemon.poll() is None:
        owned = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                              "NameHasOwner", GLib.Variant("(s)", (NAME,)), None,
                              Gio.DBusCallFlags.NONE, -1, None).unpack()[0]
        if owned:
            return True
        time.sleep(0.02)
    return False


def main():
    tumblerd, flavor, files = sys.argv[1], sys.argv[2], [os.path.abspath(f) for f in sys.argv[3:]]
    uris = ["file://" + urllib.parse.quote(f) for f in files]
    mimes = [Gio.File.new_for_path(f).query_info("standard::content-type", Gio.FileQueryInfoFlags.NONE,
                                                 None).get_content_type() for f in files]
    cache = os.path.join(GLib.get_user_cache_dir(), "thumbnails", flavor)
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    daemon = subprocess.Popen([tumblerd])
    try:
        if not wait_for_name(bus, daemon, 30):
            print("tumbler_client: tumblerd did not take its bus name", file=sys.stderr)
            return 1
        loop = GLib.MainLoop()
        answers = {}
        state = {"handle": None, "finished": False}

        def on_signal(_conn, _sender, _path, _iface, signal, params):
            values = params.unpack()
            if values[0] != state["handle"]:
                return
            elapsed = time.monotonic() - state["started"]
            if signal == "Ready":
                for uri in values[1]:
                    stored = os.path.join(cache, hashlib.md5(uri.encode()).hexdigest() + ".png")
                    answers.setdefault(uri, "ready\t%s\t%.3f" % (stored, elapsed))
            elif signal == "Error":
                for uri in values[1]:
                    answers.setdefault(uri, "error\t%d %s" % (values[2], values[3].replace("\n", " ")))
            elif signal == "Finished":
                state["finished"] = True
                loop.quit()

        bus.signal_subscribe(NAME, NAME, None, PATH, None, Gio.DBusSignalFlags.NONE, on_signal)
        state["started"] = time.monotonic()
        # Signals that come in before the handle is known wait in the main loop's queue.
        state["handle"] = bus.call_sync(NAME, PATH, NAME, "Queue",
                                        GLib.Variant("(asasssu)", (uris, mimes, flavor, "default", 0)),
                                        GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, -1, None).unpack()[0]
        # Only a hang comes near it: two busy cores under the sanitizers take minutes for the lot.
        GLib.timeout_add_seconds(1200, loop.quit)
        loop.run()
        for path, uri in zip(files, uris):
            kind, _, rest = answers.get(uri, "unanswered\t").partition("\t")
            print("%s\t%s\t%s" % (kind, path, rest))
        return 0 if state["finished"] and len(answers) == len(uris) else 1
    finally:
        daemon.terminate()
        daemon.wait()


if __name__ == "__main__":
    sys.exit(main())
