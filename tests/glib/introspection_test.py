#!/usr/bin/python3
"""What bindings see of libzelstorage-glib through its typelib: the error
domain with its codes, the enumerations, the status words as whole 32-bit
numbers, the mount's properties.  Run by CTest against the build tree, with
the simulator's storages from ZEL_STORAGE_SIM_CONFIG (given by the test)."""
import unittest

import gi

gi.require_version("ZelStorage", "1.0")
from gi.repository import GLib, GObject, ZelStorage  # noqa: E402


class IntrospectionTest(unittest.TestCase):
    def setUp(self):
        self.monitor = ZelStorage.Monitor.get()
        self.loop = GLib.MainLoop()

    def test_the_error_domain_is_libzelstorages_with_its_codes(self):
        self.assertEqual(GLib.quark_to_string(ZelStorage.ErrorCode.quark()), "ZELStorageError")
        codes = {c.value_nick: int(c) for c in ZelStorage.ErrorCode.__enum_values__.values()}
        self.assertEqual(codes, {"failed": 0, "invalid-argument": 1, "already-subscribed": 3,
                                 "busy": 4, "setup": 5})
        self.monitor.watch("words")
        try:
            with self.assertRaises(GLib.Error) as raised:
                self.monitor.watch("words")
            error = raised.exception
            self.assertTrue(error.matches(ZelStorage.ErrorCode.quark(),
                                          ZelStorage.ErrorCode.ALREADY_SUBSCRIBED))
            self.assertEqual(error.message, "Already have an active event subscription")
        finally:
            self.monitor.unwatch("words")

    def test_status_words_are_whole_numbers_not_booleans(self):
        self.monitor.watch("words")
        try:
            words = [self.monitor.get_status("words", ZelStorage.StatusEventId(i)) for i in range(4)]
        finally:
            self.monitor.unwatch("words")
        self.assertEqual(words, [1, 4294967295, 1, 123])
        for word in words:
            self.assertIs(type(word), int)

    def test_the_mount_has_its_properties(self):
        result = {}

        def on_setup(monitor, res):
            result["mount"] = monitor.setup_finish(res)
            self.loop.quit()

        self.monitor.setup_async("words", None, on_setup)
        GLib.timeout_add_seconds(10, self.loop.quit)
        self.loop.run()
        mount = result["mount"]
        self.assertEqual(mount.props.storage_id, "words")
        self.assertEqual(mount.props.storage_type, ZelStorage.Type.TYPE_1)
        self.assertTrue(mount.props.path.endswith("/words/zel-test-app"))
        param = mount.find_property("storage-type")
        self.assertEqual(param.value_type, ZelStorage.Type.__gtype__)
        self.assertFalse(param.flags & GObject.ParamFlags.WRITABLE)


if __name__ == "__main__":
    unittest.main()
