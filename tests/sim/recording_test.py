#!/usr/bin/env python3
"""Recordings end to end: zel-storage record and probe, zel-storage-sim play.

Usage: recording_test.py ZEL_STORAGE ZEL_STORAGE_SIM SCHEMA EXAMPLE

Every recording the tools write is held to the checked-in JSON Schema.  The
probe runs against the in-process simulator with each of the simulator's
settings given through its environment, and against a service with a fixed
delay; a recording made while a scenario plays is played into a fresh
service while it is recorded again, and the two must agree.  Waits are for
what a program says (a line, a subscription the service shows), bounded.
"""

import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import jsonschema

TOOL, SIM, SCHEMA, EXAMPLE = sys.argv[1:5]
del sys.argv[1:5]
PATIENCE = 30  # seconds: what a wait gives up after

with open(SCHEMA, encoding="utf-8") as f:
    VALIDATOR = jsonschema.Draft202012Validator(json.load(f))


def lines_of(text):
    return [json.loads(line) for line in text.splitlines() if line.strip()]


def check_recording(test, records):
    """The whole recording: every line valid, a header first, an end last."""
    for record in records:
        errors = sorted(VALIDATOR.iter_errors(record), key=str)
        test.assertEqual(errors, [], record)
    test.assertEqual(records[0]["type"], "header")
    test.assertEqual(records[-1]["type"], "end")


class Lines:
    """The lines a running program writes to a pipe, read on a thread."""

    def __init__(self, stream):
        self.lines = []
        self.cond = threading.Condition()
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for line in stream:
            with self.cond:
                self.lines.append(line)
                self.cond.notify_all()
        stream.close()

    def wait_for(self, predicate, what):
        with self.cond:
            ok = self.cond.wait_for(lambda: predicate(self.lines), timeout=PATIENCE)
        if not ok:
            raise AssertionError("no %s in %r" % (what, self.lines))

    def text(self):
        self.thread.join(PATIENCE)
        with self.cond:
            return "".join(self.lines)


class Service:
    """zel-storage-sim serve on a socket of its own, with a root of its own."""

    def __init__(self, work, name, *args):
        self.address = "unix:path=%s/%s.sock" % (work, name)
        self.root = os.path.join(work, name + "-root")
        env = dict(os.environ, ZEL_STORAGE_SIM_ROOT=self.root)
        env.pop("ZEL_STORAGE_SIM_CONFIG", None)
        self.process = subprocess.Popen(
            [SIM, "serve", "--address", self.address, *args], env=env,
            stdout=subprocess.PIPE, text=True)
        self.out = Lines(self.process.stdout)
        self.out.wait_for(lambda lines: any("serving" in l for l in lines), "serving line")
        self.env = dict(os.environ, ZEL_STORAGE_SIM_SERVICE=self.address)

    def sim(self, *args, **kwargs):
        return subprocess.run([SIM, *args], env=self.env, capture_output=True, text=True,
                              timeout=PATIENCE, **kwargs)

    def subscriptions(self):
        shown = lines_of(self.sim("show", "--json").stdout)
        return [r for r in shown if r["record"] == "subscription"]

    def storages(self):
        shown = lines_of(self.sim("show", "--json").stdout)
        return {r["id"]: r["flags"] for r in shown if r["record"] == "storage"}

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(PATIENCE)
        self.out.thread.join(PATIENCE)


def wait_until(predicate, what):
    deadline = time.monotonic() + PATIENCE
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("never " + what)
        time.sleep(0.02)


class Recorder:
    """zel-storage record against @service, subscribed before it returns."""

    def __init__(self, service, n_storages):
        self.process = subprocess.Popen(
            [TOOL, "record", "--list-interval", "0.2"], env=service.env,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.out = Lines(self.process.stdout)
        wait_until(lambda: len(service.subscriptions()) >= n_storages,
                   "subscribed to every storage")

    def wait_for_line(self, predicate, what):
        self.out.wait_for(lambda lines: any(predicate(json.loads(l)) for l in lines), what)

    def stop(self):
        self.process.send_signal(signal.SIGINT)
        self.process.wait(PATIENCE)
        self.process.stderr.close()
        return lines_of(self.out.text())


class FormatTest(unittest.TestCase):
    def test_example_is_valid(self):
        with open(EXAMPLE, encoding="utf-8") as f:
            check_recording(self, lines_of(f.read()))


# The bad-input table: a recording's text (after the valid header and
# inventory, unless it starts with its own first line), the line and the
# reason of the error.
HEADER = json.dumps({"type": "header", "format": "zel-storage-recording", "version": "1.0",
                     "command": "record"})
STORAGE = ('{"type":"storage","id":"removable","kind":1,"flags":{"flag_a":1,"flag_b":0,'
           '"flag_c":1,"flag_d":0,"flag_e":0}}')


def event(t, ident="removable", flag_a=0):
    return ('{"type":"event","t":%s,"id":"%s","kind":1,"flags":{"flag_a":%d,"flag_b":0,'
            '"flag_c":1,"flag_d":0,"flag_e":0},"thread":"other"}' % (t, ident, flag_a))


BAD_INPUT = [
    ("truncated last line", [event(1)], event(2)[:40], 4, "cut short"),
    ("not JSON", [event(1), "at 2s eject removable"], None, 4, "not JSON"),
    ("newer major version", None, None, 1, "format version 2.0 is not read"),
    ("time goes back", [event(2), event(1)], None, 4, "the time goes back"),
    ("storage never listed", [event(1, "usb")], None, 3, "was never listed"),
    ("id not valid in the escape", [event(1, "lat%G9")], None, 3, "is not valid"),
    ("id with %00", [event(1, "a%00")], None, 3, "is not valid"),
    ("not a header first", [], None, 1, "not a recording"),
]


class PlayBadInputTest(unittest.TestCase):
    """play refuses each mistake with FILE:LINE: reason and exit status 2,
    before it plays anything: the service is left as it was."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="zel-recording-")
        cls.service = Service(cls.work, "bad")

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()

    def write(self, name, text):
        path = os.path.join(self.work, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def test_table(self):
        before = self.service.storages()
        for name, body, tail, line, reason in BAD_INPUT:
            with self.subTest(name):
                if name == "newer major version":
                    text = HEADER.replace('"1.0"', '"2.0"') + "\n" + STORAGE + "\n"
                elif name == "not a header first":
                    text = STORAGE + "\n"
                else:
                    text = "\n".join([HEADER, STORAGE] + body) + "\n" + (tail or "")
                path = self.write(name.replace(" ", "-") + ".jsonl", text)
                played = self.service.sim("play", path)
                self.assertEqual(played.returncode, 2, played.stderr)
                self.assertIn("%s:%d: " % (path, line), played.stderr)
                self.assertIn(reason, played.stderr)
                self.assertNotIn("line 2: storage", played.stderr)
        self.assertEqual(self.service.storages(), before)

    def test_gigabyte_file_is_read_line_by_line(self):
        # A header, then a sparse GiB of zeros: refused at the line after
        # the header, as read line by line, never whole.
        path = os.path.join(self.work, "big.jsonl")
        with open(path, "wb") as f:
            f.write((HEADER + "\n").encode ())
            f.truncate(1 << 30)
        played = self.service.sim("play", path)
        self.assertEqual(played.returncode, 2, played.stderr)
        self.assertIn(path + ":2: a NUL byte", played.stderr)

    def test_stream_stops_at_the_failing_step(self):
        # From stdin the file cannot be checked first: the steps before the
        # mistake are played, and the message says how many.
        text = "\n".join([HEADER, STORAGE, event(0), event(0.01, "usb")]) + "\n"
        played = self.service.sim("play", "-", input=text)
        self.assertEqual(played.returncode, 2, played.stderr)
        self.assertIn("stdin:4: storage \"usb\" was never listed", played.stderr)
        self.assertIn("stopped after 2 steps played", played.stderr)
        self.assertEqual(self.service.storages()["removable"][0], 0)
        self.service.sim("insert", "removable")

    def test_scenario_of_a_recording_plays_its_steps(self):
        made = self.service.sim("scenario", EXAMPLE)
        self.assertEqual(made.returncode, 0, made.stderr)
        self.assertIn("at 2004.570ms add --kind 1 'lat%E9' flag_a=1 flag_b=1", made.stdout)
        path = self.write("example.scenario", made.stdout)
        played = self.service.sim("play", path)
        self.assertEqual(played.returncode, 0, played.stderr)
        for step in ("add --kind 1 'lat%E9'", "set 'lat%E9'", "remove 'lat%E9'"):
            self.assertIn(step, played.stderr)
        self.assertEqual(sorted(self.service.storages()), ["internal", "removable"])

    def test_fifo_is_played_as_it_is_read(self):
        path = os.path.join(self.work, "pipe")
        os.mkfifo(path)
        play = subprocess.Popen([SIM, "play", path], env=self.service.env,
                                stderr=subprocess.PIPE, text=True)
        with open(path, "w", encoding="utf-8") as fifo:
            fifo.write("\n".join([HEADER, STORAGE, event(0, flag_a=1), "{"]) + "\n")
        _, err = play.communicate(timeout=PATIENCE)
        self.assertEqual(play.returncode, 2, err)
        self.assertIn(path + ":4: not JSON", err)
        self.assertIn("stopped after 2 steps played", err)


class PlayWindowTest(unittest.TestCase):
    def test_from_until_and_speed_play_a_window(self):
        work = tempfile.mkdtemp(prefix="zel-window-")
        service = Service(work, "window")
        try:
            # The steps before 3 s at once, those up to 4.5 s ten times as
            # fast, the disappearance at 5 s not at all.
            played = service.sim("play", "--from", "3", "--until", "4.5", "--speed", "10",
                                 EXAMPLE)
            self.assertEqual(played.returncode, 0, played.stderr)
            self.assertNotIn("vanish", played.stderr)
            storages = service.storages()
            self.assertEqual(storages["lat%E9"], [1, 0, 1, 0, 0])
            self.assertEqual(storages["removable"], [1, 0, 1, 0, 0])
            refused = service.sim("play", "--loop", "-", input=HEADER + "\n")
            self.assertEqual(refused.returncode, 2, refused.stderr)
        finally:
            service.stop()


# The probe's table: a setting of the in-process simulator, through the
# environment, and the answers it must give for it.
PROBE_CASES = [
    ("defaults", {}, {"event_on_subscribe": False, "events_after_unsubscribe": None,
                      "setup_completion_thread": "other", "duplicate_completions": False,
                      "init_nests": True}),
    ("event on subscribe", {"ZEL_STORAGE_SIM_EVENT_ON_SUBSCRIBE": "1"},
     {"event_on_subscribe": True, "event_thread": "other", "events_after_unsubscribe": True}),
    ("late delivery off", {"ZEL_STORAGE_SIM_EVENT_ON_SUBSCRIBE": "1",
                           "ZEL_STORAGE_SIM_LATE_DELIVERY": "0"},
     {"event_on_subscribe": True, "events_after_unsubscribe": False}),
    ("synchronous delivery", {"ZEL_STORAGE_SIM_EVENT_ON_SUBSCRIBE": "1",
                              "ZEL_STORAGE_SIM_DELIVERY": "sync"},
     {"event_thread": "in-call", "setup_completion_thread": "in-call",
      "release_completion_thread": "in-call", "events_after_unsubscribe": False}),
    ("duplicate completions", {"ZEL_STORAGE_SIM_DUPLICATE_COMPLETIONS": "1"},
     {"duplicate_completions": True}),
]


def run_probe(env, *args):
    run = subprocess.run([TOOL, "probe", "--storage", "removable", "--tries", "3",
                          "--rounds", "3", "--yes", *args],
                         env=env, capture_output=True, text=True, timeout=120)
    return run, lines_of(run.stdout)


def answers(records):
    return {r["point"]: r for r in records if r["type"] == "answer"}


class ProbeTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="zel-probe-")
        self.env = dict(os.environ, ZEL_STORAGE_SIM_SERVICE="none",
                        ZEL_STORAGE_SIM_ROOT=os.path.join(self.work, "root"))
        for name in ("ZEL_STORAGE_SIM_DELIVERY", "ZEL_STORAGE_SIM_EVENT_ON_SUBSCRIBE",
                     "ZEL_STORAGE_SIM_LATE_DELIVERY", "ZEL_STORAGE_SIM_DUPLICATE_COMPLETIONS",
                     "ZEL_STORAGE_SIM_CONFIG"):
            self.env.pop(name, None)

    def test_each_setting_is_reported(self):
        for name, settings, expected in PROBE_CASES:
            with self.subTest(name):
                run, records = run_probe(dict(self.env, **settings))
                self.assertEqual(run.returncode, 0, run.stderr)
                check_recording(self, records)
                self.assertEqual(records[0]["app_name"], "zel-storage-probe")
                found = answers(records)
                for point, value in expected.items():
                    self.assertEqual(found[point]["value"], value, (point, found[point]))
                # What the simulator answers whatever its delivery.
                self.assertEqual(found["second_setup"]["value"], "succeeds")
                self.assertEqual(found["setup_unknown_id"]["value"], "fails")
                self.assertEqual(found["setup_unknown_id"]["domain"], "ZelSimError")
                self.assertEqual(found["completion_after_cancelled_release"]["value"],
                                 "completes")

    def test_record_with_probe_holds_answers_and_storages(self):
        env = dict(self.env, ZEL_STORAGE_SIM_EVENT_ON_SUBSCRIBE="1")
        run = subprocess.run([TOOL, "record", "--probe", "removable", "--tries", "2",
                              "--rounds", "2", "--duration", "0.2"],
                             env=env, capture_output=True, text=True, timeout=120)
        self.assertEqual(run.returncode, 0, run.stderr)
        records = lines_of(run.stdout)
        check_recording(self, records)
        self.assertTrue(answers(records)["event_on_subscribe"]["value"])
        self.assertEqual([r["id"] for r in records if r["type"] == "storage"],
                         ["internal", "removable"])

    def test_refusals_and_dry_run_set_nothing_up(self):
        config = os.path.join(self.work, "storages.conf")
        with open(config, "w", encoding="utf-8") as f:
            f.write("[storage internal]\nkind=0\nflag_a=1\n"
                    "[storage busy]\nkind=1\nflag_a=1\nflag_b=1\n"
                    "[storage removable]\nkind=1\nflag_a=1\nflag_c=1\n")
        env = dict(self.env, ZEL_STORAGE_SIM_CONFIG=config)
        cases = [
            (["--storage", "internal"], 1, "of kind 0"),
            (["--storage", "busy"], 1, "is in use"),
            (["--storage", "usb"], 1, "does not list storage usb"),
            (["--storage", "removable", "--dry-run"], 0, ""),
            (["--storage", "removable", "--app", "a/b"], 2, "--app"),
        ]
        for args, status, message in cases:
            with self.subTest(" ".join(args)):
                run = subprocess.run([TOOL, "probe", *args], env=env, capture_output=True,
                                     text=True, timeout=PATIENCE, stdin=subprocess.DEVNULL)
                self.assertEqual(run.returncode, status, run.stderr)
                self.assertIn(message, run.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.work, "root")))

    def test_interrupted_probe_releases_what_it_set_up(self):
        service = Service(self.work, "interrupted")
        try:
            self.assertEqual(service.sim("delay", "setup", "2000").returncode, 0)
            probe = subprocess.Popen([TOOL, "probe", "--storage", "removable", "--tries", "1",
                                      "--yes"], env=service.env, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
            out = Lines(probe.stdout)
            # The last answer before the first setup.
            out.wait_for(lambda lines: any("events_after_unsubscribe" in l for l in lines),
                         "answer before the setups")
            probe.send_signal(signal.SIGINT)
            err = probe.stderr.read()
            self.assertEqual(probe.wait(PATIENCE), 1, err)
            probe.stderr.close()
            self.assertNotIn("could not be released", err)
            records = lines_of(out.text())
            self.assertEqual(records[-1]["reason"], "interrupted")
            # A setup asked for after the probe's completes after it: then
            # the probe's, had it been left behind, would show.
            later = subprocess.run([TOOL, "setup", "removable"], env=service.env,
                                   capture_output=True, text=True, timeout=PATIENCE)
            self.assertEqual(later.returncode, 0, later.stderr)
            shown = lines_of(service.sim("show", "--json").stdout)
            self.assertEqual([r for r in shown if r["record"] == "setup"], [])
        finally:
            service.stop()

    def test_fixed_delay_of_the_service(self):
        service = Service(self.work, "slow")
        try:
            self.assertEqual(service.sim("delay", "setup", "300").returncode, 0)
            run, records = run_probe(service.env)
            self.assertEqual(run.returncode, 0, run.stderr)
            found = answers(records)
            self.assertGreaterEqual(found["setup_latency"]["min_ms"], 300)
            self.assertLess(found["release_latency"]["median_ms"], 300)
            # Everything it set up was released.
            shown = lines_of(service.sim("show", "--json").stdout)
            self.assertEqual([r for r in shown if r["record"] == "setup"], [])
        finally:
            service.stop()


class ServeLikeTest(unittest.TestCase):
    def test_service_follows_recording_and_answers(self):
        work = tempfile.mkdtemp(prefix="zel-like-")
        recording = os.path.join(work, "device.jsonl")
        with open(recording, "w", encoding="utf-8") as f:
            f.write(HEADER + "\n" + STORAGE.replace('"removable"', '"sd"') + "\n")
        answers_path = os.path.join(work, "answers.jsonl")
        with open(answers_path, "w", encoding="utf-8") as f:
            f.write(HEADER.replace('"record"', '"probe"') + "\n")
            for point, value, extra in [
                    ("event_on_subscribe", True, {}),
                    ("setup_latency", 300, {"median_ms": 300}),
                    ("events_after_unsubscribe", False, {}),
                    ("event_thread", "in-call", {}),
                    ("second_setup", "fails", {})]:
                line = {"type": "answer", "point": point, "answer": "", "sure": "", "value": value}
                line.update(extra)
                f.write(json.dumps(line) + "\n")
        service = Service(work, "like", "--like", recording, answers_path)
        try:
            printed = "".join(service.out.lines)
            self.assertIn("export ZEL_STORAGE_SIM_DELIVERY=sync", printed)
            self.assertIn("export ZEL_STORAGE_SIM_LATE_DELIVERY=0", printed)
            self.assertIn("second_setup: \"fails\"", printed)
            self.assertEqual(list(service.storages()), ["sd"])
            run = subprocess.run([TOOL, "probe", "--storage", "sd", "--tries", "2", "--rounds",
                                  "2", "--yes"], env=service.env, capture_output=True,
                                 text=True, timeout=120)
            self.assertEqual(run.returncode, 0, run.stderr)
            found = answers(lines_of(run.stdout))
            self.assertTrue(found["event_on_subscribe"]["value"])
            self.assertGreaterEqual(found["setup_latency"]["min_ms"], 300)
        finally:
            service.stop()


SCENARIO = """\
at 0s eject removable
at 300ms insert removable
at 400ms add --kind 1 lat%E9 flag_a=1 flag_c=1
at 1200ms set lat%E9 flag_b=1
at 1500ms set removable flag_b=1
at 1800ms remove lat%E9
"""

# How far apart the two recordings' times may lie, from their first
# timed line: each sees an appearance up to a listing interval (0.2 s)
# late, and this machine's scheduling is noisy.
TOLERANCE = 1.0


def timed(records):
    return [r for r in records if r["type"] in ("event", "appear", "vanish")]


def facts(records):
    return [(r["type"], r["id"], json.dumps(r.get("flags"), sort_keys=True)) for r in records]


class RoundTripTest(unittest.TestCase):
    def record_while_playing(self, work, name, played_file):
        """A recording of a fresh service while @played_file plays into it."""
        service = Service(work, name)
        try:
            recorder = Recorder(service, 2)
            played = service.sim("play", played_file)
            self.assertEqual(played.returncode, 0, played.stderr)
            recorder.wait_for_line(lambda r: r["type"] == "vanish", "vanish line")
            records = recorder.stop()
        finally:
            service.stop()
        check_recording(self, records)
        return records

    def test_recording_played_into_a_fresh_service_records_the_same(self):
        work = tempfile.mkdtemp(prefix="zel-roundtrip-")
        scenario = os.path.join(work, "scenario")
        with open(scenario, "w", encoding="utf-8") as f:
            f.write(SCENARIO)

        first = self.record_while_playing(work, "first", scenario)
        path = os.path.join(work, "first.jsonl")
        with open(path, "w", encoding="utf-8") as f:
            f.write("".join(json.dumps(r) + "\n" for r in first))
        second = self.record_while_playing(work, "second", path)

        inventory = [r for r in first if r["type"] == "storage"]
        self.assertEqual(facts(inventory), facts([r for r in second if r["type"] == "storage"]))
        self.assertEqual(facts(timed(first)), facts(timed(second)))
        self.assertIn(("appear", "lat%E9"), [(r["type"], r["id"]) for r in timed(first)])
        t0, u0 = timed(first)[0]["t"], timed(second)[0]["t"]
        for a, b in zip(timed(first), timed(second)):
            self.assertLess(abs((a["t"] - t0) - (b["t"] - u0)), TOLERANCE, (a, b))
        self.assertEqual(first[-1]["reason"], "interrupted")
        self.assertEqual(first[-1]["dropped"], 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
