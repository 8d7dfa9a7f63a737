#!/usr/bin/env python3
"""Runs the demo title under zqport with frame dumps on and checks what the display showed.

    run_demo.py ZQPORT BOOT_FILE [--dump DIR] [--second-run]
    run_demo.py ZQPORT BOOT_FILE --pad PRESS_BUTTON
    run_demo.py ZQPORT BOOT_FILE --menu PRESS_BUTTON
    run_demo.py ZQPORT BOOT_FILE --fsr

zqport runs the demo's boot file in its window (an X display must be there: CTest runs this under
xvfb-run) with a fresh user directory and a copy of the committed demo settings (demo_settings.ini:
a 1280x720 window, VSync on, FSR and sharpening off, new shaders compiled before their draw rather
than in the background, which would leave the first frames' draws out), so every run is the same,
and the Vulkan validation layer on; the demo asks for a dump of each frame the scene chooses. The
run must end with the demo's own "demo: N frames" and status 0 with the validation layer silent,
and each dumped display buffer and the last one's presented frame must agree with the scene model
(model.py compare), and spirv-val must accept the SPIR-V of every demo shader (shader dumps are
on). Prints what failed and exits 1 otherwise. The dumps are kept in DIR with --dump (created when
missing; a directory that holds dumps already is refused, since the run would overwrite them and
a missing dump could pass for the old file), else removed with the run's temporary files.

With --second-run the demo then runs again with the same user directory, so its pipelines come
from the first run's disk cache: once with the background warm-up (the default), whose summary
line must account for every key record the first run left, none of them stale, and once with the
foreground warm-up (ZQ_BACKGROUND_WARMUP=0), which must load every one of them. Neither run may
add a key record (a pipeline key that changed from run to run), and each must write display dumps,
and a last presented frame, byte for byte the first run's, over files of the same names that an
earlier run left in its dump directory.

With --pad the run plays the pad through the keyboard instead (see pad_main): PRESS_BUTTON is the
helper that presses a console button's default key through XTest (press_button.cpp). With --menu
it opens and closes the settings menu with environment overrides in force, and checks the settings
file that closing the menu writes (see menu_main).

With --fsr the settings turn FSR 1 and its sharpening on and ask for a 1920x1080 window
(fsr_main): the presenter upscales the 1280x720 display buffer with EASU and sharpens it with RCAS.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "guests", "demo"))
import scene  # noqa: E402
import model  # noqa: E402  (beside this script)

# A hang guard: the run draws its frames in seconds on a CPU device, even on a busy machine.
RUN_TIMEOUT_SECONDS = 300


def main():
    args = sys.argv[1:]
    if len(args) == 4 and args[2] == "--pad":
        return pad_main(*args[:2], args[3])
    if len(args) == 4 and args[2] == "--menu":
        return menu_main(*args[:2], args[3])
    if len(args) == 3 and args[2] == "--fsr":
        return fsr_main(*args[:2])
    second_run = "--second-run" in args
    if second_run:
        args.remove("--second-run")
    keep = None
    if len(args) == 4 and args[2] == "--dump":
        keep = os.path.abspath(args[3])
        args = args[:2]
    if len(args) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    zqport, boot = args
    if keep is not None and os.path.isdir(keep) and any(
            name.endswith(".raw") for name in os.listdir(keep)):
        print(f"{keep} holds dumps already; this run's dumps would overwrite them: name another "
              "directory", file=sys.stderr)
        return 2
    with tempfile.TemporaryDirectory(prefix="zq_demo_run_") as root:
        dumps = keep if keep is not None else os.path.join(root, "dump")
        user = prepare_user(root)
        output = run_zqport(zqport, boot, root, user, dumps, {})
        if output is None:
            return 1

        failed = not shaders_validate(os.path.join(user, "shader", "dumps"))
        size = f"{scene.WIDTH}x{scene.HEIGHT}"
        last = len(scene.DUMPED_FRAMES) - 1
        failed |= not display_dumps_agree(dumps)
        # The presented frame follows the window, which reaches the settings' size only after
        # its first frames: the last chosen frame's is checked.
        raw = os.path.join(dumps, f"output_{last:03d}_{size}.raw")
        if not os.path.isfile(raw):
            print(f"{raw}: missing", file=sys.stderr)
            failed = True
        else:
            failed |= not agrees_with_model(rgba_copy(raw, root), last)
        if second_run and not failed:
            failed = not runs_from_the_cache(zqport, boot, root, user, dumps)
        return 1 if failed else 0


def display_dumps_agree(dumps):
    """Every chosen frame's dumped display buffer in `dumps` is there and agrees with the scene
    model; prints what does not."""
    size = f"{scene.WIDTH}x{scene.HEIGHT}"
    agree = True
    for index in range(len(scene.DUMPED_FRAMES)):
        raw = os.path.join(dumps, f"display_{index:03d}_{size}.raw")
        if not os.path.isfile(raw):
            print(f"{raw}: missing", file=sys.stderr)
            agree = False
            continue
        agree &= agrees_with_model(raw, index)
    return agree


def prepare_user(root):
    """Makes the run's user directory in `root` and a copy of demo_settings.ini beside it;
    returns the user directory."""
    user = os.path.join(root, "user")
    os.makedirs(user)  # the GPU layer takes ZQ_GPU_USER_DIR only when it exists
    shutil.copyfile(os.path.join(HERE, "demo_settings.ini"), os.path.join(root, "zq.ini"))
    return user


def demo_environment(root, user, dumps):
    """The run's environment: home, data and settings (prepare_user's copy) in `root`, the user
    directory `user`, the validation layer and shader dumps on, frame dumps into `dumps` when the
    demo asks for them."""
    env = dict(os.environ)
    env.update({
        "HOME": root,
        "XDG_DATA_HOME": os.path.join(root, "data"),
        "ZQ_CONFIG": os.path.join(root, "zq.ini"),
        "ZQ_VK_VALIDATION": "1",
        "ZQ_DUMP_SHADERS": "1",
        "ZQ_GPU_USER_DIR": user,
        "ZQ_DUMP_DIR": dumps,
        "ZQ_FRAME_DUMP_TRIGGER": os.path.join(root, "dump.now"),
    })
    return env


def run_zqport(zqport, boot, root, user, dumps, extra_env, timeout=RUN_TIMEOUT_SECONDS):
    """Runs the demo under zqport with the user directory `user` and its frame dumps in `dumps`,
    with the hang guard `timeout` in seconds. Returns its output when it ended with the demo's
    own line and status 0 and the validation layer stayed silent; else prints what went wrong and
    returns None."""
    env = demo_environment(root, user, dumps)
    env.update(extra_env)
    command = [zqport, boot, "--user", user, "--timeout", str(timeout)]
    try:
        run = subprocess.run(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             text=True, errors="replace", timeout=timeout + 60)
    except subprocess.TimeoutExpired:
        print(f"zqport did not end within {timeout + 60} s", file=sys.stderr)
        return None
    return run.stdout if ended_as_expected(run.returncode, run.stdout) else None


def ended_as_expected(status, stdout):
    """Whether a run of all the demo's frames ended with the demo's own line and status 0 and the
    validation layer stayed silent; prints what went wrong otherwise."""
    expected_line = f"demo: {scene.FRAMES} frames"
    if status != 0 or expected_line not in stdout:
        print(stdout)
        print(f"zqport ended with status {status}; expected 0 and \"{expected_line}\"",
              file=sys.stderr)
        return False
    print(f"zqport: {expected_line}, status 0")
    messages = [line for line in stdout.splitlines() if "DebugUtilsCallback" in line]
    if messages:
        print("\n".join(messages[:20]))
        print(f"the validation layer spoke {len(messages)} times", file=sys.stderr)
        return False
    return True


# The warm-ups' summary lines: loaded, total and, in the background, the thread count after them.
BACKGROUND_SUMMARY = re.compile(
    r"Pipeline warm-up: (\d+) of (\d+) pipelines in [0-9.]+ s in the background")
FOREGROUND_SUMMARY = re.compile(r"Pipeline warm-up: (\d+) of (\d+) pipelines in [0-9.]+ s \(")
STALE = "stale pipelines were found"


def key_records(user):
    """The names of the pipeline cache's key records under the user directory (every title)."""
    cache = os.path.join(user, "cache")
    return sorted(os.path.join(title, name) for title in os.listdir(cache)
                  for name in os.listdir(os.path.join(cache, title)) if name.endswith(".key"))


def runs_from_the_cache(zqport, boot, root, user, first_dumps):
    """The demo's runs with the first run's user directory: see the module's description."""
    keys = key_records(user)
    if not keys:
        print("the first run left no pipeline key records", file=sys.stderr)
        return False
    size = f"{scene.WIDTH}x{scene.HEIGHT}"
    compared = [f"display_{index:03d}_{size}.raw" for index in range(len(scene.DUMPED_FRAMES))]
    compared.append(f"output_{len(scene.DUMPED_FRAMES) - 1:03d}_{size}.raw")
    ok = True
    for name, extra_env, summary, all_loaded in (
            ("background", {}, BACKGROUND_SUMMARY, False),
            ("foreground", {"ZQ_BACKGROUND_WARMUP": "0"}, FOREGROUND_SUMMARY, True)):
        dumps = os.path.join(root, f"dump_{name}")
        # Files of the dumps' names from an earlier run, which the dumps must replace.
        os.makedirs(dumps)
        for dump in compared:
            with open(os.path.join(dumps, dump), "wb") as stale:
                stale.write(b"an earlier run's dump")
        output = run_zqport(zqport, boot, root, user, dumps, extra_env)
        if output is None:
            return False
        found = summary.search(output)
        if found is None:
            print(f"{name} warm-up: no summary line in its output", file=sys.stderr)
            ok = False
        else:
            print(found.group(0))
            loaded, total = int(found.group(1)), int(found.group(2))
            if total != len(keys) or (all_loaded and loaded != total):
                print(f"{name} warm-up: {loaded} of {total} pipelines; expected "
                      f"{'all of ' if all_loaded else 'some of '}{len(keys)}", file=sys.stderr)
                ok = False
        if STALE in output:
            print(f"{name} warm-up: {STALE}", file=sys.stderr)
            ok = False
        now = key_records(user)
        if now != keys:
            added = sorted(set(now) - set(keys))
            print(f"the {name} run added key records {added}: a pipeline's key changed",
                  file=sys.stderr)
            ok = False
        for dump in compared:
            if not same_file(os.path.join(first_dumps, dump), os.path.join(dumps, dump)):
                print(f"{name} run: {dump} differs from the first run's", file=sys.stderr)
                ok = False
    return ok


def same_file(a, b):
    if not (os.path.isfile(a) and os.path.isfile(b)):
        return False
    with open(a, "rb") as first, open(b, "rb") as second:
        return first.read() == second.read()


# The demo's SPIR-V stages: two vertex shaders (one with a fetch shader) and two pixel shaders.
DEMO_SPIRV_STAGES = 4


def shaders_validate(directory):
    """spirv-val accepts every SPIR-V module the pipeline cache dumped (ZQ_DUMP_SHADERS), and
    there is one for each of the demo's shaders at least."""
    modules = sorted(name for name in os.listdir(directory) if name.endswith(".spv")) \
        if os.path.isdir(directory) else []
    if len(modules) < DEMO_SPIRV_STAGES:
        print(f"{len(modules)} SPIR-V shader dumps in {directory}; expected at least "
              f"{DEMO_SPIRV_STAGES}", file=sys.stderr)
        return False
    valid = True
    for name in modules:
        check = subprocess.run(["spirv-val", "--target-env", "vulkan1.3",
                                os.path.join(directory, name)], stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True)
        if check.returncode != 0:
            print(f"spirv-val rejects {name}:\n{check.stdout}", file=sys.stderr)
            valid = False
    print(f"spirv-val: {len(modules)} shader dumps {'valid' if valid else 'NOT all valid'}")
    return valid


def rgba_copy(raw, directory):
    """The output dump is the presented frame in the swapchain's format, B8G8R8A8 on an X11
    surface; with the window at the display buffer's size the frame is the picture 1:1. Returns
    a copy in the display dumps' RGBA order, written in `directory`."""
    with open(raw, "rb") as source:
        data = bytearray(source.read())
    data[0::4], data[2::4] = data[2::4], data[0::4]
    copy = os.path.join(directory, os.path.basename(raw)[:-len(".raw")] + "_rgba.raw")
    with open(copy, "wb") as target:
        target.write(data)
    return copy


def agrees_with_model(raw, index, clear=0):
    compare = subprocess.run([sys.executable, os.path.join(HERE, "model.py"), "compare", raw,
                              str(index), "--clear", str(clear)], stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True)
    print(compare.stdout.rstrip())
    return compare.returncode == 0


# The pad run's vertical blank: 10 frames a second leave 6 s between the first and the middle
# dumped frame, for a key press that takes milliseconds to reach the window.
PAD_VBLANK_HZ = 10
# The pad run's hang guard, as long as the whole run's: it ends at about the middle frame, but a
# loaded machine renders on the CPU at a fraction of its usual speed (the whole piped run has taken
# 164 s beside a stress run).
PAD_TIMEOUT_SECONDS = RUN_TIMEOUT_SECONDS


def pad_main(zqport, boot, press_button):
    """Plays the pad with the keyboard of the X display while the demo runs: when the first
    dumped frame is being shown Cross goes down (and stays down), when the middle one is, Options.
    The demo must end with "demo: options at frame k" (k after the middle frame, which read the
    pad before Options went down) and status 0; the first dump must show the first clear colour
    and the middle one the next, as the model draws them. The keys are pressed on the demo's
    output lines, never after a wait on the clock."""
    with tempfile.TemporaryDirectory(prefix="zq_demo_pad_") as root:
        dumps = os.path.join(root, "dump")
        user = prepare_user(root)
        env = demo_environment(root, user, dumps)
        env["ZQ_VBLANK_HZ"] = str(PAD_VBLANK_HZ)
        # On the line the presenter prints when it takes a dumped frame: the buttons to press.
        presses = {"Frame dump 0:": "cross", "Frame dump 1:": "options"}
        pressed = []

        def act(pid, line):
            button = next((b for start, b in presses.items() if line.startswith(start)), None)
            if button is None:
                return True
            if not press(press_button, pid, "down", button):
                return False
            pressed.append((pid, button))
            return True

        status, stdout, failed = run_pressing_keys(zqport, boot, user, env, act)
        for pid, button in pressed:
            press(press_button, pid, "up", button)
        if failed:
            print(stdout)
            return 1
        ended = re.search(r"^demo: options at frame (\d+)$", stdout, re.MULTILINE)
        middle = scene.DUMPED_FRAMES[1]
        if status != 0 or ended is None or not middle < int(ended.group(1)) < scene.FRAMES:
            print(stdout)
            print(f"zqport ended with status {status}; expected 0 and \"demo: options at "
                  f"frame k\" with {middle} < k < {scene.FRAMES}", file=sys.stderr)
            return 1
        print(f"zqport: {ended.group(0)}, status 0")
        messages = [line for line in stdout.splitlines() if "DebugUtilsCallback" in line]
        if messages:
            print("\n".join(messages[:20]))
            print(f"the validation layer spoke {len(messages)} times", file=sys.stderr)
            return 1

        size = f"{scene.WIDTH}x{scene.HEIGHT}"
        for index, clear in ((0, 0), (1, 1)):
            raw = os.path.join(dumps, f"display_{index:03d}_{size}.raw")
            if not os.path.isfile(raw):
                print(f"{raw}: missing", file=sys.stderr)
                failed = True
                continue
            print(f"dump {index}, clear colour {clear}:")
            failed |= not agrees_with_model(raw, index, clear)
        after = os.path.join(dumps, f"display_002_{size}.raw")
        if os.path.exists(after):
            print(f"{after}: dumped, though Options ended the demo before that frame",
                  file=sys.stderr)
            failed = True
        return 1 if failed else 0


# The menu run's overrides, each with the line the saved file must hold: values that the demo's
# settings file does not give, and that leave the demo's frames as they are.
MENU_OVERRIDES = {
    "ZQ_STICK_DEAD_ZONE": ("33", "stick_dead_zone=33"),
    "ZQ_DEFERRED_READBACK": ("0", "deferred_readback=0"),
}


def menu_main(zqport, boot, press_button):
    """Opens the settings menu with Insert when the first dumped frame is taken and closes it with
    Escape at the middle one, with MENU_OVERRIDES in the environment. Opening the menu counts as a
    change (it stores the tab shown), so closing it saves: the demo must end as usual, and the
    settings file must then hold the demo's own settings, the overrides' values and the header."""
    with tempfile.TemporaryDirectory(prefix="zq_demo_menu_") as root:
        user = prepare_user(root)
        config = os.path.join(root, "zq.ini")
        env = demo_environment(root, user, os.path.join(root, "dump"))
        env["ZQ_VBLANK_HZ"] = str(PAD_VBLANK_HZ)
        for variable, (value, _) in MENU_OVERRIDES.items():
            env[variable] = value
        keys = {"Frame dump 0:": "key:Insert", "Frame dump 1:": "key:Escape"}

        def act(pid, line):
            key = next((k for start, k in keys.items() if line.startswith(start)), None)
            return key is None or (press(press_button, pid, "down", key)
                                   and press(press_button, pid, "up", key))

        status, stdout, failed = run_pressing_keys(zqport, boot, user, env, act)
        expected_line = f"demo: {scene.FRAMES} frames"
        if failed or status != 0 or expected_line not in stdout:
            print(stdout)
            print(f"zqport ended with status {status}; expected 0 and \"{expected_line}\"",
                  file=sys.stderr)
            return 1
        print(f"zqport: {expected_line}, status 0")
        with open(config, encoding="utf-8", errors="replace") as file:
            saved = file.read().splitlines()
        print("\n".join(saved))
        # The header first, the demo file's own values, a default, and the overrides.
        wanted = ["# zq settings (in-game menu: Insert / R3+L2)", "window_size=720p", "vsync=1",
                  "async_shaders=0", "stale_readback=1"]
        wanted += [line for _, line in MENU_OVERRIDES.values()]
        missing = [line for line in wanted if line not in saved]
        if missing or saved[:1] != wanted[:1]:
            print(stdout)
            print(f"{config}: lines missing after the menu closed: {missing}", file=sys.stderr)
            return 1
        return 0


def run_pressing_keys(zqport, boot, user, env, act):
    """Runs the demo under zqport with `env` and hands each line of its output, with the process
    id, to `act`, which presses keys and returns False to stop the run. Returns the status, the
    output and whether `act` stopped the run."""
    run, guard = start_zqport(zqport, boot, user, env, PAD_TIMEOUT_SECONDS)
    output = []
    stopped = False
    try:
        for line in run.stdout:
            output.append(line)
            if not act(run.pid, line):
                stopped = True
                run.kill()
                break
        run.wait()
    finally:
        guard.cancel()
    return run.returncode, "".join(output), stopped


def start_zqport(zqport, boot, user, env, timeout_seconds):
    """Starts zqport on `boot` with the user directory `user`, its watchdog at `timeout_seconds`
    and its output piped line by line; returns it and a started guard that kills it 60 s after
    the watchdog should have (cancel the guard once the run has ended)."""
    command = [zqport, boot, "--user", user, "--timeout", str(timeout_seconds)]
    run = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           text=True, errors="replace")
    guard = threading.Timer(timeout_seconds + 60, run.kill)
    guard.start()
    return run, guard


def press(press_button, pid, direction, button):
    """Runs the helper: `direction` ("down" or "up") for `button` in the window of process
    `pid`. False, with the helper's words, when it failed."""
    result = subprocess.run([press_button, str(pid), direction, button], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    print(result.stdout.rstrip())
    return result.returncode == 0


# The FSR run's hang guard: EASU and RCAS run for every frame at the window's size, and on
# lavapipe the run takes about four times as long as the plain one (three minutes on a busy
# machine).
FSR_TIMEOUT_SECONDS = 3 * RUN_TIMEOUT_SECONDS
# How far apart the presented frame's checked pixels lie, in output pixels both ways.
FSR_SAMPLE_STEP = 4


def fsr_main(zqport, boot):
    """Runs the demo with FSR 1 and RCAS on, asking for a 1920x1080 window. The run must end as
    the plain run does (the demo's line, status 0, the validation layer silent), the display dumps
    must agree with the model, and the last dumped frame's presented image must be larger than
    the display buffer both ways and show the model's picture scaled up: every sampled pixel whose
    source texel lies inside a 4 x 4 block of one colour in the model (where neither the upscaler
    nor the sharpening may change anything) must have that colour within 3 steps."""
    with tempfile.TemporaryDirectory(prefix="zq_demo_fsr_") as root:
        dumps = os.path.join(root, "dump")
        user = prepare_user(root)
        settings = os.path.join(root, "zq.ini")
        with open(settings) as f:
            text = f.read()
        for old, new in (("fsr1=0", "fsr1=1"), ("rcas=0", "rcas=1"),
                         ("window_size=720p", "window_size=1080p")):
            if old not in text:
                print(f"demo_settings.ini has no line {old}", file=sys.stderr)
                return 1
            text = text.replace(old, new)
        with open(settings, "w") as f:
            f.write(text)
        if run_zqport(zqport, boot, root, user, dumps, {}, FSR_TIMEOUT_SECONDS) is None:
            return 1
        failed = not display_dumps_agree(dumps)
        # The window manager may fit the window into the screen's work area: any frame larger
        # than the display buffer both ways is upscaled.
        last = len(scene.DUMPED_FRAMES) - 1
        outputs = [n for n in os.listdir(dumps)
                   if re.fullmatch(rf"output_{last:03d}_(\d+)x(\d+)\.raw", n)]
        if len(outputs) != 1:
            print(f"{dumps}: {outputs} presented frames dumped for frame {last}; expected one",
                  file=sys.stderr)
            return 1
        width, height = map(int, re.findall(r"\d+", outputs[0])[1:])
        if width <= scene.WIDTH or height <= scene.HEIGHT:
            print(f"{outputs[0]}: the window is not larger than the display buffer both ways",
                  file=sys.stderr)
            return 1
        raw = os.path.join(dumps, outputs[0])
        return 1 if failed or not upscaled_like_model(raw, last, width, height) else 0


def upscaled_like_model(raw, index, width, height):
    """The presented frame `raw` (B8G8R8A8, width x height) against the model's dump `index`,
    at the sampled pixels in flat areas (see fsr_main)."""
    picture = model.render(scene.DUMPED_FRAMES[index]).pixels
    with open(raw, "rb") as f:
        frame = f.read()
    if len(frame) != width * height * 4:
        print(f"{raw}: {len(frame)} bytes; expected {width * height * 4}", file=sys.stderr)
        return False
    w, h = scene.WIDTH, scene.HEIGHT

    def texel(x, y):
        at = (y * w + x) * 4
        return picture[at:at + 3]

    checked = 0
    wrong = []
    for oy in range(0, height, FSR_SAMPLE_STEP):
        sy = int((oy + 0.5) * h / height - 0.5)
        if not 1 <= sy < h - 2:
            continue
        for ox in range(0, width, FSR_SAMPLE_STEP):
            sx = int((ox + 0.5) * w / width - 0.5)
            if not 1 <= sx < w - 2:
                continue
            colour = texel(sx, sy)
            if any(texel(x, y) != colour for y in range(sy - 1, sy + 3)
                   for x in range(sx - 1, sx + 3)):
                continue
            checked += 1
            at = (oy * width + ox) * 4
            got = (frame[at + 2], frame[at + 1], frame[at])
            if max(abs(a - b) for a, b in zip(got, colour)) > 3:
                wrong.append((ox, oy, got, tuple(colour)))
    samples = (width // FSR_SAMPLE_STEP) * (height // FSR_SAMPLE_STEP)
    print(f"{raw}: {checked} of {samples} sampled pixels in flat areas, {len(wrong)} differ")
    for ox, oy, got, expected in wrong[:10]:
        print(f"  at {ox}, {oy}: {got}, model {expected}", file=sys.stderr)
    # The clear colour fills most of the picture: a frame that shows something else has few
    # flat areas that agree.
    return not wrong and checked > samples // 2


if __name__ == "__main__":
    sys.exit(main())
