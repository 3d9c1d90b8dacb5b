#!/usr/bin/env python3
"""Do clips show in the output as a player shows them?

Starts the engine, imports clips of the shapes performers bring (phone rotation, non-square
pixels, several video streams, alpha, one frame, late timestamps, ...) through
POST /api/media/import, plays each alone on layer 0 and reads the output back from
/api/preview.jpg. Each preview is compared with ffmpeg's own first frame of the clip as a player
shows it (rotation applied, square pixels, the stream ffmpeg picks, alpha over black), fitted
into the output the way the engine fits a clip (covering it, centred). The figure is the
correlation of the two grey pictures (1 is the same picture; brightness and contrast do not
count, so the output's tone curve does not either). As a control, the preview is compared with the frame as stored too
(first stream, no rotation, stored pixel shape): a shape passes when the preview matches the
player's frame closely and at least as well as the stored one.

Run it with a display, e.g. scripts/with-display.sh scripts/preview-shapes-check.py ENGINE
"""

import argparse
import base64
import json
import math
import os
import select
import socket
import subprocess
import sys
import tempfile
import time

GRID = (160, 90)  # both pictures are compared at this size
PASS = 0.95       # lowest correlation with the player's frame that counts as the same picture
STEADY = 0.98     # two previews this alike show a picture that has settled
BLACK = 10        # mean grey level below which the output is black

# A still, asymmetric picture: colour bars with a white block in the top-left corner, so that a
# turn, a flip, a squeeze or a cut at the wrong stride all move something.
def pattern(w, h, rate=25, seconds=2):
    return (f"smptehdbars=s={w}x{h}:r={rate}:d={seconds},"
            f"drawbox=x=0:y=0:w=iw/5:h=ih/4:color=white:t=fill")


def alpha_pattern(w, h):
    # Left half transparent: over the black below it, it shows black.
    return pattern(w, h) + ",format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='if(lt(X,W/2),0,255)'"


H264 = ["-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p"]
HEVC = ["-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error"]


def rotated(degrees, encoder):
    # As a phone writes it: stored landscape, the turn in the stream's display matrix (a copy
    # with the rotate tag writes one; an encode does not).
    return lambda o: [["-f", "lavfi", "-i", pattern(1280, 720), *encoder, "-pix_fmt", "yuv420p", o + ".src.mp4"],
                      ["-i", o + ".src.mp4", "-c", "copy", "-metadata:s:v:0", f"rotate={degrees}", o]]


def encoded(*arguments):
    return lambda o: [[*arguments, o]]


# ffmpeg's own VP9 decoder drops the alpha plane; libvpx's keeps it, as a player that shows alpha
# does.
LIBVPX_VP9 = ["-c:v", "libvpx-vp9"]

# name, the ffmpeg runs (arguments after "ffmpeg -y") that make it, given the output path, and
# the decoder that reads it back as a player would
SHAPES = [
    ("rotated-90.mp4", rotated(90, H264[:4])),
    ("rotated-270.mov", rotated(270, [*HEVC, "-tag:v", "hvc1"])),
    ("rotated-180.mp4", rotated(180, H264[:4])),
    ("portrait.mp4", encoded("-f", "lavfi", "-i", pattern(720, 1280), *H264)),
    ("pal-16x9.mp4", encoded("-f", "lavfi", "-i", pattern(720, 576) + ",setsar=64/45", *H264)),
    ("pal-4x3.mp4", encoded("-f", "lavfi", "-i", pattern(720, 576) + ",setsar=16/15", *H264)),
    ("hdv.mp4", encoded("-f", "lavfi", "-i", pattern(1440, 1080) + ",setsar=4/3", *H264)),
    # The programme second, after a small stream: marked default, or neither marked (the largest).
    ("second-default.mkv", encoded("-f", "lavfi", "-i", "smptebars=s=320x240:r=25:d=2", "-f", "lavfi", "-i",
                                   pattern(1920, 1080), "-map", "0", "-map", "1", *H264,
                                   "-disposition:v:0", "0", "-disposition:v:1", "default")),
    ("second-largest.mkv", encoded("-f", "lavfi", "-i", "smptebars=s=320x240:r=25:d=2", "-f", "lavfi", "-i",
                                   pattern(1920, 1080), "-map", "0", "-map", "1", *H264,
                                   "-disposition:v:0", "0", "-disposition:v:1", "0")),
    ("one-frame.mp4", encoded("-f", "lavfi", "-i", pattern(1280, 720), *H264, "-frames:v", "1")),
    ("late-start.mkv", encoded("-f", "lavfi", "-i", pattern(1280, 720), *H264, "-output_ts_offset", "36000")),
    ("alpha-vp9.webm", encoded("-f", "lavfi", "-i", alpha_pattern(640, 360), "-c:v", "libvpx-vp9",
                               "-pix_fmt", "yuva420p", "-deadline", "realtime", "-auto-alt-ref", "0"),
     LIBVPX_VP9),
    ("alpha-prores4444.mov", encoded("-f", "lavfi", "-i", alpha_pattern(640, 360), "-c:v", "prores_ks",
                                     "-profile:v", "4444", "-pix_fmt", "yuva444p10le")),
    ("alpha-png.mov", encoded("-f", "lavfi", "-i", alpha_pattern(640, 360), "-c:v", "png", "-pix_fmt", "rgba")),
    ("prores422.mov", encoded("-f", "lavfi", "-i", pattern(1280, 720), "-c:v", "prores_ks", "-profile:v", "2",
                              "-pix_fmt", "yuv422p10le")),
    ("hevc-10bit.mp4", encoded("-f", "lavfi", "-i", pattern(1280, 720), *HEVC, "-pix_fmt", "yuv420p10le")),
    ("mjpeg.avi", encoded("-f", "lavfi", "-i", pattern(640, 480), "-c:v", "mjpeg", "-pix_fmt", "yuvj420p")),
    ("vfr.mkv", encoded("-f", "lavfi", "-i", pattern(640, 360, rate=30), "-vf", "select='not(mod(n,3))+eq(n,1)'",
                        *H264, "-fps_mode", "vfr")),
    ("moov-at-end.mp4", encoded("-f", "lavfi", "-i", pattern(1280, 720), *H264)),
    ("uhd-4k.mp4", encoded("-f", "lavfi", "-i", pattern(3840, 2160, seconds=1), *H264)),
    ("full-hd-60.mp4", encoded("-f", "lavfi", "-i", pattern(1920, 1080, rate=60), *H264)),
    ("fps-1.mp4", encoded("-f", "lavfi", "-i", pattern(640, 360, rate=1, seconds=3), *H264)),
    ("fps-120.mp4", encoded("-f", "lavfi", "-i", pattern(640, 360, rate=120, seconds=1), *H264)),
    ("tiny-4x4.mp4", encoded("-f", "lavfi", "-i", "color=c=orange:s=4x4:r=10:d=1", "-c:v", "libx264",
                             "-pix_fmt", "yuv444p")),
    ("tiny-1x1.mov", encoded("-f", "lavfi", "-i", "color=c=orange:s=2x2:r=10:d=1,format=rgb24,scale=1:1",
                             "-c:v", "png")),
]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_engine(program, root, tries=3):
    """The engine on a port picked free; another bind can take it first, so a start that does not
    reach "listening" is tried again on a fresh one."""
    for _ in range(tries):
        data = tempfile.mkdtemp(prefix="data-", dir=root)
        port = free_port()
        log_path = os.path.join(data, "engine.log")
        env = dict(os.environ, ZINTH_DATA_DIR=data, ZINTH_PORT=str(port), ZINTH_OSC_BIND="127.0.0.1:0",
                   ZINTH_UI_DIR=os.path.join(root, "no-ui"))
        with open(log_path, "w") as log:
            engine = subprocess.Popen([program], env=env, stdout=log, stderr=subprocess.STDOUT,
                                      stdin=subprocess.DEVNULL)
        if wait_for_line(log_path, ["control server listening"], 300, engine):
            return engine, port
        engine.terminate()
        engine.wait()
    with open(log_path, errors="replace") as f:
        raise RuntimeError("the engine did not listen; its log ends:\n" + "".join(f.readlines()[-10:]))


def wait_for_line(path, texts, limit, process):
    """The first of `texts` to appear in the log at `path`, or None once the process has ended
    or the limit has passed."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        with open(path, errors="replace") as f:
            log = f.read()
        for text in texts:
            if text in log:
                return text
        if process.poll() is not None:
            return None
        time.sleep(0.05)
    return None


def http(port, method, path, body=b"", headers=()):
    head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n"
    head += "".join(f"{k}: {v}\r\n" for k, v in headers)
    if body:
        head += f"Content-Length: {len(body)}\r\n"
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(head.encode() + b"\r\n" + body)
        received = b""
        while chunk := s.recv(1 << 16):
            received += chunk
    header, _, payload = received.partition(b"\r\n\r\n")
    status = int(header.split(b" ", 2)[1])
    return status, payload


def import_clip(port, path):
    boundary = "zinthShapesCheck"
    with open(path, "rb") as f:
        clip = f.read()
    body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{os.path.basename(path)}\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n").encode() + clip + f"\r\n--{boundary}--\r\n".encode()
    return http(port, "POST", "/api/media/import", body,
                [("Content-Type", f"multipart/form-data; boundary={boundary}")])


class Session:
    """The smallest WebSocket client that sends commands: text frames out, everything in dropped."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET /api/ws HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n")
                          .encode())
        answer = b""
        while b"\r\n\r\n" not in answer:
            answer += self.sock.recv(1)
        if not answer.startswith(b"HTTP/1.1 101"):
            raise RuntimeError(f"WebSocket refused: {answer[:80]!r}")

    def drain(self):
        while select.select([self.sock], [], [], 0)[0]:
            if not self.sock.recv(1 << 16):
                raise RuntimeError("the engine closed the session")

    def command(self, **command):
        payload = json.dumps({"type": "command", "command": command}).encode()
        mask = os.urandom(4)
        size = len(payload)
        head = bytes([0x81]) + (bytes([0x80 | size]) if size < 126 else bytes([0x80 | 126]) + size.to_bytes(2, "big"))
        self.sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))
        self.drain()


def grey(args, source):
    """ffmpeg's picture of `source` as GRID grey bytes, after the filters in `args`."""
    w, h = GRID
    run = subprocess.run(["ffmpeg", "-v", "error", *args[0], "-i", source, *args[1], "-frames:v", "1",
                          "-vf", f"{args[2]},scale={w}:{h}:flags=area,format=gray", "-f", "rawvideo", "-"],
                         capture_output=True, check=True)
    if len(run.stdout) != w * h:
        raise RuntimeError(f"ffmpeg gave {len(run.stdout)} bytes for {source}")
    return run.stdout


def reference(clip, decoder, out_w, out_h, as_player):
    # The clip fitted into the output as the engine fits it: covering it, centred, what passes
    # the edges cut off; alpha over black.
    fit = (f"format=rgba,premultiply=inplace=1,scale={out_w}:{out_h}:force_original_aspect_ratio=increase,"
           f"crop={out_w}:{out_h}")
    if as_player:
        return grey((decoder, [], "scale=trunc(iw*sar/2)*2:ih,setsar=1," + fit), clip)
    return grey((["-noautorotate", *decoder], ["-map", "0:v:0"], "setsar=1," + fit), clip)


def correlation(a, b):
    n = len(a)
    ma, mb = sum(a) / n, sum(b) / n
    va = sum((x - ma) ** 2 for x in a)
    vb = sum((y - mb) ** 2 for y in b)
    if va < 1e-9 or vb < 1e-9:
        # A flat picture: compare the levels instead (1 when they are equal).
        return 1 - abs(ma - mb) / 255
    return sum((x - ma) * (y - mb) for x, y in zip(a, b)) / math.sqrt(va * vb)


def mean(picture):
    return sum(picture) / len(picture)


def wait_for_preview(port, session, path, done, limit=120):
    """Reads the preview every half second until done(this picture, the one before) holds."""
    deadline = time.monotonic() + limit
    before = None
    while True:
        status, jpeg = http(port, "GET", "/api/preview.jpg")
        if status != 200:
            raise RuntimeError(f"preview answered {status}")
        with open(path, "wb") as f:
            f.write(jpeg)
        shown = grey(([], [], "null"), path)
        if done(shown, before):
            return shown, preview_size(path)
        if time.monotonic() > deadline:
            raise RuntimeError("the preview did not settle")
        before = shown
        session.drain()
        time.sleep(0.5)


def preview_size(path):
    run = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=width,height", "-of", "csv=p=0", path],
                         capture_output=True, text=True, check=True)
    w, h = run.stdout.strip().split(",")
    return int(w), int(h)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("engine", help="the engine program")
    parser.add_argument("--only", help="check only the shapes whose name holds one of these comma-separated texts")
    parser.add_argument("--keep", help="a folder to keep each shape's last preview in")
    args = parser.parse_args()

    failures = 0
    with tempfile.TemporaryDirectory(prefix="zinth-shapes-") as root:
        clips = os.path.join(root, "clips")
        os.makedirs(clips)
        engine, port = start_engine(args.engine, root)
        try:
            session = Session(port)
            for layer in range(1, 8):
                session.command(type="clear_layer", layer=layer)
            session.command(type="set_intensity", value=0.0)  # no bloom
            session.command(type="set_layer_bus", layer=0, value="off")
            session.command(type="set_layer_opacity", layer=0, value=1.0)
            session.command(type="set_layer_blend", layer=0, value="normal")
            preview_path = os.path.join(root, "preview.jpg")
            deadline = time.monotonic() + 300  # the window and its renderer open after the server
            while http(port, "GET", "/api/preview.jpg")[0] != 200:
                if time.monotonic() > deadline or engine.poll() is not None:
                    raise RuntimeError("no preview came")
                time.sleep(0.2)

            print(f"{'shape':22} {'import':>6} {'record':>11} {'player':>7} {'stored':>7}  result")
            for name, make, *decoder in SHAPES:
                decoder = decoder[0] if decoder else []
                if args.only and not any(part in name for part in args.only.split(",")):
                    continue
                clip_path = os.path.join(clips, name)
                for step in make(clip_path):
                    subprocess.run(["ffmpeg", "-v", "error", "-y", *step], check=True)
                status, answer = import_clip(port, clip_path)
                if status != 200:
                    print(f"{name:22} {status:>6}  {answer[:100].decode(errors='replace')}")
                    failures += 1
                    continue
                record = json.loads(answer)
                # From a black output to a steady picture of the clip: that picture is the clip's,
                # not the one before it, however long the decoder takes to start.
                session.command(type="clear_layer", layer=0)
                wait_for_preview(port, session, preview_path, lambda shown, _: mean(shown) < BLACK)
                session.command(type="launch_clip", layer=0, clip_id=record["id"])
                shown, (out_w, out_h) = wait_for_preview(
                    port, session, preview_path,
                    lambda shown, before: mean(shown) >= BLACK and before and correlation(shown, before) > STEADY)
                as_player = correlation(shown, reference(clip_path, decoder, out_w, out_h, True))
                as_stored = correlation(shown, reference(clip_path, decoder, out_w, out_h, False))
                if args.keep:
                    os.makedirs(args.keep, exist_ok=True)
                    os.replace(preview_path, os.path.join(args.keep, name + ".jpg"))
                # A small squeeze still correlates well: the player's frame must also match at
                # least as well as the stored one.
                ok = as_player >= PASS and as_player >= as_stored
                failures += not ok
                size = f"{record['width']}x{record['height']}"
                print(f"{name:22} {200:>6} {size:>11} {as_player:7.3f} {as_stored:7.3f}  "
                      f"{'as a player shows it' if ok else 'DIFFERS'}")
                sys.stdout.flush()
        finally:
            engine.terminate()
            engine.wait()
    load = os.getloadavg()
    print(f"load average: {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}")
    print("every shape shows as a player shows it" if failures == 0 else f"{failures} shape(s) differ")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
