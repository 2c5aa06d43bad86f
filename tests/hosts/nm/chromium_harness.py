"""Real headless Chromium driving nmVDWebClient through the test extension.

    with Browser(host_path, output_dir, env) as browser:
        page = browser.open_page(steps)           # the page runs its script
        page.wait_event(lambda m: m['code'] == 'ConnectionOpened')
        page.screenshot('during-transfer.png')    # Page.captureScreenshot over the pipe
        page.continue_with(more_steps)            # the page's {"next": true} step runs them
        messages = page.wait_done()

A fresh profile holds the host manifest (written by vd-nm-manifest) and the
unpacked extension is loaded from the source tree. The extension's page gets
its script from a loopback listener of the test and reports every message it
receives there. Chromium is driven over its remote-debugging pipe (fds 3 and
4): it opens the page in a tab and takes screenshots. Its standard error (and
the host's, which it inherits) goes to chromium.log in the output folder.
Every wait is bounded; the browser and the host end with the test."""
import base64
import fcntl
import http.server
import json
import os
import queue
import shutil
import signal
import subprocess
import tempfile
import threading
import time

from hang_limit import HANG_LIMIT

EXTENSION_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'extension')
EXTENSION_ID = 'pfebbfipiolmmlagcnjgmehmmabogibk'
TIMEOUT = HANG_LIMIT
# The longest a step of the page waits for a message: only a hang reaches it.
PAGE_WAIT = HANG_LIMIT
# How long the listener holds the page's ask for more steps before it tells
# the page to ask again: a pace, not a limit (the page asks until the test
# gives them, however long the test works meanwhile).
NEXT_POLL = 20


def chromium_binary():
    for candidate in ('/usr/lib/chromium/chromium', shutil.which('chromium') or ''):
        if candidate and os.access(candidate, os.X_OK):
            return candidate
    return None


class Listener:
    """The loopback listener: serves the page's script and the steps it asks
    for later, collects its events."""

    def __init__(self):
        self.script = {'steps': []}
        self.next_steps = queue.Queue()
        self.events = queue.Queue()
        self.done = queue.Queue()
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def _answer(self, body=b'{}'):
                # A page that is closed while its request is answered (the
                # test has what it waited for) takes no answer: not an error.
                try:
                    self.send_response(200)
                    self.send_header('Content-Type', 'application/json')
                    self.send_header('Access-Control-Allow-Origin', '*')
                    self.send_header('Content-Length', str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                    self.wfile.flush()
                except (BrokenPipeError, ConnectionResetError):
                    self.close_connection = True

            def do_GET(self):
                if self.path == '/next':
                    # Held until the test gives the steps, at most NEXT_POLL:
                    # then the page is told to ask again.
                    try:
                        answer = {'steps': owner.next_steps.get(timeout=NEXT_POLL)}
                    except queue.Empty:
                        answer = {'steps': [], 'again': True}
                    self._answer(json.dumps(answer).encode())
                else:
                    self._answer(json.dumps(owner.script).encode() if self.path == '/script' else b'{}')

            def do_POST(self):
                body = json.loads(self.rfile.read(int(self.headers.get('Content-Length', 0))) or b'{}')
                if self.path == '/event':
                    owner.events.put(body)
                elif self.path == '/done':
                    owner.done.put(body)
                self._answer()

        self.server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def described(messages):
    """The codes of the page's messages, each of its log's with its text: a
    request the host refused says why only there."""
    return [str(m.get('code')) + (' ' + str(m.get('text')) if m.get('type') == 'Log' else '') for m in messages]


class DevToolsError(AssertionError):
    """The browser answered a call with an error."""


class DevToolsPipe:
    """The remote-debugging pipe: NUL-terminated JSON both ways."""

    def __init__(self, to_browser, from_browser):
        self.to_browser = to_browser
        self.from_browser = from_browser
        self.next_id = 0
        self.answers = {}
        self.lock = threading.Condition()
        self.closed = False
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        pending = b''
        while True:
            chunk = os.read(self.from_browser, 1 << 20)
            if not chunk:
                break
            pending += chunk
            while b'\0' in pending:
                raw, pending = pending.split(b'\0', 1)
                message = json.loads(raw)
                if 'id' in message:
                    with self.lock:
                        self.answers[message['id']] = message
                        self.lock.notify_all()
        with self.lock:
            self.closed = True
            self.lock.notify_all()

    def call(self, method, params=None, session=None, timeout=TIMEOUT):
        with self.lock:
            self.next_id += 1
            call_id = self.next_id
        command = {'id': call_id, 'method': method, 'params': params or {}}
        if session:
            command['sessionId'] = session
        os.write(self.to_browser, json.dumps(command).encode() + b'\0')
        deadline = time.monotonic() + timeout
        with self.lock:
            while call_id not in self.answers:
                left = deadline - time.monotonic()
                if self.closed or left <= 0:
                    raise AssertionError('no answer from the browser to ' + method)
                self.lock.wait(left)
            answer = self.answers.pop(call_id)
        if 'error' in answer:
            raise DevToolsError('%s failed: %r' % (method, answer['error']))
        return answer.get('result', {})


def high_fd(fd):
    """A copy of `fd` numbered 10 or more (so that moving it to 3 or 4 in the
    child cannot clash), the original closed."""
    copy = fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 10)
    os.close(fd)
    return copy


class Page:
    def __init__(self, browser, target, session, listener):
        self.browser = browser
        self.target = target
        self.session = session
        self.listener = listener
        self.seen = []

    def wait_event(self, predicate, timeout=TIMEOUT):
        """Waits until the page reports a message for which predicate holds."""
        deadline = time.monotonic() + timeout
        for message in self.seen:
            if predicate(message):
                return message
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError('the page reported no such message; seen: %r' % described(self.seen))
            try:
                event = self.listener.events.get(timeout=min(left, 1))
            except queue.Empty:
                self._check_done_early()
                continue
            self.seen.append(event['message'])
            if predicate(event['message']):
                return event['message']

    def _check_done_early(self):
        try:
            done = self.listener.done.get_nowait()
        except queue.Empty:
            return
        self.listener.done.put(done)
        if not done.get('ok'):
            raise AssertionError('the page failed: %s; messages: %r' % (done.get('error'), done.get('messages')))

    def continue_with(self, steps):
        """Gives the page the steps its next {"next": true} step runs."""
        self.listener.next_steps.put(steps)

    def screenshot(self, name):
        data = self.browser.devtools.call('Page.captureScreenshot', {'format': 'png'}, session=self.session)['data']
        path = os.path.join(self.browser.output_dir, name)
        with open(path, 'wb') as f:
            f.write(base64.b64decode(data))
        return path

    def wait_done(self, timeout=PAGE_WAIT + 30):
        """The page's whole list of received messages, once its script ended."""
        try:
            done = self.listener.done.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError('the page did not finish; seen: %r' % described(self.seen))
        if not done.get('ok'):
            raise AssertionError('the page failed: %s; messages: %r' % (done.get('error'), done.get('messages')))
        return done['messages']


class Browser:
    def __init__(self, host_path, output_dir, env=None, manifest_helper=None, profile=None):
        """With `profile` (a user data folder whose manifest is already in
        place, such as ~/.config/chromium) no manifest is written and
        `host_path` is not used."""
        self.output_dir = output_dir
        os.makedirs(output_dir, exist_ok=True)
        self.profile = profile or tempfile.mkdtemp(prefix='vd-chromium-')
        if not profile:
            host_path = os.path.abspath(host_path)
            helper = manifest_helper or os.path.join(os.path.dirname(host_path), 'vd-nm-manifest')
            subprocess.run([helper, '--profile', self.profile, '--extension', EXTENSION_ID, '--host', host_path],
                           check=True, stdout=subprocess.DEVNULL)
        self.listener = Listener()
        binary = chromium_binary()
        assert binary, 'chromium is not installed (scripts/setup.sh installs it)'

        to_browser_r, to_browser_w = os.pipe()
        from_browser_r, from_browser_w = os.pipe()
        to_browser_r, from_browser_w = high_fd(to_browser_r), high_fd(from_browser_w)
        # Shared memory goes to /tmp: a container's /dev/shm is often too
        # small for a renderer.
        flags = ['--headless=new', '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--disable-quic',
                 '--no-first-run',
                 '--disable-background-networking', '--disable-component-update', '--disable-sync',
                 '--window-size=1000,720', '--user-data-dir=' + self.profile,
                 '--disable-extensions-except=' + EXTENSION_DIR, '--load-extension=' + EXTENSION_DIR,
                 '--remote-debugging-pipe', 'about:blank']
        command = 'exec "$0" "$@" 3<&%d 4>&%d %d<&- %d>&-' % (to_browser_r, from_browser_w, to_browser_r,
                                                              from_browser_w)
        full_env = dict(os.environ)
        full_env.update(env or {})
        self.log = open(os.path.join(output_dir, 'chromium.log'), 'wb')
        self.process = subprocess.Popen(['/bin/bash', '-c', command, binary] + flags, env=full_env,
                                        pass_fds=(to_browser_r, from_browser_w), stdin=subprocess.DEVNULL,
                                        stdout=self.log, stderr=self.log, process_group=0)
        os.close(to_browser_r)
        os.close(from_browser_w)
        self.devtools = DevToolsPipe(to_browser_w, from_browser_r)

    def open_page(self, steps):
        """Opens the extension's page in a tab; it runs `steps` at once."""
        self.listener.script = {'steps': steps, 'timeout': PAGE_WAIT * 1000}
        url = 'chrome-extension://%s/page.html?listener=%d' % (EXTENSION_ID, self.listener.port)
        deadline = time.monotonic() + TIMEOUT
        # The extension loads after the browser starts: its page is not found
        # before its service worker runs.
        while not any(t.get('url', '').startswith('chrome-extension://%s/' % EXTENSION_ID)
                      for t in self.devtools.call('Target.getTargets')['targetInfos']):
            assert time.monotonic() < deadline, 'the extension did not load'
            time.sleep(0.1)
        while True:
            target = self.devtools.call('Target.createTarget', {'url': url})['targetId']
            session = self.devtools.call('Target.attachToTarget', {'targetId': target, 'flatten': True})['sessionId']
            # A slow page is waited for, never opened twice: a page that has
            # loaded runs its script, and only one may.
            while True:
                href = self._location(session)
                if href.startswith('chrome-extension://'):
                    return Page(self, target, session, self.listener)
                if href.startswith('chrome-error://'):
                    break
                assert time.monotonic() < deadline, 'the page did not load; at %r' % href
                time.sleep(0.1)
            self.devtools.call('Target.closeTarget', {'targetId': target})
            assert time.monotonic() < deadline, 'the extension did not load'
            time.sleep(0.2)

    def _location(self, session):
        """The page's address; empty while it is between documents (the call
        then fails, as no context runs it)."""
        try:
            answer = self.devtools.call('Runtime.evaluate', {'expression': 'location.href'}, session=session)
        except DevToolsError:
            return ''
        return answer.get('result', {}).get('value', '') or ''

    def close(self):
        try:
            self.devtools.call('Browser.close', timeout=10)
            self.process.wait(timeout=20)
        except Exception:
            pass
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
        self.listener.close()
        self.log.close()
        shutil.rmtree(self.profile, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *args):
        self.close()
