#!/usr/bin/env python3
"""Runs the demo title under zqport with one of the renderer's diagnostics on and checks what it
printed, as a user who turns the switch on would see it.

    demo_diagnostics.py ZQPORT BOOT_FILE --gpu-profile
    demo_diagnostics.py ZQPORT BOOT_FILE --buffer-stats
    demo_diagnostics.py ZQPORT BOOT_FILE --markers LAYER_DIR

Each run is run_demo.py's (a fresh user directory, the demo settings, the validation layer on and
silent, the demo's own "demo: N frames" and status 0), at a slower vertical blank so that the run
lasts longer than the five seconds after which the reports come:

--gpu-profile  ZQ_GPU_PROFILE=1: the start line, then at least one report whose frame time, frame
               count and label count are not zero, with the demo's render pass among its labels,
               charged for time and seen every frame.
--buffer-stats ZQ_BUFFER_STATS=1, with the demo drawing its coloured triangles again many times a
               frame (DEMO_REPEATED_DRAWS) so that a multiple of 4,096 buffer requests falls after
               the first five seconds: a report of at least 5 s with its reuse line and region
               lines that count the stream copies; the dumped display buffers still agree with the
               scene model (the repeats draw the same pixels).
--markers      ZQ_VK_MARKERS=1, with the tests' label-trace layer (its manifest in LAYER_DIR) below
               the validation layer: every frame's labels reach the Vulkan layers, the demo's
               own markers (a region around its textured triangles with a coloured label inside,
               as the console's driver writes them) and zqport's scopes around each draw, all
               balanced, and the validation layer says nothing about them.
"""

import os
import re
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import run_demo  # noqa: E402
import scene  # noqa: E402  (run_demo put the scene's directory on the path)

# 120 frames at 15 Hz: 8 s, so a report due after 5 s comes while the demo still draws.
SLOW_VBLANK_HZ = 15
# Repeated draws a frame for the buffer statistics: the demo then asks for 42 buffers a frame on
# the direct road (the test environment's), which puts the 4,096th request at frame 98 (6.5 s of
# 15 Hz vertical blanks after the first) and leaves no 8,192nd.
REPEATED_DRAWS = 38

PROFILE_START = re.compile(r"^GPU profile: on \(timestamp period [0-9.]+ ns\)$", re.MULTILINE)
PROFILE_REPORT = re.compile(r"^GPU profile: ([0-9.]+) ms/frame over (\d+) frames, (\d+) labels$")
PROFILE_LINE = re.compile(r"^  +([0-9.]+) ms/frame +([0-9.]+)/frame  (.*)$")
BUFFER_REPORT = re.compile(r"^Buffer stats \(([0-9.]+) s, per second\): region, stream "
                           r"copies/bytes, arena bindings, re-uploaded bytes$")
BUFFER_REUSE = re.compile(r"^  hot window reuse distance in frames \(1,2,3,4,5-8,9-16,17\+\):"
                          r"( \d+){7}$")
BUFFER_REGION = re.compile(r"^  (0x[0-9a-f]{10}|0{12}): +([0-9.]+) copies +([0-9.]+) MB, +"
                           r"([0-9.]+) arena +([0-9.]+) MB bound, +([0-9.]+) MB uploads$")


def gpu_profile(lines):
    """The profile's reports: the start line, then every report with its label lines, each report
    with nonzero figures and the demo's render pass (1280x720) charged every frame."""
    if not PROFILE_START.search("\n".join(lines)):
        return "no start line \"GPU profile: on (timestamp period ... ns)\""
    reports = 0
    for index, line in enumerate(lines):
        found = PROFILE_REPORT.match(line)
        if found is None:
            continue
        reports += 1
        ms, frames, labels = float(found.group(1)), int(found.group(2)), int(found.group(3))
        print(line)
        if ms <= 0 or frames <= 0 or labels <= 0:
            return f"a report with a zero figure: {line!r}"
        shown = [PROFILE_LINE.match(text) for text in lines[index + 1:index + 1 + min(labels, 30)]]
        if not all(shown):
            return f"fewer than {min(labels, 30)} label lines after {line!r}"
        passes = [m for m in shown if m.group(3).startswith(f"pass {scene.WIDTH}x")]
        if not any(float(m.group(1)) > 0 and float(m.group(2)) >= 1 for m in passes):
            return "no report line charges the demo's render pass (the display buffer's width) every frame"
    if reports == 0:
        return "no report \"GPU profile: ... ms/frame over ... frames, ... labels\""
    return None


def buffer_stats(lines):
    """The buffer statistics: a report of at least 5 s, its reuse line, and region lines of which
    one counts stream copies."""
    for index, line in enumerate(lines):
        found = BUFFER_REPORT.match(line)
        if found is None:
            continue
        print(line)
        if float(found.group(1)) < 5.0:
            return f"a report after less than 5 s: {line!r}"
        if index + 1 >= len(lines) or not BUFFER_REUSE.match(lines[index + 1]):
            return "no reuse line after the report's first line"
        regions = [BUFFER_REGION.match(text) for text in lines[index + 2:]]
        regions = [m for m in regions[:next((i for i, m in enumerate(regions) if m is None),
                                             len(regions))]]
        for m in regions:
            print(m.group(0))
        if not any(float(m.group(2)) > 0 for m in regions):
            return "no region line counts stream copies"
        return None
    return "no report \"Buffer stats (... s, per second): ...\""


def labels(trace):
    """The label commands the layer wrote to `trace`: every frame's demo region with its coloured
    label inside, zqport's own scopes, and every begun label ended."""
    if not os.path.isfile(trace):
        return "the label-trace layer wrote nothing: no label reached the Vulkan layers"
    with open(trace) as file:
        calls = file.read().splitlines()
    depth = 0
    for call in calls:
        depth += 1 if call.startswith("begin ") else -1 if call == "end" else 0
        if depth < 0:
            return "a label was ended that was never begun"
    if depth != 0:
        return f"{depth} labels were never ended"
    regions = calls.count("begin demo textured")
    coloured = [call for call in calls if call.startswith("insert demo colour ")]
    print(f"{len(calls)} label commands; {regions} demo regions, {len(coloured)} coloured labels")
    if regions != scene.FRAMES or len(coloured) != scene.FRAMES:
        return f"expected {scene.FRAMES} demo regions and coloured labels, one a frame"
    # 0xFF20A040: red 0x20, green 0xA0, blue 0x40, alpha 0xFF, each over 255.
    if coloured[0] != "insert demo colour 0.125 0.627 0.251 1.000":
        return f"the coloured label came as {coloured[0]!r}"
    if not any(call.startswith("begin ") and call.endswith(":DrawIndexAuto") for call in calls):
        return "no scope of zqport's own around a draw"
    return None


def main():
    args = sys.argv[1:]
    modes = {"--gpu-profile": 3, "--buffer-stats": 3, "--markers": 4}
    if len(args) < 3 or modes.get(args[2]) != len(args):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    zqport, boot, mode = args[:3]
    extra = {"ZQ_VBLANK_HZ": str(SLOW_VBLANK_HZ)}
    if mode == "--gpu-profile":
        extra["ZQ_GPU_PROFILE"] = "1"
    elif mode == "--buffer-stats":
        extra.update({"ZQ_BUFFER_STATS": "1", "DEMO_REPEATED_DRAWS": str(REPEATED_DRAWS)})
    with tempfile.TemporaryDirectory(prefix="zq_demo_diagnostics_") as root:
        trace = os.path.join(root, "labels.txt")
        if mode == "--markers":
            # The layer's directory first, then the system's, where the validation layer is.
            search = [os.path.abspath(args[3])] + [
                path for path in os.environ.get("VK_LAYER_PATH", "").split(":") if path] + [
                "/usr/local/share/vulkan/explicit_layer.d", "/usr/share/vulkan/explicit_layer.d"]
            extra.update({"ZQ_VK_MARKERS": "1", "ZQ_TEST_LABEL_TRACE": trace,
                          "VK_LAYER_PATH": ":".join(search),
                          "VK_INSTANCE_LAYERS": "VK_LAYER_ZQ_label_trace"})
        dumps = os.path.join(root, "dump")
        user = run_demo.prepare_user(root)
        output = run_demo.run_zqport(zqport, boot, root, user, dumps, extra)
        if output is None:
            return 1
        lines = output.splitlines()
        failure = None
        if mode == "--gpu-profile":
            failure = gpu_profile(lines)
        elif mode == "--buffer-stats":
            failure = buffer_stats(lines)
            if failure is None and not run_demo.display_dumps_agree(dumps):
                failure = "the repeated draws changed the picture"
        else:
            failure = labels(trace)
        if failure is not None:
            print(output)
            print(f"{mode}: {failure}", file=sys.stderr)
            return 1
        print(f"{mode}: as expected")
        return 0


if __name__ == "__main__":
    sys.exit(main())
