#!/usr/bin/env python3
"""Runs the demo title under zqport with the frame limit or the frame statistics on.

    frame_diagnostics.py ZQPORT BOOT_FILE --frame-limit
    frame_diagnostics.py ZQPORT BOOT_FILE --statistics

Each run is one of run_demo.py's (a fresh user directory, the committed demo settings, the
validation layer on) and must end with the demo's own "demo: N frames" and status 0 with the
validation layer silent.

--frame-limit: the settings file says fps_limit=30. The start line of video out must report it
beside the 60 Hz vblank, and the flips must keep to it: the demo draws a frame only once the
previous one has been shown, so from its middle dumped frame to its last the present thread carries
out 59 flips, which a limit of 30 spreads over at least 56 frame periods (each flip moves the next
one's deadline a period on, and a late flip pulls it back to at most a period before itself). The
"Frame dump" lines mark the two frames; the test asks for 45 periods (1.5 s), which leaves room
for the delays of this reader of the lines, while without a limit the flips take about a second.

--statistics: ZQ_FRAME_STATS=1 and ZQ_PERF_DIAG=1 with a 20 Hz vblank, so that the 120 frames
last six seconds at least and give a frame report. Every frame then takes 50 ms or more and counts
as a stall: each stall block must count the frame's four draws and its submissions. The first
frame report must count the shader and pipeline compiles of the run (made before the first flip)
and be followed by the compiler line and by wait-profile lines with calls and time in them; every
report must count four draws a frame.
"""

import os
import re
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import run_demo  # noqa: E402
import scene  # noqa: E402  (run_demo put the scene's directory on the path)

FRAME_LIMIT = 30
# What the test asks of the time from the middle dumped frame to the last (see above): below the
# limit's bound of 56 periods.
LIMITED_SPAN_SECONDS = 45 / FRAME_LIMIT
STATISTICS_VBLANK_HZ = 20
# Draws of every frame: the clear, the coloured triangles (one draw) and each textured triangle.
FRAME_DRAWS = 2 + len(scene.TEXTURED)
# Shader modules the demo compiles (two vertex, two pixel shaders).
DEMO_SHADERS = 4


def prepare(root, settings):
    """run_demo's user directory and settings file in `root`, with `settings` appended to the
    latter; returns the user directory."""
    user = run_demo.prepare_user(root)
    with open(os.path.join(root, "zq.ini"), "a") as ini:
        ini.write(settings)
    return user


def timed_run(zqport, boot, settings):
    """Runs the demo with `settings` appended to its settings file. Returns the output lines, each
    with the monotonic time it arrived, when the run ended as it must; else None."""
    with tempfile.TemporaryDirectory(prefix="zq_demo_diag_") as root:
        user = prepare(root, settings)
        env = run_demo.demo_environment(root, user, os.path.join(root, "dump"))
        process, guard = run_demo.start_zqport(zqport, boot, user, env,
                                               run_demo.RUN_TIMEOUT_SECONDS)
        lines = []
        try:
            # zqport's standard output is unbuffered: each line arrives when it is printed.
            for line in process.stdout:
                lines.append((time.monotonic(), line.rstrip("\n")))
            process.wait()
        finally:
            guard.cancel()
    stdout = "".join(line + "\n" for _, line in lines)
    return lines if run_demo.ended_as_expected(process.returncode, stdout) else None


def frame_limit(zqport, boot):
    lines = timed_run(zqport, boot, f"fps_limit={FRAME_LIMIT}\n")
    if lines is None:
        return False
    text = [line for _, line in lines]
    ok = True
    start = f"VideoOut: vblank 60 Hz, frame limit {FRAME_LIMIT} FPS"
    if start not in text:
        print("\n".join(line for line in text if line.startswith("VideoOut")))
        print(f"no \"{start}\" line", file=sys.stderr)
        ok = False
    dumps = {}
    for arrived, line in lines:
        found = re.match(r"Frame dump (\d+): ", line)
        if found:
            dumps[int(found.group(1))] = arrived
    if 1 not in dumps or 2 not in dumps:
        print(f"the middle and last dumped frames were not both announced: {sorted(dumps)}",
              file=sys.stderr)
        return False
    span = dumps[2] - dumps[1]
    print(f"frames {scene.DUMPED_FRAMES[1]} to {scene.DUMPED_FRAMES[2]}: {span:.2f} s")
    if span < LIMITED_SPAN_SECONDS:
        print(f"they took {span:.2f} s; a limit of {FRAME_LIMIT} FPS needs at least "
              f"{LIMITED_SPAN_SECONDS:.2f} s", file=sys.stderr)
        ok = False
    return ok


STALL_COUNTS = re.compile(r"^ +(\d+) draws, (\d+) dispatches, (\d+) submissions;")
FRAME_STATS = re.compile(r"^Frame stats: .*; (\d+) shader/pipeline compiles, .* "
                         r"(\d+) draws/frame,")
WAIT_PROFILE = re.compile(r"^Wait profile: .*:\d+; (\d+) calls, CPU submit ([0-9.]+) ms, "
                          r"semaphore wait ([0-9.]+) ms, max wait [0-9.]+ ms$")


def statistics(zqport, boot):
    with tempfile.TemporaryDirectory(prefix="zq_demo_diag_") as root:
        user = run_demo.prepare_user(root)
        stdout = run_demo.run_zqport(zqport, boot, root, user, os.path.join(root, "dump"),
                                     {"ZQ_FRAME_STATS": "1", "ZQ_PERF_DIAG": "1",
                                      "ZQ_VBLANK_HZ": str(STATISTICS_VBLANK_HZ)})
    if stdout is None:
        return False
    text = stdout.splitlines()
    shown = [line for line in text if re.match(r"^(Stall|Frame |Compiler|Wait| +\d+ draws)", line)]
    print("\n".join(shown))
    ok = True

    stalls = [STALL_COUNTS.match(line) for line in text if STALL_COUNTS.match(line)]
    if not stalls:
        print("no stall block, though every frame took 50 ms", file=sys.stderr)
        ok = False
    for found in stalls:
        draws, submissions = int(found.group(1)), int(found.group(3))
        if draws != FRAME_DRAWS or submissions < 1:
            print(f"a stall block counts {draws} draws and {submissions} submissions; the frame "
                  f"had {FRAME_DRAWS} draws and a submission at least", file=sys.stderr)
            ok = False

    # At least 119 vblanks of 50 ms pass from the first flip to the last: one report at least
    # (two on a machine slow enough to stretch the run past ten seconds).
    reports = [FRAME_STATS.match(line) for line in text if FRAME_STATS.match(line)]
    if not reports:
        print("no frame report in six seconds of frames", file=sys.stderr)
        return False
    compiles = int(reports[0].group(1))
    if compiles < DEMO_SHADERS:
        print(f"the first report counts {compiles} compiles; the run compiled {DEMO_SHADERS} "
              "shaders and their pipelines before its first flip", file=sys.stderr)
        ok = False
    for report in reports:
        draws_per_frame = int(report.group(2))
        if draws_per_frame != FRAME_DRAWS:
            print(f"a report counts {draws_per_frame} draws a frame; every frame drew "
                  f"{FRAME_DRAWS}", file=sys.stderr)
            ok = False
    following = text[text.index(reports[0].string) + 1:]
    if not following or not following[0].startswith("Compiler stats: capture queue "):
        print("no \"Compiler stats\" line after the frame report", file=sys.stderr)
        ok = False
    sites = [WAIT_PROFILE.match(line) for line in following if WAIT_PROFILE.match(line)]
    if not sites or not any(int(s.group(1)) > 0 and float(s.group(2)) + float(s.group(3)) > 0
                            for s in sites):
        print("no wait-profile line with calls and time after the frame report", file=sys.stderr)
        ok = False
    return ok


def main():
    args = sys.argv[1:]
    modes = {"--frame-limit": frame_limit, "--statistics": statistics}
    if len(args) != 3 or args[2] not in modes:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    return 0 if modes[args[2]](args[0], args[1]) else 1


if __name__ == "__main__":
    sys.exit(main())
