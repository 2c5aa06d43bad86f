"""A display of the test's own (Xvfb on a free display number) and a person
in front of it (xdotool), for the real windows of the host and the assistant.

    with DesktopDisplay(output_dir) as display:
        env = display.env()                          # DISPLAY for the programs
        window = display.wait_window('^Upload$')
        display.paste(window, '/tmp/x/Docs')         # into the chooser's location bar
        display.key(window, 'Return')
        display.screenshot('chooser.png')

Xvfb picks the display number itself (-displayfd), so tests running side by
side never share one. Every wait polls for its condition until a generous
deadline; the display and what runs on it end with the block."""
import ctypes
import ctypes.util
import functools
import os
import shutil
import subprocess
import time

from hang_limit import HANG_LIMIT

TIMEOUT = HANG_LIMIT
SUPPRESSIONS = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'desktop-leaks.supp')


def leak_options():
    """LSAN_OPTIONS for a program that draws with the GTK layer: fontconfig
    keeps a cache for the process's life, which LeakSanitizer would report at
    the end of each program (and list what it left out, on standard error)."""
    leaks = os.environ.get('LSAN_OPTIONS', '')
    return leaks + (':' if leaks else '') + 'suppressions=' + SUPPRESSIONS + ':print_suppressions=0'


def tools_missing():
    """The programs these tests need that are not installed (scripts/setup.sh
    installs them)."""
    return [tool for tool in ('Xvfb', 'xdotool', 'xclip', 'import') if not shutil.which(tool)]


class DesktopDisplay:
    def __init__(self, output_dir, width=1920, height=1080):
        self.output_dir = output_dir
        self.width, self.height = width, height
        stale = os.path.join(output_dir, 'timeout.png')
        if os.path.exists(stale):
            os.remove(stale)
        read_end, write_end = os.pipe()
        self.log = open(os.path.join(output_dir, 'xvfb.log'), 'wb')
        self.server = subprocess.Popen(
            ['Xvfb', '-displayfd', str(write_end), '-screen', '0', '%dx%dx24' % (width, height), '-nolisten', 'tcp',
             '-noreset'], pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log)
        os.close(write_end)
        number = b''
        deadline = time.monotonic() + TIMEOUT
        while not number.endswith(b'\n'):
            assert time.monotonic() < deadline, 'Xvfb did not start'
            chunk = os.read(read_end, 16)
            assert chunk, 'Xvfb ended at once; see xvfb.log'
            number += chunk
        os.close(read_end)
        self.display = ':' + number.decode().strip()

    def env(self):
        """The environment that puts a program on this display: no test
        script answers its windows, the person here does."""
        return {'DISPLAY': self.display, 'VONDREL_UI_SCRIPT': '', 'WAYLAND_DISPLAY': '', 'GTK_USE_PORTAL': '0',
                'NO_AT_BRIDGE': '1', 'LSAN_OPTIONS': leak_options()}

    def run(self, *args, check=True):
        env = dict(os.environ, DISPLAY=self.display)
        result = subprocess.run(list(args), env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=TIMEOUT)
        if check and result.returncode != 0:
            raise AssertionError('%s failed: %s' % (' '.join(args), result.stderr.decode(errors='replace')))
        return result.stdout.decode(errors='replace')

    def windows(self, name):
        """The visible windows whose title matches the regular expression."""
        out = self.run('xdotool', 'search', '--onlyvisible', '--name', name, check=False)
        return [int(w) for w in out.split()]

    def wait_until(self, condition, what, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        while True:
            value = condition()
            if value:
                return value
            if time.monotonic() > deadline:
                self.screenshot('timeout.png')
                raise AssertionError('on the display: ' + what + ' (see timeout.png)')
            time.sleep(0.1)

    def wait_window(self, name, timeout=TIMEOUT):
        return self.wait_until(lambda: (self.windows(name) or [None])[0], 'no window %r' % name, timeout)

    def geometry(self, window, check=True):
        """(x, y, width, height) of a window on the screen; unchecked, a
        window that is gone has (0, 0, 0, 0)."""
        values = {'X': 0, 'Y': 0, 'WIDTH': 0, 'HEIGHT': 0}
        for line in self.run('xdotool', 'getwindowgeometry', '--shell', str(window), check=check).splitlines():
            key, _, value = line.partition('=')
            if key in values:
                values[key] = int(value)
        return values['X'], values['Y'], values['WIDTH'], values['HEIGHT']

    def click(self, window, x, y):
        """A left click at (x, y) of the window (no window manager here: the
        pointer also gives the window the keyboard)."""
        self.run('xdotool', 'mousemove', '--window', str(window), str(x), str(y), 'click', '1')

    def key(self, window, *keys):
        """Keys to a window: it gets the keyboard first (without a window
        manager a window that was clicked keeps it)."""
        self.run('xdotool', 'mousemove', '--window', str(window), '5', '5')
        self.run('xdotool', 'windowfocus', '--sync', str(window))
        self.run('xdotool', 'key', '--delay', '50', *keys)

    def _x11(self):
        x11 = ctypes.CDLL(ctypes.util.find_library('X11'))
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XInternAtom.restype = ctypes.c_ulong
        x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x11.XGetSelectionOwner.restype = ctypes.c_ulong
        x11.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
        x11.XFlush.argtypes = [ctypes.c_void_p]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        connection = x11.XOpenDisplay(self.display.encode())
        assert connection, 'cannot open ' + self.display
        return x11, connection

    def clipboard_owner(self):
        """The X window that owns the clipboard now (0 for none)."""
        x11, connection = self._x11()
        try:
            return x11.XGetSelectionOwner(connection, x11.XInternAtom(connection, b'CLIPBOARD', 0))
        finally:
            x11.XCloseDisplay(connection)

    def close_box(self, window):
        """What a window manager sends when the close box is clicked
        (WM_DELETE_WINDOW); there is no window manager here to draw one."""
        class ClientMessage(ctypes.Structure):
            _fields_ = [('type', ctypes.c_int), ('serial', ctypes.c_ulong), ('send_event', ctypes.c_int),
                        ('display', ctypes.c_void_p), ('window', ctypes.c_ulong), ('message_type', ctypes.c_ulong),
                        ('format', ctypes.c_int), ('data', ctypes.c_long * 5), ('pad', ctypes.c_long * 12)]
        x11, connection = self._x11()
        try:
            event = ClientMessage(type=33, window=window, format=32,  # ClientMessage
                                  message_type=x11.XInternAtom(connection, b'WM_PROTOCOLS', 0))
            event.data[0] = x11.XInternAtom(connection, b'WM_DELETE_WINDOW', 0)
            assert x11.XSendEvent(connection, window, 0, 0, ctypes.byref(event)), 'the close request was not sent'
            x11.XFlush(connection)
        finally:
            x11.XCloseDisplay(connection)

    def paste(self, window, text):
        """Puts `text` into a file chooser's location bar by pasting it (typed
        key by key, the bar's completion would race with the keys). Returns
        once the chooser has taken the text, so that a key after it comes
        after the text."""
        before = self.clipboard_owner()
        clip = subprocess.Popen(['xclip', '-quiet', '-selection', 'clipboard', '-loops', '1'],
                                stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                env=dict(os.environ, DISPLAY=self.display))
        try:
            clip.stdin.write(text.encode())
            clip.stdin.close()
            self.wait_until(lambda: self.clipboard_owner() not in (0, before), 'xclip does not hold the text')
            self.key(window, 'ctrl+l')
            self.key(window, 'ctrl+v')
            clip.wait(timeout=TIMEOUT)  # it ends once it has given the text
        finally:
            if clip.poll() is None:
                clip.kill()
                clip.wait()

    def screenshot(self, name, window='root'):
        path = os.path.join(self.output_dir, name)
        self.run('import', '-window', str(window), path)
        return path

    def pixels(self, window):
        """(width, height, rgb bytes) of a window as shown now."""
        data = subprocess.run(['import', '-window', str(window), '-depth', '8', 'ppm:-'],
                              env=dict(os.environ, DISPLAY=self.display), stdout=subprocess.PIPE, check=True,
                              timeout=TIMEOUT).stdout
        return parse_ppm(data)

    def find_text(self, window, text, area=None, ink=(0, 0, 0), paper=(255, 255, 255)):
        """Where the window shows `text` whole, drawn as the desktop layer
        draws it (in `ink` on `paper`): the window's (x, y) of the text's
        first inked pixel, None when it does not show. Within `area` (x, y,
        w, h) when given."""
        return find_image(self.pixels(window), text_image(text, ink, paper), paper, area)

    def count_color(self, window, color, area=None):
        """How many pixels of the window (or of its area x, y, w, h) have the colour."""
        width, height, rgb = self.pixels(window)
        x0, y0, w, h = area or (0, 0, width, height)
        wanted = bytes(color)
        count = 0
        for y in range(y0, min(y0 + h, height)):
            row = rgb[(y * width + x0) * 3:(y * width + min(x0 + w, width)) * 3]
            count += sum(1 for i in range(0, len(row), 3) if row[i:i + 3] == wanted)
        return count

    def close(self):
        if self.server.poll() is None:
            self.server.terminate()
            try:
                self.server.wait(timeout=TIMEOUT)
            except subprocess.TimeoutExpired:
                self.server.kill()
                self.server.wait()
        self.log.close()

    def __enter__(self):
        return self

    def __exit__(self, *args):
        self.close()


def parse_ppm(data):
    """(width, height, rgb bytes) of a binary PPM (P6, 8 bits)."""
    fields, at = [], 2
    while len(fields) < 3:
        while data[at:at + 1].isspace():
            at += 1
        start = at
        while not data[at:at + 1].isspace():
            at += 1
        fields.append(int(data[start:at]))
    return fields[0], fields[1], data[at + 1:]


@functools.lru_cache(maxsize=None)
def text_image(text, ink, paper):
    """(width, height, rgb bytes) of `text` as the desktop layer draws it
    (vd_text_image, whose path is VD_TEXT_IMAGE_PATH). Each text is drawn
    once: a wait that looks for the same texts again and again runs no
    program per look (`ink` and `paper` are tuples)."""
    hex_colour = lambda c: '%02X%02X%02X' % tuple(c)
    data = subprocess.run([os.environ['VD_TEXT_IMAGE_PATH'], hex_colour(ink), hex_colour(paper), text],
                          env=dict(os.environ, LSAN_OPTIONS=leak_options()), stdout=subprocess.PIPE, check=True,
                          timeout=TIMEOUT).stdout
    return parse_ppm(data)


def find_image(screen, needle, paper, area=None):
    """Where the inked part of `needle` (its pixels that are not `paper`)
    shows on `screen` (both (width, height, rgb)): the (x, y) of that part's
    top left, within `area` (x, y, w, h) when given; None when it does not."""
    width, height, rgb = screen
    nw, nh, pixels = needle
    background = bytes(paper)
    rows = [pixels[y * nw * 3:(y + 1) * nw * 3] for y in range(nh)]
    inked = [y for y in range(nh) if rows[y] != background * nw]
    if not inked:
        return None
    columns = [x for x in range(nw) if any(rows[y][x * 3:x * 3 + 3] != background for y in inked)]
    left, right = columns[0], columns[-1] + 1
    part = [rows[y][left * 3:right * 3] for y in range(inked[0], inked[-1] + 1)]
    key = max(range(len(part)), key=lambda i: len(part[i]) - part[i].count(background[0]))
    x0, y0, w, h = area or (0, 0, width, height)
    x1, y1 = min(x0 + w, width), min(y0 + h, height)
    for y in range(max(y0, 0) + key, y1 - (len(part) - key) + 1):
        line = rgb[y * width * 3:(y + 1) * width * 3]
        at = line.find(part[key], x0 * 3)
        while at >= 0 and at // 3 + (right - left) <= x1:
            top = y - key
            if at % 3 == 0 and all(rgb[(top + i) * width * 3 + at:(top + i) * width * 3 + at + len(part[i])] == part[i]
                                   for i in range(len(part))):
                return at // 3, top
            at = line.find(part[key], at + 1)
    return None
