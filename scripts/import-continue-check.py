#!/usr/bin/env python3
"""How soon an upload that sends "Expect: 100-continue" may send its body.

Starts each engine named on the command line once, then uploads a clip of about 2 MiB to
POST /api/media/import the way curl does: the header with "Expect: 100-continue", then a wait
of up to 1 s for "100 Continue" before the body goes anyway. The engines take turns (A B A B
...). Prints, per engine, how long the interim answer took (or that none came) and how long
the whole import took.

Run it with a display, e.g. scripts/with-display.sh scripts/import-continue-check.py ENGINE...
"""

import argparse
import os
import select
import socket
import statistics
import subprocess
import sys
import tempfile
import time

CURL_EXPECT_WAIT = 1.0  # curl's own wait for the interim answer
BOUNDARY = "zinthContinueCheck"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_line(path, text, limit):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        with open(path, errors="replace") as f:
            if text in f.read():
                return True
        time.sleep(0.05)
    return False


def make_clip(path):
    # Noise keeps the encoder from shrinking it: 2 s at 8 Mbit/s, about 2 MiB.
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi",
                    "-i", "testsrc2=s=320x240:r=25:d=2,noise=alls=40:allf=t", "-c:v", "libx264", "-b:v", "8M",
                    "-maxrate", "8M", "-bufsize", "4M", "-pix_fmt", "yuv420p", path], check=True)


def upload(port, clip):
    head = (f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"check.mp4\"\r\n"
            "Content-Type: video/mp4\r\n\r\n").encode()
    body = head + clip + f"\r\n--{BOUNDARY}--\r\n".encode()
    header = (f"POST /api/media/import HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
              f"Content-Type: multipart/form-data; boundary={BOUNDARY}\r\nContent-Length: {len(body)}\r\n"
              "Expect: 100-continue\r\n\r\n").encode()
    with socket.create_connection(("127.0.0.1", port)) as s:
        start = time.monotonic()
        s.sendall(header)
        continued = None
        received = b""
        while b"\r\n\r\n" not in received:
            left = CURL_EXPECT_WAIT - (time.monotonic() - start)
            if left <= 0 or not select.select([s], [], [], left)[0]:
                break
            chunk = s.recv(1)
            if not chunk:
                break
            received += chunk
        if received.startswith(b"HTTP/1.1 100"):
            continued = time.monotonic() - start
            received = b""
        s.sendall(body)
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            received += chunk
        total = time.monotonic() - start
    status = received.split(b"\r\n", 1)[0].decode(errors="replace")
    return continued, total, status


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("engines", nargs="+", help="engine programs, in turn")
    parser.add_argument("--uploads", type=int, default=5, help="uploads per engine")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="zinth-continue-") as root:
        clip_path = os.path.join(root, "clip.mp4")
        make_clip(clip_path)
        with open(clip_path, "rb") as f:
            clip = f.read()
        print(f"clip: {len(clip) / (1 << 20):.2f} MiB")
        running = []
        try:
            for n, engine in enumerate(args.engines):
                data = os.path.join(root, f"data-{n}")
                os.makedirs(data)
                port = free_port()
                log_path = os.path.join(data, "engine.log")
                env = dict(os.environ, ZINTH_DATA_DIR=data, ZINTH_PORT=str(port), ZINTH_OSC_BIND="127.0.0.1:0",
                           ZINTH_UI_DIR=os.path.join(root, "no-ui"))
                with open(log_path, "w") as log:
                    process = subprocess.Popen([engine], env=env, stdout=log, stderr=subprocess.STDOUT,
                                               stdin=subprocess.DEVNULL)
                running.append((engine, port, process))
                if not wait_for_line(log_path, "control server listening", 120):
                    raise RuntimeError(f"{engine} did not listen; see {log_path}")
            results = {engine: [] for engine, _, _ in running}
            for _ in range(args.uploads):
                for engine, port, _ in running:
                    results[engine].append(upload(port, clip))
        finally:
            for _, _, process in running:
                process.terminate()
                process.wait()

    load = os.getloadavg()
    print(f"load average: {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}")
    for engine, rows in results.items():
        continued = [c for c, _, _ in rows if c is not None]
        statuses = sorted({s for _, _, s in rows})
        answer = (f"median {statistics.median(continued) * 1000:.1f} ms, worst {max(continued) * 1000:.1f} ms"
                  if continued else "none")
        print(f"{engine}: 100 Continue in {len(continued)} of {len(rows)} ({answer}); whole import median "
              f"{statistics.median(t for _, t, _ in rows) * 1000:.0f} ms; answers {statuses}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
