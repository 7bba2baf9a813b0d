"""The sample Python plugin (examples/python), written on the kit alone, run as
a user would: its page is served, the page's actions reach it and change the
state and the picture, and Ctrl-C ends plugin and helper together."""

import json
import os
import re
import signal
import subprocess
import sys
import unittest

from .support import REPO_DIR, ScratchCase, get, helper_binary, post_action

PLUGIN = os.path.join(REPO_DIR, "examples", "python", "counter_plugin.py")


class ExamplePluginTest(ScratchCase):
    def start_plugin(self):
        # A session of its own, as a terminal would give it: Ctrl-C goes to its process group.
        # The helper shares the plugin's standard error: a file, which nobody waits on to close.
        self.plugin_log = os.path.join(self.scratch, "plugin.log")
        with open(self.plugin_log, "wb") as log:
            plugin = subprocess.Popen([sys.executable, PLUGIN, helper_binary(), "--ipc", self.ipc],
                                      stdout=subprocess.PIPE, stderr=log, start_new_session=True)
        self.addCleanup(self.end, plugin)
        line = plugin.stdout.readline().decode()
        match = re.fullmatch(r"open (http://127\.0\.0\.1:\d+/) \(helper pid (\d+)\)\n", line)
        if match is None:
            self.fail("first line {!r}; log {!r}".format(line, self.plugin_output()))
        return plugin, match.group(1), int(match.group(2))

    def plugin_output(self):
        with open(self.plugin_log, "rb") as f:
            return f.read()

    def end(self, plugin):
        if plugin.poll() is None:
            plugin.terminate()
            try:
                plugin.wait(30)
            except subprocess.TimeoutExpired:
                plugin.kill()
        plugin.wait()
        plugin.stdout.close()

    def state(self, url):
        return json.loads(get(url + "state"))

    def test_page_actions_reach_the_plugin(self):
        plugin, url, helper_pid = self.start_plugin()
        self.assertIn(b"<title>Counter</title>", get(url))
        first = self.state(url)
        self.assertEqual((first["phase"], first["count"]), ("ready", 0))
        self.assertIn(b">0</text>", get(url + "renders/" + first["render"]))

        for query in ("type=add&by=5", "type=add&by=2", "type=add&by=-1"):
            self.assertEqual(post_action(url, query), 202)
        self.wait_until(lambda: self.state(url)["count"] == 6, what="count 6 on the page")
        state = self.state(url)
        self.assertGreater(state["version"], first["version"])
        self.assertNotEqual(state["render"], first["render"])
        self.assertIn(b">6</text>", get(url + "renders/" + state["render"]))
        # The old picture is still served unchanged.
        self.assertIn(b">0</text>", get(url + "renders/" + first["render"]))

        # A refused action changes nothing but the note the page shows.
        self.assertEqual(post_action(url, "type=add&by=x"), 202)
        self.wait_until(lambda: self.state(url)["version"] > state["version"], what="a newer state")
        refused = self.state(url)
        self.assertEqual((refused["count"], refused["note"]), (6, "add: 'by' is not an integer"))

        self.assertEqual(post_action(url, "type=reset"), 202)
        self.wait_until(lambda: self.state(url)["count"] == 0, what="count reset")

        # Ctrl-C in the plugin's terminal: the plugin ends the helper and exits.
        os.killpg(plugin.pid, signal.SIGINT)
        self.assertEqual(plugin.wait(30), 0)
        self.assertIn(b"counter-plugin: stopped", self.plugin_output())
        self.wait_until(lambda: not os.path.exists("/proc/{}".format(helper_pid)), what="helper gone")

    def test_sigterm_also_ends_the_helper(self):
        plugin, url, helper_pid = self.start_plugin()
        plugin.terminate()
        self.assertEqual(plugin.wait(30), 0)
        self.wait_until(lambda: not os.path.exists("/proc/{}".format(helper_pid)), what="helper gone")

    def test_missing_helper_is_reported(self):
        run = subprocess.run([sys.executable, PLUGIN, os.path.join(self.scratch, "nope")],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(run.returncode, 1)
        self.assertRegex(run.stderr.decode(), r"^counter-plugin: exec .*/nope: No such file or directory\n$")


if __name__ == "__main__":
    unittest.main()
