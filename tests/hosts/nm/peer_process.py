"""The test peer program (tests/peer, vd_test_peer) as a server for the host's
tests: it listens on 127.0.0.1, receives the caller's uploads into a folder
and sends the files offered to the caller. Its path comes from the
environment (VD_TEST_PEER_PATH); its standard error goes to a log file.

    with PeerProcess(folder, receive=os.path.join(folder, 'in'), log=path) as peer:
        port = peer.port()
        file_id = peer.offer('Docs/sub', '/path/of/a/file')

Its lines are described at the top of tests/peer/program/test_peer_main.cpp.
Every wait is bounded; the peer ends with the block (end of its input, then
SIGKILL if it does not go)."""
import contextlib
import os
import queue
import signal
import socket
import subprocess
import threading
import time

from hang_limit import HANG_LIMIT

TIMEOUT = HANG_LIMIT
# The token the caller presents ("who"): the peer keeps a contact that
# answers it. The second is the peer's own.
CALLER_TOKEN = 'J_1001_5'
SERVER_TOKEN = 'J_7_9'


def end_by_input(process):
    """Closes the standard input of `process`, which ends it; kills it when
    it has not ended within TIMEOUT."""
    try:
        process.stdin.close()
    except OSError:
        pass
    try:
        process.wait(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


@contextlib.contextmanager
def closed_port():
    """A TCP port on 127.0.0.1 that nobody listens on while the block runs:
    a socket holds it, bound and never listening, so that a call to it is
    refused and no other program takes it meanwhile (no fixed port, which
    something may serve, and no privilege)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as holder:
        holder.bind(('127.0.0.1', 0))
        yield holder.getsockname()[1]


class PeerProcess:
    def __init__(self, folder, receive=None, rights='CFSR', log=None):
        os.makedirs(folder, exist_ok=True)
        command = [os.environ['VD_TEST_PEER_PATH'], '--folder', folder, '--method', 'TCP/IP',
                   '--token', SERVER_TOKEN, '--caller', CALLER_TOKEN, '--rights', rights]
        if receive:
            os.makedirs(receive, exist_ok=True)
            command += ['--receive', receive]
        env = dict(os.environ)
        env['TMPDIR'] = os.path.join(folder, 'tmp')
        os.makedirs(env['TMPDIR'], exist_ok=True)
        self.log = open(log or os.devnull, 'wb')
        self.lines = []  # every line so far, in order
        self._queue = queue.Queue()
        self._scanned = 0
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log,
                                        env=env)
        threading.Thread(target=self._read, daemon=True).start()
        self._port = None
        self._pause_prefix = None
        self.paused = threading.Event()

    def _read(self):
        for raw in self.process.stdout:
            line = raw.decode(errors='replace').rstrip('\n')
            if self._pause_prefix and line.startswith(self._pause_prefix) and not self.paused.is_set():
                os.kill(self.process.pid, signal.SIGSTOP)
                self.paused.set()
            self._queue.put(line)
        self._queue.put(None)

    def pause_on(self, prefix):
        """Stops the peer (SIGSTOP) as soon as it writes a line that starts
        with `prefix`, once; `paused` is set then. A transfer it is part of
        stays where it is until resume(). Asked again after a resume(), it
        stops the peer at the next such line."""
        self.resume()
        self.paused.clear()
        self._pause_prefix = prefix

    def resume(self):
        if self.paused.is_set() and self.process.poll() is None:
            os.kill(self.process.pid, signal.SIGCONT)

    def wait_paused(self, timeout=TIMEOUT):
        """Waits until pause_on's line has come; raises, naming the lines
        the peer wrote so far, when the time passes first."""
        if not self.paused.wait(timeout):
            raise AssertionError('the test peer received nothing; its lines: %r' % self.said())

    def said(self):
        """Every line the peer wrote so far (also those no wait has read)."""
        while True:
            try:
                self.lines.append(self._queue.get_nowait())
            except queue.Empty:
                return [line for line in self.lines if line is not None]

    def wait_line(self, prefix, timeout=TIMEOUT):
        """The rest of the next line that starts with `prefix`; raises when the
        output ends, a "FAILED" line comes or the time passes."""
        deadline = time.monotonic() + timeout
        while True:
            while self._scanned < len(self.lines):
                line = self.lines[self._scanned]
                self._scanned += 1
                if line is None:
                    raise AssertionError('the test peer ended; its lines: %r' % self.lines[:-1])
                if line.startswith(prefix):
                    return line[len(prefix):]
                if line.startswith('FAILED'):
                    raise AssertionError('the test peer failed: ' + line)
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError('no %r line from the test peer; its lines: %r' % (prefix, self.lines))
            try:
                self.lines.append(self._queue.get(timeout=left))
            except queue.Empty:
                pass

    def port(self):
        if self._port is None:
            self._port = int(self.wait_line('PORT '))
        return self._port

    def offer(self, relative, path):
        """Queues the file at `path` for the caller, in folder `relative`
        ('/' between folders; empty for none); its record id."""
        self.process.stdin.write(('OFFER %s %s\n' % (relative or '.', path)).encode())
        self.process.stdin.flush()
        return int(self.wait_line('OFFERED '))

    def stop(self):
        """Ends the peer; its exit status."""
        self._pause_prefix = None
        self.resume()
        end_by_input(self.process)
        self.log.close()
        return self.process.returncode

    def __enter__(self):
        return self

    def __exit__(self, *args):
        self.stop()
