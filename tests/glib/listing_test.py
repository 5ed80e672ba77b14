#!/usr/bin/python3
"""storage-added and storage-removed as a Python program sees them, against
the simulator's service: a storage added and removed with zel-storage-sim
from outside the process reaches the handlers, in order, in the GLib main
loop.  Run by CTest on a bus of its own (run-with-service.sh), with the
path of zel-storage-sim as its first argument."""
import subprocess
import sys
import unittest

import gi

gi.require_version("ZelStorage", "1.0")
from gi.repository import GLib, ZelStorage  # noqa: E402

SIM_TOOL = sys.argv.pop(1) if len(sys.argv) > 1 else "zel-storage-sim"
PATIENCE_S = 10


class ListingTest(unittest.TestCase):
    def setUp(self):
        self.monitor = ZelStorage.Monitor.get()
        self.loop = GLib.MainLoop()
        self.events = []
        self.handlers = [
            self.monitor.connect("storage-added", lambda m, i: self.note("+" + i)),
            self.monitor.connect("storage-removed", lambda m, i: self.note("-" + i)),
        ]
        self.waiting_for = None

    def tearDown(self):
        self.monitor.props.listing = False
        for handler in self.handlers:
            self.monitor.disconnect(handler)

    def note(self, event):
        self.events.append(event)
        if event == self.waiting_for:
            self.loop.quit()

    def wait_for(self, event):
        """Runs the main loop until EVENT is emitted, for PATIENCE_S at most."""
        if event in self.events:
            return
        self.waiting_for = event
        timeout = GLib.timeout_add_seconds(PATIENCE_S, self.loop.quit)
        self.loop.run()
        GLib.source_remove(timeout)
        self.assertIn(event, self.events, "not emitted within %d s" % PATIENCE_S)

    def sim(self, *args):
        subprocess.run([SIM_TOOL, *args], check=True, stdout=subprocess.DEVNULL)

    def test_a_storage_added_and_removed_outside_reaches_both_signals_in_order(self):
        self.assertFalse(self.monitor.props.listing)
        self.assertEqual(self.monitor.props.listing_interval, 1000)
        self.monitor.props.listing_interval = 50
        self.monitor.set_listing(True)
        self.wait_for("+removable")
        self.sim("add", "card", "--kind", "1", "flag_c=1")
        self.wait_for("+card")
        self.sim("remove", "card")
        self.wait_for("-card")
        self.assertEqual(self.events, ["+internal", "+removable", "+card", "-card"])


if __name__ == "__main__":
    unittest.main()
