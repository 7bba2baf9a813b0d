#!/usr/bin/env python3
"""A counter plugin in Python, built on the Python kit alone.

    examples/python/counter_plugin.py /path/to/pagebridge [--port N] [--ipc DIR]

starts the helper, prints "open http://127.0.0.1:PORT/ (helper pid N)", and
serves web/ beside this file: a count, a picture of it and buttons. The page's
actions "add" (with "by", an integer) and "reset" change the count; each change
draws a new picture and publishes a new state. Ctrl-C (or SIGTERM) stops the
plugin, which ends the helper on its way out.
"""

import argparse
import os
import signal
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
# In the source tree; an installed kit lives in share/pagebridge/python.
sys.path.insert(0, os.path.join(HERE, "..", "..", "kit", "python"))

from pagebridge_plugin import Bridge, BridgeError  # noqa: E402

LIMIT = 1_000_000


def draw(count: int) -> str:
    width = min(abs(count), 100) * 3
    colour = "#2f7d32" if count >= 0 else "#b3261e"
    return ('<svg xmlns="http://www.w3.org/2000/svg" width="320" height="80" viewBox="0 0 320 80">'
            '<rect x="10" y="45" width="{}" height="20" fill="{}"/>'
            '<text x="10" y="32" font-family="sans-serif" font-size="28">{}</text></svg>').format(width, colour, count)


class Counter:
    def __init__(self, bridge: Bridge) -> None:
        self.bridge = bridge
        self.count = 0
        self.version = 0

    def publish(self, note: str = "") -> None:
        self.version += 1
        render = self.bridge.write_render(draw(self.count), ".svg")  # the picture first ...
        self.bridge.publish_state({"version": self.version, "phase": "ready", "count": self.count,
                                   "render": render, "note": note})  # ... then the state naming it

    def apply(self, action: str, params: dict) -> str:
        """Applies one action; a note for the page when it was refused."""
        if action == "reset":
            self.count = 0
            return ""
        if action == "add":
            try:
                by = int(params.get("by", "1"))
            except ValueError:
                return "add: 'by' is not an integer"
            self.count = max(-LIMIT, min(LIMIT, self.count + by))
            return ""
        return "unknown action " + action


def main() -> int:
    parser = argparse.ArgumentParser(description="A counter plugin on pagebridge.")
    parser.add_argument("helper", help="the pagebridge binary")
    parser.add_argument("--port", type=int, default=0, help="port to serve on (0: any free one)")
    parser.add_argument("--ipc", default=None, help="shared folder (default: a new private one)")
    args = parser.parse_args()

    # SIGTERM ends the plugin as Ctrl-C does: through the with block, which ends the helper.
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    try:
        with Bridge.start(args.helper, args.ipc, os.path.join(HERE, "web"), version="counter-plugin 1.0",
                          port=args.port) as bridge:
            counter = Counter(bridge)
            counter.publish()
            print("open {} (helper pid {})".format(bridge.url, bridge.helper_pid), flush=True)
            while True:
                gone = bridge.check_helper()
                if gone is not None:
                    print("counter-plugin: {}".format(gone), file=sys.stderr)
                    return 1
                requests = bridge.wait_for_requests(0.5)
                if requests:
                    notes = [counter.apply(r.action, r.params) for r in requests]
                    counter.publish("; ".join(n for n in notes if n))
    except BridgeError as e:
        print("counter-plugin: {}".format(e), file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        pass
    print("counter-plugin: stopped", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
