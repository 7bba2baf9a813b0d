"""The page's actions on the plugin's side: request files taken in sequence
order and removed, corrupt or unreadable ones reported without stalling the
queue, and the wait for the next action, with inotify and with the timed check."""

import os
import threading
import time
import unittest

from .support import ScratchCase, post_action
from pagebridge_plugin import parse_request, parse_request_name

# Both ways of waiting: inotify where the system has it, and the timed check.
WAIT_MODES = [("inotify", None), ("timed check", False)]


def plant(folder, name, data):
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


class RequestNameTest(unittest.TestCase):
    def test_names(self):
        cases = [
            ("req-1797472020094842326-000001.json", (1, 1797472020094842326, "1797472020094842326-000001")),
            ("req-5-1000000.json", (1000000, 5, "5-1000000")),
            ("req--5-000007.json", (7, -5, "-5-000007")),
            ("req-9223372036854775807-18446744073709551615.json",
             (18446744073709551615, 9223372036854775807, "9223372036854775807-18446744073709551615")),
            ("req-9223372036854775808-000001.json", None),
            ("req-1-18446744073709551616.json", None),
            ("req-1-00001.json", None),
            ("req-1-000001.json.tmp", None),
            ("req-1-000001.JSON", None),
            ("req-1-000001.json ", None),
            ("req--000001.json", None),
            ("req-1-2-000001.json", None),
            ("req-+1-000001.json", None),
            ("req-\u0661-000001.json", None),
            ("Req-1-000001.json", None),
            ("state.json", None),
        ]
        for name, expected in cases:
            with self.subTest(name=name):
                self.assertEqual(parse_request_name(name), expected)

    def test_request_members(self):
        r = parse_request("req-5-000009.json", b'{"action":"set-gain","id":"5-000009","value":"-3.5","x":""}')
        self.assertEqual(r, {"action": "set-gain", "id": "5-000009", "value": "-3.5", "x": ""})
        self.assertEqual((r.seq, r.action, r.id, r.file_name), (9, "set-gain", "5-000009", "req-5-000009.json"))
        self.assertEqual(r.params, {"value": "-3.5", "x": ""})


# Request files that are not requests, each with the reason reported.
CORRUPT = [
    ("empty", b"", "Expecting value"),
    ("half written", b'{"action":"go","id":"1-000001"', "Expecting"),
    ("not JSON", b"hello", "Expecting value"),
    ("an array", b'["action","go"]', "not a JSON object"),
    ("text after the object", b'{"action":"go","id":"1-000001"}x', "Extra data"),
    ("a number member", b'{"action":"go","id":"1-000001","n":5}', "member n is not a text"),
    ("a null member", b'{"action":"go","id":"1-000001","n":null}', "neither a text nor an integer"),
    ("a nested object", b'{"action":"go","id":"1-000001","n":{}}', "neither a text nor an integer"),
    ("deep nesting", b"[" * 100000 + b"]" * 100000, "nested too deeply|not a JSON object"),
    ("NaN", b'{"action":"go","id":"1-000001","n":NaN}', "NaN is not JSON"),
    ("another id", b'{"action":"go","id":"2-000002"}', "does not match the file name"),
    ("no id", b'{"action":"go"}', "does not match the file name"),
    ("no action", b'{"id":"1-000001"}', "no action"),
    ("empty action", b'{"action":"","id":"1-000001"}', "no action"),
    ("duplicate member", b'{"action":"go","action":"stop","id":"1-000001"}', "duplicate member action"),
    ("invalid UTF-8", b'{"action":"g\xffo","id":"1-000001"}', "invalid UTF-8 at offset 12"),
    ("byte-order mark", b'\xef\xbb\xbf{"action":"go","id":"1-000001"}', "byte-order mark"),
    ("lone surrogate", b'{"action":"go\\ud800","id":"1-000001"}', "lone surrogate"),
    ("control byte", b'{"action":"g\no","id":"1-000001"}', "Invalid control character"),
]


class TakeRequestsTest(ScratchCase):
    def test_actions_posted_by_the_page_arrive_in_order(self):
        for mode, use_inotify in WAIT_MODES:
            with self.subTest(mode):
                bridge = self.start_bridge(use_inotify=use_inotify, ipc_dir=os.path.join(self.scratch, mode))
                self.assertEqual(bridge.waits_with_inotify, use_inotify is None)
                for i in range(25):
                    self.assertEqual(post_action(bridge.url, "type=set-gain&value={}&note=a%26b%3Cc".format(i)), 202)
                taken = bridge.take_requests()
                self.assertEqual([r.seq for r in taken], list(range(1, 26)))
                self.assertEqual([r["value"] for r in taken], [str(i) for i in range(25)])
                self.assertEqual({r.action for r in taken}, {"set-gain"})
                self.assertEqual(taken[0].params, {"value": "0", "note": "a&b<c"})
                self.assertEqual(bridge.take_requests(), [], "files are removed once taken")
                self.assertEqual([n for n in os.listdir(bridge.ipc_dir) if n.startswith("req-")], [])

                # Posted while the plugin waits: wait_for_requests hands them over in order too.
                for i in range(25, 40):
                    post_action(bridge.url, "type=step&value={}".format(i))
                got = []
                while len(got) < 15:
                    more = bridge.wait_for_requests(10)
                    self.assertTrue(more, "wait_for_requests timed out with actions pending")
                    got.extend(more)
                self.assertEqual([r.seq for r in got], list(range(26, 41)))
                self.assertEqual([r["value"] for r in got], [str(i) for i in range(25, 40)])

    def test_order_is_numeric_by_sequence_then_time(self):
        bridge = self.start_bridge()
        names = ["req-30-1000000.json", "req-10-999999.json", "req-20-000002.json",
                 "req-5-000002.json", "req-9-10000000.json"]
        for name in names:
            plant(self.ipc, name, b'{"action":"a","id":"%s"}' % name[4:-5].encode())
        self.assertEqual([r.file_name for r in bridge.take_requests()],
                         ["req-5-000002.json", "req-20-000002.json", "req-10-999999.json",
                          "req-30-1000000.json", "req-9-10000000.json"])

    def test_corrupt_files_are_reported_once_and_removed(self):
        bridge = self.start_bridge()
        for seq, (name, data, _) in enumerate(CORRUPT, start=1):
            plant(self.ipc, "req-1-{:06d}.json".format(seq), data.replace(b"1-000001", b"1-%06d" % seq))
        good_seq = len(CORRUPT) + 1
        plant(self.ipc, "req-1-{:06d}.json".format(good_seq), b'{"action":"good","id":"1-%06d"}' % good_seq)

        problems = []
        taken = bridge.take_requests(on_problem=lambda name, why: problems.append((name, why)))
        self.assertEqual([(r.action, r.seq) for r in taken], [("good", good_seq)])
        self.assertEqual(len(problems), len(CORRUPT))
        for seq, (name, _, reason) in enumerate(CORRUPT, start=1):
            with self.subTest(name):
                file_name, why = problems[seq - 1]
                self.assertEqual(file_name, "req-1-{:06d}.json".format(seq))
                self.assertRegex(why, "^not a request: .*({})".format(reason))
                self.assertFalse(os.path.exists(os.path.join(self.ipc, file_name)))
        self.assertEqual(bridge.take_requests(on_problem=lambda *p: problems.append(p)), [])
        self.assertEqual(len(problems), len(CORRUPT), "nothing is reported twice")

    def test_unreadable_files_are_reported_once_and_left_alone(self):
        bridge = self.start_bridge()
        os.mkdir(os.path.join(self.ipc, "req-1-000001.json"))
        os.mkfifo(os.path.join(self.ipc, "req-1-000002.json"))
        plant(self.ipc, "req-1-000003.json", b'{"action":"big","id":"1-000003","pad":"' + b"x" * (4 << 20) + b'"}')
        plant(self.ipc, "req-1-000004.json", b'{"action":"good","id":"1-000004"}')
        problems = []
        report = lambda name, why: problems.append((name, why))  # noqa: E731
        self.assertEqual([r.action for r in bridge.take_requests(report)], ["good"])
        self.assertEqual([name for name, _ in problems],
                         ["req-1-000001.json", "req-1-000002.json", "req-1-000003.json"])
        self.assertRegex(problems[0][1], "^read .*req-1-000001.json: Is a directory$")
        self.assertRegex(problems[1][1], "^read .*req-1-000002.json: not a regular file$")
        self.assertRegex(problems[2][1], "^read .*req-1-000003.json: larger than 4194304 bytes$")

        # The queue goes on past them, and they are not reported again.
        self.assertEqual(post_action(bridge.url, "type=after"), 202)
        self.assertEqual([r.action for r in bridge.wait_for_requests(10, report)], ["after"])
        self.assertEqual(len(problems), 3)
        for name, _ in problems:
            self.assertTrue(os.path.lexists(os.path.join(self.ipc, name)), name)

        # One that is replaced after removal counts as new.
        os.rmdir(os.path.join(self.ipc, "req-1-000001.json"))
        bridge.take_requests(report)
        plant(self.ipc, "req-1-000001.json", b'{"action":"back","id":"1-000001"}')
        self.assertEqual([r.action for r in bridge.take_requests(report)], ["back"])

    def test_problems_go_to_the_log_without_a_handler(self):
        bridge = self.start_bridge()
        plant(self.ipc, "req-1-000001.json", b"garbage")
        with self.assertLogs("pagebridge_plugin", "WARNING") as logs:
            self.assertEqual(bridge.take_requests(), [])
        self.assertEqual(len(logs.output), 1)
        self.assertRegex(logs.output[0], "request file req-1-000001.json: not a request: Expecting value")

    def test_other_names_are_not_touched(self):
        bridge = self.start_bridge()
        others = ["req-1-000001.json.tmp", "req-1-00001.json", "notes.json", "req-x-000001.json"]
        for name in others:
            plant(self.ipc, name, b'{"action":"a","id":"1-000001"}')
        problems = []
        self.assertEqual(bridge.take_requests(lambda *p: problems.append(p)), [])
        self.assertEqual(problems, [])
        for name in others:
            self.assertTrue(os.path.exists(os.path.join(self.ipc, name)), name)


class WaitForRequestsTest(ScratchCase):
    def test_returns_when_an_action_arrives(self):
        for mode, use_inotify in WAIT_MODES:
            with self.subTest(mode):
                bridge = self.start_bridge(use_inotify=use_inotify, ipc_dir=os.path.join(self.scratch, mode))
                sender = threading.Timer(0.3, post_action, (bridge.url, "type=late&value=1"))
                sender.start()
                self.addCleanup(sender.cancel)
                started = time.monotonic()
                taken = bridge.wait_for_requests(60)
                waited = time.monotonic() - started
                sender.join()
                self.assertEqual([(r.action, r["value"]) for r in taken], [("late", "1")])
                # Far below the time-out: it woke for the action, not at the end.
                self.assertLess(waited, 30)

    def test_times_out_with_nothing_pending(self):
        for mode, use_inotify in WAIT_MODES:
            with self.subTest(mode):
                bridge = self.start_bridge(use_inotify=use_inotify, ipc_dir=os.path.join(self.scratch, mode))
                for timeout in (0, 0.3):
                    started = time.monotonic()
                    self.assertEqual(bridge.wait_for_requests(timeout), [])
                    self.assertGreaterEqual(time.monotonic() - started, timeout)
                # The helper's own files and the heartbeat do not end the wait early.
                started = time.monotonic()
                self.assertEqual(bridge.wait_for_requests(1.5), [])
                self.assertGreaterEqual(time.monotonic() - started, 1.5)

    def test_pending_actions_are_returned_at_once(self):
        bridge = self.start_bridge()
        post_action(bridge.url, "type=first")
        self.assertEqual([r.action for r in bridge.wait_for_requests(0)], ["first"])

    def test_a_folder_moved_away_ends_the_inotify_wait(self):
        bridge = self.start_bridge(ipc_dir=os.path.join(self.scratch, "moving"))
        self.assertTrue(bridge.waits_with_inotify)
        outcome = []

        def wait():
            try:
                outcome.append(bridge.wait_for_requests(60))
            except OSError as e:
                outcome.append(e)

        waiter = threading.Thread(target=wait)
        waiter.start()
        time.sleep(0.3)
        os.rename(bridge.ipc_dir, os.path.join(self.scratch, "moved"))
        waiter.join(30)
        self.assertFalse(waiter.is_alive(), "still waiting on a folder that has gone")
        self.assertIsInstance(outcome[0], FileNotFoundError)

        # The dead watch is given up for the timed check, which sees new files once the folder is back.
        os.rename(os.path.join(self.scratch, "moved"), bridge.ipc_dir)
        self.assertFalse(bridge.waits_with_inotify)
        plant(bridge.ipc_dir, "req-1-000001.json", b'{"action":"a","id":"1-000001"}')
        self.assertEqual([r.action for r in bridge.wait_for_requests(5)], ["a"])


if __name__ == "__main__":
    unittest.main()
