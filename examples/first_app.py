#!/usr/bin/python3
"""first_app.py: the first application again, in Python.

It lists the storages, watches the first one and waits (five seconds at
most) for the storage manager to report a change, sets the storage up,
writes a file into its path, releases it and stops watching it.  It
reaches the library through GObject Introspection (PyGObject, Debian's
python3-gi), with no binding code of its own; every callback and signal
runs in the GLib.MainLoop of this thread.

From a build tree (make build), against the simulator:

    GI_TYPELIB_PATH=build/zelstorage-glib LD_LIBRARY_PATH=build/zelstorage-glib \\
    ZEL_PACKAGE_DIR=examples /usr/bin/python3 examples/first_app.py
"""
import os
import sys

import gi

gi.require_version("ZelStorage", "1.0")
from gi.repository import GLib, ZelStorage  # noqa: E402


class App:
    def __init__(self):
        self.loop = GLib.MainLoop()
        self.monitor = ZelStorage.Monitor.get()
        self.mount = None
        self.error = None  # a callback's, raised again by run_for()
        self.changed = False

    def run_for(self, seconds):
        """Runs the main loop until quit, or for @seconds at most, and
        raises the error a callback caught meanwhile."""
        timeout = GLib.timeout_add_seconds(seconds, self.loop.quit)
        self.loop.run()
        # Gone already if it fired.
        if GLib.main_context_default().find_source_by_id(timeout):
            GLib.source_remove(timeout)
        if self.error is not None:
            raise self.error

    def on_changed(self, monitor, storage_id):
        word = monitor.get_status(storage_id, ZelStorage.StatusEventId.EVENT_0)
        print(f"{storage_id} changed: word 0 is {word}")
        self.changed = True
        self.loop.quit()

    # PyGObject prints an exception raised in a callback and goes on: the
    # callbacks keep the error for run_for() instead.
    def on_setup(self, monitor, result):
        try:
            self.mount = monitor.setup_finish(result)
        except GLib.Error as error:
            self.error = error
        self.loop.quit()

    def on_release(self, mount, result):
        try:
            mount.release_finish(result)
        except GLib.Error as error:
            self.error = error
        self.loop.quit()

    def main(self):
        # 1. Which storages are there?  The listing also reads this
        #    application's name from its package.conf.
        ids = self.monitor.list()
        if not ids:
            print("first_app.py: the storage manager knows no storage", file=sys.stderr)
            return 1
        storage_id = ids[0]

        # 2. Watch it, and wait a moment for a change.
        self.monitor.connect("storage-changed", self.on_changed)
        self.monitor.watch(storage_id)
        print(f"watching {storage_id}")
        self.run_for(5)
        if not self.changed:
            print(f"{storage_id}: no change within 5 s")

        # 3. Set it up; the callback runs in this main loop.
        self.monitor.setup_async(storage_id, None, self.on_setup)
        self.run_for(10)
        if self.mount is None:
            print(f"first_app.py: {storage_id} was not set up in time", file=sys.stderr)
            return 1

        # 4. Use it: its path is a directory of this application's.
        path = os.path.join(self.mount.props.path, "hello.txt")
        with open(path, "w", encoding="utf-8") as f:
            f.write("Hello from first_app.py\n")
        print(f"wrote {path}")

        # 5. Release it (dropping the mount would too), then stop watching.
        self.mount.release_async(None, self.on_release)
        self.run_for(10)
        print(f"released {storage_id}")
        self.monitor.unwatch(storage_id)
        return 0


if __name__ == "__main__":
    try:
        sys.exit(App().main())
    except GLib.Error as error:
        print(f"first_app.py: {error.message} ({error.domain} {error.code})", file=sys.stderr)
        sys.exit(1)
