#!/usr/bin/env python3
"""The application as the README's install line delivers it, in a temporary prefix.

  installed_app_test.py validate BUILD_DIR APP_ID VERSION
      the installed files: exactly the expected set (licence texts
      included), each icon of its size, a stripped binary, the desktop entry
      (one main category) and the metainfo accepted by the desktop's own
      validators (appstreamcli pedantic) and naming each other, the binary
      and the release; and ./run's tree a release build.
  installed_app_test.py start BUILD_DIR APP_ID VERSION WELCOME_SEEN_TOOL
      the installed binary started as a desktop does it, over a home whose
      settings have the welcome guide seen (by the tool): its entry found
      through XDG_DATA_DIRS, its Exec line run on $VELTRANE_XVFB_DISPLAY until
      its window of the entry's StartupWMClass shows a drawn page, and a
      clean exit when the window is asked to close, as a desktop asks it.
  installed_app_test.py own-hooks BUILD_DIR APP_ID VERSION
      the installed binary carries no measuring hook and reads no
      environment variable of its own: no probe in its symbols or its
      strings (nm, strings), and no VELTRANE_ name among its strings.

The prefix has a space in it, so the Exec line must be quoted to work.
Exit 77 (skipped) when `start` has no display to use.
"""

import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ElementTree

ICON_SIZES = (16, 32, 48, 64, 128, 256, 512)
FIELD_CODES = {"%f", "%F", "%u", "%U", "%d", "%D", "%n", "%N", "%i", "%c", "%k", "%v", "%m"}


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LICENCES = ("LICENSE", "LICENSE-Inter.txt", "LICENSE-CormorantGaramond.txt", "LICENSE-MaterialIcons.txt")
# The main categories of the desktop menu specification: an entry names one,
# or menus may list it twice.
MAIN_CATEGORIES = {"AudioVideo", "Audio", "Video", "Development", "Education", "Game", "Graphics", "Network",
                   "Office", "Science", "Settings", "System", "Utility"}


def readme_install_line():
    """The README's install command, as its words."""
    with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as f:
        for line in f:
            words = line.split("#", 1)[0].split()
            if words[:2] == ["cmake", "--install"]:
                return words
    fail("the README has no `cmake --install` line")


def install(build, prefix):
    """The README's line, on `build` and into `prefix`."""
    words = readme_install_line()
    argv = ["cmake", "--install", build]
    i = 3
    while i < len(words):
        if words[i] == "--prefix":
            argv += ["--prefix", prefix]
            i += 2
        else:
            argv.append(words[i])
            i += 1
    if "--prefix" not in argv:
        argv += ["--prefix", prefix]
    run = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if run.returncode != 0:
        fail("cmake --install failed:\n" + run.stdout)


def elf_sections(path):
    """The names of an ELF64 little-endian file's sections."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        fail(path + " is not a 64-bit little-endian ELF file")
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
    def header(i):
        return struct.unpack_from("<IIQQQQ", data, shoff + i * shentsize)
    names_offset = header(shstrndx)[4]
    names = []
    for i in range(shnum):
        start = names_offset + header(i)[0]
        names.append(data[start:data.index(b"\0", start)].decode())
    return names


def run_build_type():
    """The build type ./run configures its tree with."""
    with open(os.path.join(SOURCE, "run"), encoding="utf-8") as f:
        found = re.search(r"-DCMAKE_BUILD_TYPE=(\w+)", f.read())
    return found.group(1) if found else None


def entry_group(path):
    """The keys of the [Desktop Entry] group, values as written."""
    keys, group = {}, None
    with open(path, encoding="utf-8") as f:
        for line in f.read().splitlines():
            if line.startswith("["):
                group = line
            elif group == "[Desktop Entry]" and "=" in line and not line.startswith("#"):
                key, value = line.split("=", 1)
                keys[key.strip()] = value.strip()
    return keys


def exec_argv(value):
    """The program and arguments of an Exec value, the way a desktop reads it:
    the string escapes first, then the quoting, then the field codes."""
    escapes = {"s": " ", "n": "\n", "t": "\t", "r": "\r", "\\": "\\"}
    text, i = "", 0
    while i < len(value):
        if value[i] == "\\" and i + 1 < len(value) and value[i + 1] in escapes:
            text += escapes[value[i + 1]]
            i += 2
        else:
            text += value[i]
            i += 1
    args, current, quoted, started, i = [], "", False, False, 0
    while i < len(text):
        c = text[i]
        if quoted:
            if c == "\\" and i + 1 < len(text) and text[i + 1] in '"`$\\':
                current += text[i + 1]
                i += 1
            elif c == '"':
                quoted = False
            else:
                current += c
        elif c == '"':
            quoted, started = True, True
        elif c in " \t":
            if started:
                args.append(current)
            current, started = "", False
        else:
            current += c
            started = True
        i += 1
    if quoted:
        fail("unterminated quote in Exec=" + value)
    if started:
        args.append(current)
    return [a.replace("%%", "%") for a in args if a not in FIELD_CODES]


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        fail(path + " is not a PNG file")
    return struct.unpack(">II", head[16:24])


def checked_tool(argv):
    run = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    print("$ " + " ".join(argv) + "\n" + run.stdout)
    if run.returncode != 0:
        fail(argv[0] + " rejects " + argv[-1])
    return run.stdout


def validate(build, app_id, version, root):
    prefix = os.path.join(root, "install prefix")
    install(build, prefix)
    entry = f"share/applications/{app_id}.desktop"
    metainfo = f"share/metainfo/{app_id}.metainfo.xml"
    expected = {"bin/veltrane", entry, metainfo, f"share/icons/hicolor/scalable/apps/{app_id}.svg"}
    expected |= {f"share/icons/hicolor/{n}x{n}/apps/{app_id}.png" for n in ICON_SIZES}
    expected |= {f"share/licenses/veltrane/{name}" for name in LICENCES}
    found = set()
    for folder, _, files in os.walk(prefix):
        found |= {os.path.relpath(os.path.join(folder, f), prefix) for f in files}
    if found != expected:
        fail(f"installed files differ: missing {sorted(expected - found)}, unexpected {sorted(found - expected)}")

    for n in ICON_SIZES:
        size = png_size(os.path.join(prefix, f"share/icons/hicolor/{n}x{n}/apps/{app_id}.png"))
        if size != (n, n):
            fail(f"the {n}x{n} icon is {size[0]}x{size[1]}")
    svg = ElementTree.parse(os.path.join(prefix, f"share/icons/hicolor/scalable/apps/{app_id}.svg")).getroot()
    if svg.tag != "{http://www.w3.org/2000/svg}svg":
        fail("the scalable icon is not an SVG document")

    for name in LICENCES:
        source = os.path.join(SOURCE, "LICENSE") if name == "LICENSE" else \
            os.path.join(SOURCE, "assets/fonts" if "Material" not in name else "assets/icons", name)
        with open(source, "rb") as a, open(os.path.join(prefix, "share/licenses/veltrane", name), "rb") as b:
            if a.read() != b.read():
                fail(f"the installed {name} is not the source's")

    # Stripped: the README's line leaves the debug information and the symbol table behind.
    sections = elf_sections(os.path.join(prefix, "bin/veltrane"))
    left = sorted(n for n in sections if n == ".symtab" or n.startswith(".debug"))
    if left:
        fail(f"the installed binary is not stripped: it has {left}")
    if run_build_type() != "Release":
        fail(f"./run builds {run_build_type()!r}, not the release build the README installs")

    # Its hints count too (two main categories is one).
    output = checked_tool(["desktop-file-validate", os.path.join(prefix, entry)])
    if output.strip():
        fail("desktop-file-validate remarks on the entry:\n" + output)
    output = checked_tool(["appstreamcli", "validate", "--no-net", "--pedantic", os.path.join(prefix, metainfo)])
    # Every remark counts, the pedantic ones too, but one: the id's last part
    # is the program's name as the desktop shows it (the window class is
    # "Veltrane"), and a new id would orphan the entries of earlier installs.
    remarks = [line for line in output.splitlines() if re.match(r"^[EWIP]: ", line)
               and "cid-contains-uppercase-letter" not in line]
    if remarks:
        fail("appstreamcli remarks on the metainfo:\n" + "\n".join(remarks))

    keys = entry_group(os.path.join(prefix, entry))
    main = [c for c in keys.get("Categories", "").split(";") if c in MAIN_CATEGORIES]
    if len(main) != 1:
        fail(f"the entry names {len(main)} main categories ({main}), not one")
    if keys.get("Icon") != app_id:
        fail(f"the entry's Icon is {keys.get('Icon')!r}, not the application id")
    if keys.get("StartupWMClass") != "Veltrane":
        fail(f"StartupWMClass is {keys.get('StartupWMClass')!r}, not the window's class Veltrane")
    binary = os.path.join(prefix, "bin/veltrane")
    if exec_argv(keys.get("Exec", "")) != [binary]:
        fail(f"Exec={keys.get('Exec')} does not run {binary}")

    component = ElementTree.parse(os.path.join(prefix, metainfo)).getroot()
    if component.findtext("id") != app_id:
        fail("the metainfo's id is not the application id")
    if component.findtext("launchable[@type='desktop-id']") != app_id + ".desktop":
        fail("the metainfo does not launch the installed entry")
    if component.findtext("provides/binary") != "veltrane":
        fail("the metainfo does not name the binary")
    release = component.find("releases/release")
    if release is None or release.get("version") != version:
        fail(f"the newest release in the metainfo is not this version, {version}")


def find_entry(app_id):
    for folder in os.environ["XDG_DATA_DIRS"].split(":"):
        path = os.path.join(folder, "applications", app_id + ".desktop")
        if folder and os.path.isfile(path):
            return path
    fail(f"no {app_id}.desktop in XDG_DATA_DIRS={os.environ['XDG_DATA_DIRS']}")


def own_hooks(build, root):
    prefix = os.path.join(root, "install prefix")
    install(build, prefix)
    binary = os.path.join(prefix, "bin/veltrane")
    symbols = subprocess.run(["nm", "-C", "--dynamic", binary], stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True).stdout
    strings = subprocess.run(["strings", "-a", binary], stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True).stdout
    found = []
    for where, text in (("symbols", symbols), ("strings", strings)):
        found += [f"{where}: {line.strip()}" for line in text.splitlines()
                  if re.search(r"ShelfProbe|shelf-probe", line)]
    found += [f"strings: {name}" for name in sorted(set(re.findall(r"\bVELTRANE_\w+", strings)))]
    if found:
        fail("the installed binary carries a hook of its own:\n" + "\n".join(found[:20]))


def window_id(display, window_class):
    """The id of the top-level window of `window_class`, if it is mapped."""
    tree = subprocess.run(["xwininfo", "-root", "-children", "-display", display],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True).stdout
    for m in re.finditer(r'^\s*(0x[0-9a-f]+) .*\("[^"]*" "([^"]*)"\)', tree, re.M):
        if m.group(2) == window_class:
            state = subprocess.run(["xwininfo", "-id", m.group(1), "-display", display],
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True).stdout
            if "IsViewable" in state:
                return m.group(1)
    return None


def drawn_colours(display, window):
    """How many colours the window shows: a blank or half-made one shows few."""
    shot = subprocess.run(["import", "-display", display, "-window", window, "png:-"],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    if shot.returncode != 0 or not shot.stdout:
        return 0
    count = subprocess.run(["identify", "-format", "%k", "png:-"], input=shot.stdout,
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        return int(count.stdout.decode().strip() or 0)
    except ValueError:
        return 0


def ask_to_close(display, window):
    """WM_DELETE_WINDOW to `window`, the close a desktop's title bar sends."""
    import ctypes

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("l", ctypes.c_long * 5)]

    class Event(ctypes.Union):
        _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    connection = x11.XOpenDisplay(display.encode())
    if not connection:
        fail("cannot open the display " + display)
    event = Event()
    event.xclient.type = 33  # ClientMessage
    event.xclient.window = int(window, 16)
    event.xclient.message_type = x11.XInternAtom(connection, b"WM_PROTOCOLS", 0)
    event.xclient.format = 32
    event.xclient.l[0] = x11.XInternAtom(connection, b"WM_DELETE_WINDOW", 0)
    x11.XSendEvent(connection, int(window, 16), 0, 0, ctypes.byref(event))
    x11.XFlush(connection)
    x11.XCloseDisplay(connection)


def window_classes(display):
    tree = subprocess.run(["xwininfo", "-root", "-tree", "-display", display],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True).stdout
    return {m.group(2) for m in re.finditer(r'\("([^"]*)" "([^"]*)"\)', tree)}


def start(build, app_id, root, welcome_seen_tool):
    display = os.environ.get("VELTRANE_XVFB_DISPLAY")
    if not display:
        print("the installed application needs an X display (run through scripts/own-xvfb.sh)")
        sys.exit(77)
    prefix = os.path.join(root, "install prefix")
    install(build, prefix)
    home = os.path.join(root, "home")
    os.makedirs(os.path.join(home, "runtime"), mode=0o700)
    # A used home: a first start would show the welcome guide over the shelf.
    seed = subprocess.run([welcome_seen_tool, os.path.join(home, ".local/share/Veltrane")],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          env=dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"))
    if seed.returncode != 0:
        fail("the home could not be prepared:\n" + seed.stdout)
    env = {k: v for k, v in os.environ.items()
           if k not in ("DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY", "XDG_DATA_HOME",
                        "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME")}
    # The prefix first, as a desktop reads it; the system's data after it.
    env["XDG_DATA_DIRS"] = os.path.join(prefix, "share") + ":/usr/share"
    os.environ["XDG_DATA_DIRS"] = env["XDG_DATA_DIRS"]
    env.update(HOME=home, XDG_RUNTIME_DIR=os.path.join(home, "runtime"), DISPLAY=display,
               QT_QPA_PLATFORM="xcb",
               ASAN_OPTIONS=env.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
    keys = entry_group(find_entry(app_id))
    argv = exec_argv(keys["Exec"])
    log_path = os.path.join(root, "app.log")
    with open(log_path, "w") as log:
        app = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE, stdout=log, stderr=subprocess.STDOUT,
                               cwd=home, text=True)

    def log_tail():
        with open(log_path, errors="replace") as f:
            return "".join(f.readlines()[-40:])

    try:
        # A drawn page shows the shelf's text and cards: far more colours
        # than the blank or plain window of a start still under way.
        deadline, window, colours = time.monotonic() + 180, None, 0
        while colours < 64:
            if app.poll() is not None:
                fail(f"the application ended ({app.returncode}) before showing its window:\n" + log_tail())
            if time.monotonic() > deadline:
                fail(f"no drawn window of class {keys.get('StartupWMClass')!r} in time "
                     f"(classes: {sorted(window_classes(display))}):\n" + log_tail())
            window = window_id(display, keys.get("StartupWMClass"))
            colours = drawn_colours(display, window) if window else 0
            if colours < 64:
                time.sleep(0.5)
        print(f"shown: window {window}, {colours} colours")
        ask_to_close(display, window)
        try:
            code = app.wait(60)
        except subprocess.TimeoutExpired:
            fail("the application did not quit:\n" + log_tail())
        if code != 0:
            fail(f"the application quit with {code}:\n" + log_tail())
    finally:
        if app.poll() is None:
            app.kill()
            app.wait()


def main():
    mode = sys.argv[1] if len(sys.argv) > 1 else ""
    if (mode, len(sys.argv)) not in (("validate", 5), ("own-hooks", 5), ("start", 6)):
        print(__doc__, file=sys.stderr)
        return 2
    build, app_id, version = sys.argv[2:5]
    root = tempfile.mkdtemp(prefix="veltrane-install-")
    try:
        if mode == "validate":
            validate(build, app_id, version, root)
        elif mode == "own-hooks":
            own_hooks(build, root)
        else:
            start(build, app_id, root, sys.argv[5])
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
