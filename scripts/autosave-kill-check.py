#!/usr/bin/env python3
"""How much of a steady stream of changes a kill -9 loses from the project file.

Drives each engine named on the command line with OSC /zinth/bpm messages at a fixed rate,
kills it with SIGKILL at a random moment of the stream, and reads the project file: it must be
whole, and it must hold a state the stream applied. What was lost is the time from the first
change the file does not hold to the kill. The engines take turns (A B A B ...), each on a data
directory of its own that every round reuses, as a restarted show would.

Run it with a display, e.g. scripts/with-display.sh scripts/autosave-kill-check.py ENGINE...
"""

import argparse
import json
import os
import random
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

FIRST_BPM = 60.0
BPM_STEP = 0.1
DISTINCT = 2000  # bpm values 60.0 to 259.9, each naming one change of the stream


def osc_message(address, value):
    def padded(text):
        raw = text.encode() + b"\0"
        return raw + b"\0" * (-len(raw) % 4)
    return padded(address) + padded(",f") + struct.pack(">f", value)


def free_port(kind):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_line(path, text, limit):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            with open(path, errors="replace") as f:
                if text in f.read():
                    return True
        except FileNotFoundError:
            pass
        time.sleep(0.05)
    return False


def read_project(path):
    with open(path, "rb") as f:
        return json.loads(f.read())  # a half-written file fails here


def one_round(engine, data_dir, rate, rng):
    path = os.path.join(data_dir, "Autosave.zinth.json")
    # The stream's values start past the restored one, so that none of them is already in the file.
    first = 0
    if os.path.exists(path):
        first = round((read_project(path)["controls"]["bpm"] - FIRST_BPM) / BPM_STEP) + 1
    osc_port = free_port(socket.SOCK_DGRAM)
    env = dict(os.environ, ZINTH_DATA_DIR=data_dir, ZINTH_PORT=str(free_port(socket.SOCK_STREAM)),
               ZINTH_OSC_BIND=f"127.0.0.1:{osc_port}", ZINTH_UI_DIR=os.path.join(data_dir, "no-ui"))
    log_path = os.path.join(data_dir, "engine.log")
    with open(log_path, "w") as log:
        process = subprocess.Popen([engine], env=env, stdout=log, stderr=subprocess.STDOUT,
                                   stdin=subprocess.DEVNULL, cwd=data_dir)
    try:
        if not wait_for_line(log_path, "OSC input listening", 120):
            raise RuntimeError(f"{engine} did not start its OSC input; see {log_path}")
        # The start-up save has gone by once the first one is logged.
        wait_for_line(log_path, "project autosaved", 30)
        sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        kill_after = rng.uniform(1.0, 6.0)
        sent_at = []
        start = time.monotonic()
        while True:
            now = time.monotonic()
            if now - start >= kill_after:
                break
            index = (first + len(sent_at)) % DISTINCT
            sender.sendto(osc_message("/zinth/bpm", FIRST_BPM + BPM_STEP * index), ("127.0.0.1", osc_port))
            sent_at.append(now)
            next_at = start + len(sent_at) / rate
            time.sleep(max(0.0, next_at - time.monotonic()))
        killed_at = time.monotonic()
        process.send_signal(signal.SIGKILL)
        process.wait()
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()

    controls = read_project(path)["controls"]
    # UDP may drop a message under load, so the bpm, not the revision, names the change held.
    held = (round((controls["bpm"] - FIRST_BPM) / BPM_STEP) - first) % DISTINCT
    if held >= len(sent_at):
        # Nothing of this stream reached the file: all of it is lost.
        return killed_at - sent_at[0], len(sent_at)
    if held + 1 >= len(sent_at):
        return 0.0, 0
    return killed_at - sent_at[held + 1], len(sent_at) - held - 1


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("engines", nargs="+", help="engine programs, in turn")
    parser.add_argument("--rounds", type=int, default=30, help="kills per engine")
    parser.add_argument("--rate", type=float, default=100.0, help="changes per second")
    parser.add_argument("--bound", type=float, default=1.5, help="seconds a kill may lose")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()

    rng = random.Random(args.seed)
    losses = {engine: [] for engine in args.engines}
    with tempfile.TemporaryDirectory(prefix="zinth-kill-") as root:
        dirs = {}
        for n, engine in enumerate(args.engines):
            dirs[engine] = os.path.join(root, f"data-{n}")
            os.makedirs(dirs[engine])
        for r in range(args.rounds):
            for engine in args.engines:
                lost, changes = one_round(engine, dirs[engine], args.rate, rng)
                losses[engine].append(lost)
                print(f"round {r + 1:2d} {engine}: lost {lost:6.3f} s ({changes} changes)", flush=True)

    print(f"load average: {os.getloadavg()[0]:.1f} {os.getloadavg()[1]:.1f} {os.getloadavg()[2]:.1f}")
    failed = False
    for engine, values in losses.items():
        within = sum(1 for v in values if v <= args.bound)
        print(f"{engine}: within {args.bound} s: {within} of {len(values)}; lost median "
              f"{statistics.median(values):.3f} s, worst {max(values):.3f} s; every file whole")
        failed |= within != len(values)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
