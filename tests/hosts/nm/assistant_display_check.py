#!/usr/bin/env python3
"""The real assistant on a display of the test's own that goes away or does
not answer. A host in miniature (vd_proxy_client, tests/passgate) loads the
registered proxy, which starts the assistant with the display in its
environment; the assistant calls the test peer.

    assistant_display_check.py <case> <vd_proxy_client> <output folder>

Cases:
  display_killed   the X server is killed while an upload runs: the upload
                   completes, the assistant lives on, takes the next one and
                   ends at SIGTERM.
  display_stopped  the X server is stopped (SIGSTOP) before the assistant
                   starts: the start completes without windows well within
                   the proxy's wait, and SIGTERM ends the assistant.

Prints "ok" when the case holds; screenshots and logs stay in the output
folder."""
import json
import os
import queue
import signal
import subprocess
import sys
import tempfile
import threading
import time

from assistant_process import alive, assistant_pid, end_process, register
from chromium_check import sha256_tree, transfer_folders
from desktop_display import DesktopDisplay
from hang_limit import HANG_LIMIT
from peer_process import CALLER_TOKEN, TIMEOUT, PeerProcess, end_by_input

# The proxy waits up to 60 s for an assistant it started, so a line of the
# host may take that long; only a hang reaches this.
HOST_WAIT = HANG_LIMIT


def expect(actual, wanted, what=''):
    assert actual == wanted, '%s\n  got:    %r\n  wanted: %r' % (what, actual, wanted)


class ProxyClient:
    """vd_proxy_client with its line protocol: "exec <json>" answers
    "result 0x...", notifications come as "notify <json>"."""

    def __init__(self, path, env, log):
        self.log = open(log, 'wb')
        self.process = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log,
                                        env=env)
        self.lines = queue.Queue()
        self.heard = []  # notifications, parsed, in order
        threading.Thread(target=self._read, daemon=True).start()
        expect(self._line(), 'ready', 'the host')

    def _read(self):
        for raw in self.process.stdout:
            self.lines.put(raw.decode(errors='replace').rstrip('\n'))
        self.lines.put(None)

    def _line(self, watched=None):
        """The host's next line; fails at once when the process `watched`
        ends before it."""
        deadline = time.monotonic() + HOST_WAIT
        while True:
            try:
                line = self.lines.get(timeout=1)
                break
            except queue.Empty:
                assert watched is None or alive(watched), 'the assistant ended'
                assert time.monotonic() < deadline, 'the host said nothing for %d s' % HOST_WAIT
        assert line is not None, 'the host ended'
        if line.startswith('notify '):
            self.heard.append(json.loads(line[len('notify '):]))
        return line

    def command(self, line):
        """A command; its "result" line."""
        self.process.stdin.write((line + '\n').encode())
        self.process.stdin.flush()
        while True:
            answer = self._line()
            if answer.startswith('result '):
                return answer

    def wait(self, code, count=1, watched=None):
        """Waits until `count` notifications with this code were heard (and
        the process `watched` lives)."""
        while sum(1 for m in self.heard if m.get('code') == code) < count:
            self._line(watched)

    def close(self):
        end_by_input(self.process)
        self.log.close()

    def __enter__(self):
        return self

    def __exit__(self, *args):
        self.close()


def upload_request(port, docs):
    """StartUpload of every file below `docs` to the test peer."""
    files = []
    for folder, _, names in os.walk(docs):
        relative = os.path.relpath(folder, os.path.dirname(docs)) + '/'
        files += [{'file_path': os.path.join(folder, name), 'relative_path': relative} for name in sorted(names)]
    return json.dumps({'version': '8.2.0x431', 'type': 'Request', 'code': 'StartUpload', 'who': CALLER_TOKEN,
                       'who_plus': 'caller', 'host_addr': '127.0.0.1', 'host_port': str(port), 'files_ul': files})


def connection_codes(client):
    return [m['code'] for m in client.heard if m['code'].startswith('Connection')]


def wait_end(pid):
    """Waits for a process to end; False when it is still there after the
    hang limit."""
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        if not alive(pid):
            return True
        time.sleep(0.05)
    return False


def case_display_killed(client_path, output):
    register()
    assistant = None
    try:
        with DesktopDisplay(output) as display, tempfile.TemporaryDirectory() as tmp:
            docs, sent, _, received = transfer_folders(tmp, {'a.txt': b'hello\n', 'sub/big.bin': os.urandom(8 << 20)})
            env = dict(os.environ, **display.env())
            with PeerProcess(os.path.join(tmp, 'peer'), receive=received,
                             log=os.path.join(output, 'test-peer.log')) as peer, \
                    ProxyClient(client_path, env, os.path.join(output, 'host.log')) as client:
                peer.pause_on('PROGRESS 1 2')  # the peer's first bytes of a file
                expect(client.command('exec ' + upload_request(peer.port(), docs)), 'result 0x00000000')
                display.wait_window('^Vondrel Web Assistant$')  # the layer draws the status window
                peer.wait_paused()
                assistant = assistant_pid()
                assert assistant, 'no assistant serves the runtime folder'
                display.screenshot('before-the-display-goes.png')

                # The X server goes, as at a logout or a crash.
                display.server.kill()
                display.server.wait()
                peer.resume()
                client.wait('ConnectionClosed', watched=assistant)
                expect(connection_codes(client), ['ConnectionOpened', 'ConnectionCompleted', 'ConnectionClosed'],
                       'the upload while the display went away')
                expect(sha256_tree(received), sent, 'the files the peer received')
                assert alive(assistant), 'the assistant ended with its display'

                # It goes on without a display: it answers and sends again.
                expect(client.command('ping'), 'result 0x00000000')
                again = os.path.join(tmp, 'again')
                os.makedirs(os.path.join(again, 'Docs'))
                with open(os.path.join(again, 'Docs', 'b.txt'), 'wb') as f:
                    f.write(b'after the display\n')
                expect(client.command('exec ' + upload_request(peer.port(), os.path.join(again, 'Docs'))),
                       'result 0x00000000')
                client.wait('ConnectionClosed', 2, watched=assistant)
                expect(connection_codes(client)[3:], ['ConnectionOpened', 'ConnectionCompleted', 'ConnectionClosed'],
                       'the upload after the display went away')
                with open(os.path.join(received, 'Docs', 'b.txt'), 'rb') as f:
                    expect(f.read(), b'after the display\n')
                expect(assistant_pid(), assistant, 'the assistant that serves the runtime folder')
                os.kill(assistant, signal.SIGTERM)
                assert wait_end(assistant), 'SIGTERM does not end the assistant'
    finally:
        pid = assistant_pid()
        if pid:
            end_process(pid)


def case_display_stopped(client_path, output):
    register()
    with DesktopDisplay(output) as display:
        # A display that takes connections and never answers: a stopped X
        # server (or a dead ssh -X tunnel).
        os.kill(display.server.pid, signal.SIGSTOP)
        try:
            env = dict(os.environ, **display.env())
            with ProxyClient(client_path, env, os.path.join(output, 'host.log')) as client:
                # The proxy starts the assistant and waits up to 60 s for it:
                # the start completes, without windows.
                expect(client.command('exec not json'), 'result 0x00000000', 'the request that starts the assistant')
                client.wait('Error')
                assistant = assistant_pid()
                assert assistant, 'no assistant serves the runtime folder'
                try:
                    expect(client.command('ping'), 'result 0x00000000')
                    os.kill(assistant, signal.SIGTERM)
                    assert wait_end(assistant), 'SIGTERM does not end the assistant'
                finally:
                    end_process(assistant)
        finally:
            os.kill(display.server.pid, signal.SIGCONT)


if __name__ == '__main__':
    name, client_program, output_root = sys.argv[1:4]
    folder = os.path.join(output_root, name)
    os.makedirs(folder, exist_ok=True)
    globals()['case_' + name](client_program, folder)
    print('ok')
