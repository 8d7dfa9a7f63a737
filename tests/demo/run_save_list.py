#!/usr/bin/env python3
"""Answers a save-data dialog's list in zqport's window through the keyboard.

    run_save_list.py ZQPORT BOOT_FILE PRESS_BUTTON

BOOT_FILE is the save_list guest: it opens a load list of "New save" and three saves and prints
the answer it gets back. When zqport says that the list is shown, the helper PRESS_BUTTON
(press_button.cpp) presses the Down key twice and then the pad's Cross key on the window through
XTest (an X display must be there: CTest runs this under xvfb-run), which picks the third entry:
the second save. Before that the guest waits for the pad's Cross to go down and up, which the run
presses on the guest's lines: the helper gives the window the input focus with it, and the guest
opens the list only once the window has taken the key (SDL drops keys that come before it has
taken the focus, and reports a key that is down when the focus arrives once more). The run must end with "save list: result 0 button 1 dir SAVE0001" and status 0;
prints what failed and exits 1 otherwise. The keys are pressed on zqport's output line, never
after a wait on the clock.
"""

import os
import sys
import tempfile

import run_demo

SHOWN = "Runtime: SaveDataDialog list (Load game): 4 entries shown"
ANSWER = "save list: result 0 button 1 dir SAVE0001"
# The guest's lines before the list, and what they ask of Cross.
PAD_STEPS = {"save list: press cross": "down", "save list: cross is down": "up"}
# A hang guard: the guest gives up after a minute without an answer.
TIMEOUT_SECONDS = 120


def main():
    if len(sys.argv) != 4:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    zqport, boot, press_button = sys.argv[1:]
    with tempfile.TemporaryDirectory(prefix="zq_save_list_") as root:
        user = run_demo.prepare_user(root)
        env = run_demo.demo_environment(root, user, os.path.join(root, "dump"))
        run, guard = run_demo.start_zqport(zqport, boot, user, env, TIMEOUT_SECONDS)
        output = []
        failed = False
        try:
            for line in run.stdout:
                output.append(line)
                text = line.rstrip("\n")
                if text in PAD_STEPS:
                    if not run_demo.press(press_button, run.pid, PAD_STEPS[text], "cross"):
                        failed = True
                        run.kill()
                        break
                    continue
                if text != SHOWN:
                    continue
                for key in ("key:Down", "key:Down", "cross"):
                    if not (run_demo.press(press_button, run.pid, "down", key) and
                            run_demo.press(press_button, run.pid, "up", key)):
                        failed = True
                        run.kill()
                        break
                if failed:
                    break
            run.wait()
        finally:
            guard.cancel()
        stdout = "".join(output)
        lines = stdout.splitlines()
        if failed or run.returncode != 0 or SHOWN not in lines or ANSWER not in lines:
            print(stdout)
            print(f"zqport ended with status {run.returncode}; expected 0, \"{SHOWN}\" and "
                  f"\"{ANSWER}\"", file=sys.stderr)
            return 1
        print(f"zqport: {ANSWER}, status 0")
        return 0


if __name__ == "__main__":
    sys.exit(main())
