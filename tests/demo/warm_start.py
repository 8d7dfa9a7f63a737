#!/usr/bin/env python3
"""Runs the demo title under zqport twice with one user directory while it meets new pipelines over
its run, and checks that the second start's warm-ups build the recorded pipelines before the demo
needs them.

    warm_start.py ZQPORT BOOT_FILE

Each run is one of run_demo.py's (the committed demo settings, the validation layer on) with
DEMO_NEW_PIPELINES=NEW_PIPELINES: from frame 20 on the demo meets a new pixel shader, and so a new
pipeline, every 6 frames, drawn over pixels it already drew (the same picture). The GPU log at info
level names every graphics pipeline that a lookup compiles ("Compiling graphics pipeline <hash>").
A 10 Hz vertical blank leaves two seconds before the first new pipeline.

The first, cold run compiles every pipeline; its last NEW_PIPELINES "Compiling graphics pipeline"
lines are the new pipelines, in the order the demo met them, and its dumped display buffers agree
with the scene model (the new pipelines change no pixel). Then, with the first run's cache:
- the background warm-up (the default start): the game compiles none of the new pipelines itself,
  the warm-up's summary counts every key record and loads every one the game did not build first,
  and no stale records are reported;
- the foreground warm-up (ZQ_BACKGROUND_WARMUP=0): every record is loaded before the first frame
  and the game compiles no graphics pipeline at all.
Both runs must end as the demo does, with the validation layer silent.
"""

import os
import re
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import run_demo  # noqa: E402

NEW_PIPELINES = 8
VBLANK_HZ = 10
COMPILING = re.compile(r"Compiling graphics pipeline (0x[0-9a-f]+)")


def run(zqport, boot, root, user, name, extra_env):
    """One run of the demo with the new pipelines; its output, or None when it failed."""
    env = {"DEMO_NEW_PIPELINES": str(NEW_PIPELINES), "ZQ_VBLANK_HZ": str(VBLANK_HZ),
           "ZQ_GPU_LOG": "info"}
    env.update(extra_env)
    dumps = os.path.join(root, f"dump_{name}")
    os.makedirs(dumps)
    output = run_demo.run_zqport(zqport, boot, root, user, dumps, env)
    if output is not None and name == "cold" and not run_demo.display_dumps_agree(dumps):
        return None
    return output


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    zqport, boot = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as root:
        user = run_demo.prepare_user(root)
        cold = run(zqport, boot, root, user, "cold", {})
        if cold is None:
            return 1
        compiled = COMPILING.findall(cold)
        keys = run_demo.key_records(user)
        if len(compiled) < NEW_PIPELINES + 1 or len(set(compiled)) != len(compiled) or \
                len(keys) != len(compiled):
            print(f"the cold run compiled {compiled} and left key records {keys}; expected "
                  f"{NEW_PIPELINES} new pipelines after the first frame's and one record each",
                  file=sys.stderr)
            return 1
        new = compiled[-NEW_PIPELINES:]
        print(f"cold: {len(compiled)} graphics pipelines compiled, the new ones {new}")
        failed = False
        for name, extra_env, summary in (
                ("background", {}, run_demo.BACKGROUND_SUMMARY),
                ("foreground", {"ZQ_BACKGROUND_WARMUP": "0"}, run_demo.FOREGROUND_SUMMARY)):
            output = run(zqport, boot, root, user, name, extra_env)
            if output is None:
                return 1
            own = COMPILING.findall(output)
            print(f"{name}: the game compiled {own}")
            found = summary.search(output)
            if found is None:
                print(f"{name} warm-up: no summary line", file=sys.stderr)
                failed = True
                continue
            print(found.group(0))
            loaded, total = int(found.group(1)), int(found.group(2))
            # A pipeline the game built first is no stale record: every other one must load.
            expected = len(keys) - len(own)
            if total != len(keys) or loaded != expected:
                print(f"{name} warm-up: {loaded} of {total} pipelines; expected {expected} of "
                      f"{len(keys)}", file=sys.stderr)
                failed = True
            late = sorted(set(own) & set(new))
            if late:
                print(f"{name}: the game compiled the new pipelines {late} itself: the warm-up "
                      f"had not built them before their first use", file=sys.stderr)
                failed = True
            if name == "foreground" and own:
                print("foreground: the game compiled pipelines after the warm-up loaded them all",
                      file=sys.stderr)
                failed = True
            if run_demo.STALE in output:
                print(f"{name} warm-up: {run_demo.STALE}", file=sys.stderr)
                failed = True
        return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
