#!/usr/bin/env python3
"""Crafted frames on nmVDWebClient's standard input, its output read back
with struct and json: framing, limits, endings and the core's request table.

    frames_check.py <case> <nmVDWebClient> <nm_fake_host>

Prints "ok" and exits 0 when the case holds; otherwise raises with the reason.
The fake host is the real host with a stand-in proxy and choosers (see
fake/nm_fake_host.cpp)."""
import json
import os
import re
import select
import shutil
import struct
import subprocess
import sys
import tempfile
import time

from assistant_process import alive, assistant_pid, end_process, register
from hang_limit import HANG_LIMIT
from peer_process import closed_port

MAX_OUTPUT = 1024 * 1024
MAX_INPUT = 64 * 1024 * 1024
TIMEOUT = HANG_LIMIT


def frame(message):
    """One input frame of a JSON value, a text or raw bytes."""
    if isinstance(message, (dict, list)):
        message = json.dumps(message)
    if isinstance(message, str):
        message = message.encode('utf-8')
    return struct.pack('<I', len(message)) + message


def request(code, **keys):
    return frame(dict(type='Request', code=code, **keys))


def parse_frames(data):
    """Every output frame, checked: whole, at most 1 MiB, a JSON object with
    "version", "type" and "code" first."""
    frames, offset = [], 0
    while offset < len(data):
        assert offset + 4 <= len(data), 'output ends inside a prefix'
        (n,) = struct.unpack_from('<I', data, offset)
        assert 0 < n <= MAX_OUTPUT, 'output frame of %d bytes' % n
        body = data[offset + 4:offset + 4 + n]
        assert len(body) == n, 'output ends inside a message'
        pairs = json.loads(body.decode('utf-8'), object_pairs_hook=lambda p: p)
        assert [k for k, _ in pairs[:3]] == ['version', 'type', 'code'], pairs
        value = json.loads(body.decode('utf-8'))
        assert value['version'] == '8.2.0x431', value
        frames.append(value)
        offset += 4 + n
    return frames


class Run:
    def __init__(self, returncode, frames):
        self.returncode = returncode
        self.frames = frames

    def logs(self, with_operations=False):
        """The log records as "LEVEL text", without the lines naming operations."""
        return ['%s %s' % (f['code'], f['text']) for f in self.frames
                if f['type'] == 'Log' and (with_operations or '::' not in f['text'])]

    def page(self):
        """Everything but log records."""
        return [f for f in self.frames if f['type'] != 'Log']


def run(host, data, env=None, timeout=TIMEOUT):
    full_env = dict(os.environ)
    full_env.update(env or {})
    done = subprocess.run([host, 'chrome-extension://glffjfikndjlpionafdicdmnabalmoec/'], input=data,
                          stdout=subprocess.PIPE, env=full_env, timeout=timeout)
    assert done.returncode >= 0, 'host ended by signal %d' % -done.returncode
    return Run(done.returncode, parse_frames(done.stdout))


class Session:
    """A host kept running (its path, or a command that runs it): frames go in
    as the test sends them, and the test waits for the frames it expects
    before it ends the input."""

    def __init__(self, host, env=None):
        full_env = dict(os.environ)
        full_env.update(env or {})
        command = [host] if isinstance(host, str) else host
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=full_env)
        self.data = b''

    def send(self, data):
        self.process.stdin.write(data)
        self.process.stdin.flush()

    def wait_for(self, done, timeout=TIMEOUT):
        """Reads until done(frames) holds; the frames read so far."""
        deadline = time.monotonic() + timeout
        fd = self.process.stdout.fileno()
        while True:
            frames = parse_frames(self.data[:self._whole()])
            if done(frames):
                return frames
            left = deadline - time.monotonic()
            assert left > 0, 'timed out; frames so far: %r' % [f.get('code') for f in frames]
            if select.select([fd], [], [], left)[0]:
                chunk = os.read(fd, 1 << 20)
                assert chunk, 'the host ended early'
                self.data += chunk

    def _whole(self):
        """The length of the whole frames read so far."""
        offset = 0
        while offset + 4 <= len(self.data):
            (n,) = struct.unpack_from('<I', self.data, offset)
            if offset + 4 + n > len(self.data):
                break
            offset += 4 + n
        return offset

    def close(self):
        self.process.stdin.close()
        rest = self.process.stdout.read()
        self.process.wait(timeout=TIMEOUT)
        assert self.process.returncode >= 0, 'host ended by signal %d' % -self.process.returncode
        return Run(self.process.returncode, parse_frames(self.data + rest))


def codes_seen(*codes):
    return lambda frames: all(any(f['code'] == c for f in frames) for c in codes)


def after_start(result):
    """The frames after the unsolicited start-up frames."""
    for i, f in enumerate(result.frames):
        if f['type'] == 'Response' or (f['type'] == 'Log' and 'instantiate' in f['text']):
            return Run(result.returncode, result.frames[i + 1:])
    raise AssertionError('no start-up frames')


def expect(actual, wanted, what=''):
    assert actual == wanted, '%s\n  got:    %r\n  wanted: %r' % (what, actual, wanted)


INVALID = ['DEBUG CVDWebClientBase::ExecuteRequest', 'DEBUG Invalid request']

# ---- Start and end


def case_startup(real, fake):
    # No proxy: the failure is logged, there is no answer, requests still run.
    result = run(real, b'')
    expect(result.returncode, 0)
    expect(result.logs(True), ['DEBUG CVDWebClientBaseWin::Initialize',
                               'ERROR Failed to instantiate file transfer proxy (0x80040154)'])
    expect(result.page(), [])
    # With a proxy: two records, then the answer, unasked.
    result = run(fake, b'')
    expect(result.returncode, 0)
    expect([(f['type'], f['code'], f.get('text')) for f in result.frames],
           [('Log', 'DEBUG', 'CVDWebClientBaseWin::Initialize'),
            ('Log', 'INFO', 'VDWebClient initialized successfully'),
            ('Response', 'Initialize', None)])
    answer = result.frames[2]
    expect(answer['support_dragdrop'], False)
    record = result.frames[0]
    assert record['module'].endswith('/nm_fake_host'), record
    assert isinstance(record['thread_id'], int), record
    assert time.strptime(record['timestamp'], '%Y-%m-%d %H:%M:%S'), record


def case_end_prefix(real, fake):
    # 0xFFFFFFFF ends the loop: what follows is never run.
    data = request('SetParameter', name='first') + b'\xff\xff\xff\xff' + request('SetParameter', name='second')
    result = run(real, data)
    expect(result.returncode, 0)
    expect(result.logs(), ['ERROR Failed to instantiate file transfer proxy (0x80040154)',
                           'ERROR Invalid plug-in parameter: first'])


def case_cut_input(real, fake):
    whole = request('SetParameter', name='whole')
    for cut, arrived in ((whole + b'\x10\x00', 2), (whole + struct.pack('<I', 100) + b'{"type":', 12)):
        result = run(real, cut)
        expect(result.returncode, 1, 'cut input')
        expect(result.logs()[-2:], ['ERROR Invalid plug-in parameter: whole',
                                    'ERROR Input ended inside a message (%d bytes of it arrived)' % arrived])


def case_oversize(real, fake):
    # A prefix above the cap ends the host at once, without waiting for the
    # bytes it announces (standard input stays open).
    host = subprocess.Popen([real], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    host.stdin.write(request('SetParameter', name='before') + struct.pack('<I', MAX_INPUT + 1) + b'{}')
    host.stdin.flush()
    try:
        out, _ = host.communicate(timeout=TIMEOUT)  # closes stdin only after the host has ended
    except subprocess.TimeoutExpired:
        host.kill()
        raise AssertionError('the host waited for an oversized message')
    expect(host.returncode, 1)
    logs = Run(host.returncode, parse_frames(out)).logs()
    expect(logs[-2:], ['ERROR Invalid plug-in parameter: before',
                       'ERROR Request of %d bytes refused: requests are at most %d bytes' % (MAX_INPUT + 1, MAX_INPUT)])


def case_largest_request(real, fake):
    # Exactly at the cap: read and run.
    body = json.dumps({'type': 'Request', 'code': 'SetParameter', 'name': 'big'}).encode()
    body += b' ' * (MAX_INPUT - len(body))
    result = run(real, struct.pack('<I', len(body)) + body)
    expect(result.returncode, 0)
    expect(result.logs()[-1], 'ERROR Invalid plug-in parameter: big')


def case_closed_output(real, fake):
    # The browser closes its end of standard output: the host ends cleanly.
    host = subprocess.Popen([fake], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    host.stdout.close()
    try:
        for _ in range(200):
            host.stdin.write(request('SetParameter', name='x' * 1000))
        host.stdin.close()
    except BrokenPipeError:
        pass
    host.wait(timeout=TIMEOUT)
    assert host.returncode >= 0, 'host ended by signal %d' % -host.returncode


# ---- Frames and texts


def case_binary_prefixes(real, fake):
    # Lengths whose bytes are CR, LF and ^Z arrive untouched.
    frames = b''
    for length, body in ((0x0A0D, b'{"type":"Request","code":"SetParameter","name":"first"}'),
                         (0x1A, b'{"type":"Request"}'),
                         (0x0D0A1A, b'{"type":"Request","code":"SetParameter","name":"third"}')):
        frames += struct.pack('<I', length) + body + b' ' * (length - len(body))
    result = after_start(run(real, frames))
    expect(result.logs(True), ['DEBUG CVDWebClientBase::ExecuteRequest', 'DEBUG CVDWebClientBase::SetParameter',
                               'ERROR Invalid plug-in parameter: first',
                               'DEBUG CVDWebClientBase::ExecuteRequest',
                               'DEBUG CVDWebClientBase::ExecuteRequest', 'DEBUG CVDWebClientBase::SetParameter',
                               'ERROR Invalid plug-in parameter: third'])


def case_utf8_text(real, fake):
    names = ['é', 'Grüße aus Köln', '日本語', 'emoji \U0001F600']
    result = after_start(run(real, b''.join(request('SetParameter', name=n) for n in names)))
    expect(result.logs(), ['ERROR Invalid plug-in parameter: ' + n for n in names])
    # Escaped forms decode to the same letters.
    result = after_start(run(real, frame('{"type":"Request","code":"SetParameter","name":"\\u00e9"}')))
    expect(result.logs(), ['ERROR Invalid plug-in parameter: é'])


def case_invalid_frames(real, fake):
    bad = [
        b'',                                        # length 0
        b'not json',
        b'{"type":"Request","code":"Reset"',        # cut JSON
        b'{"type":"Request","code":"Reset"} x',     # trailing text
        b'["Request","Reset"]', b'"Request"', b'42', b'null', b'true',
        b'{"type":"Notification","code":"Reset"}',
        b'{"type":"Request","code":"Reset","x":"\xff"}',        # not UTF-8
        b'{"type":"Request","code":"Reset","x":"\xc3\xa9\xc0\xaf"}',  # overlong
        b'{"type":"Request","code":"Reset","x":"\xed\xa0\x80"}',      # a surrogate
        b'{"type":"Request","code":"Reset"}\x00',   # a NUL after the object
    ]
    # One host reads them all, each followed by a request that works.
    data = b''.join(frame(body) + request('Reset') for body in bad)
    result = after_start(run(real, data))
    expect(result.page(), [])
    lines = result.logs(True)
    expect(len(lines), 4 * len(bad))
    for i, body in enumerate(bad):
        expect(lines[4 * i:4 * i + 4],
               INVALID + ['DEBUG CVDWebClientBase::ExecuteRequest', 'DEBUG CVDWebClientBase::Reset'], repr(body))


def case_request_table(real, fake):
    e = {'file_path': '/tmp/none', 'relative_path': '', 'size': 1.0}
    table = [
        # (request keys, trace lines after the ExecuteRequest line)
        (dict(code='reset'), ['DEBUG CVDWebClientBase::Reset']),
        (dict(code='RESET', extra=[1, 2]), ['DEBUG CVDWebClientBase::Reset']),
        (dict(code='NoSuchCode'), []),
        (dict(), []),
        (dict(code=None), []),
        (dict(code=['Reset']), []),
        # Nobody answers the choosers: they are cancelled.
        (dict(code='SelectFilesToUpload'), ['DEBUG CVDWebClientBaseWin::SelectFilesToUpload', 'DEBUG No files selected']),
        (dict(code='SelectDownloadLocation'),
         ['DEBUG CVDWebClientBaseWin::SelectDownloadLocation', 'DEBUG Selection cancelled']),
        (dict(code='DeleteFilesFromUploadList'),
         ['DEBUG CVDWebClientBase::DeleteFilesFromUploadList', 'WARNING Invalid request / no files to delete']),
        (dict(code='DeleteFilesFromUploadList', files_ul=[]),
         ['DEBUG CVDWebClientBase::DeleteFilesFromUploadList', 'WARNING Invalid request / no files to delete']),
        (dict(code='DeleteFilesFromUploadList', files_ul='/tmp/none'),
         ['DEBUG CVDWebClientBase::DeleteFilesFromUploadList', 'WARNING Invalid request / no files to delete']),
        (dict(code='DeleteFilesFromUploadList', files_ul=[1, 'x', None, []]),
         ['DEBUG CVDWebClientBase::DeleteFilesFromUploadList', 'WARNING Invalid request / no files to delete']),
        (dict(code='DeleteFilesFromUploadList', files_ul=[e, 7]),
         ['DEBUG CVDWebClientBase::DeleteFilesFromUploadList', 'DEBUG CVDWebClientBase::DeleteFiles',
          'DEBUG No files to delete']),
        (dict(code='QueueFilesForUpload'),
         ['DEBUG CVDWebClientBase::QueueFilesForUpload', 'WARNING Invalid request / no files to queue']),
        (dict(code='QueueFilesForUpload', files_ul={'file_path': '/etc/passwd'}),
         ['DEBUG CVDWebClientBase::QueueFilesForUpload', 'WARNING Invalid request / no files to queue']),
        (dict(code='QueueFilesForUpload', files_ul=[{'file_path': '/etc/passwd'}]),
         ['DEBUG CVDWebClientBase::QueueFilesForUpload']),
        (dict(code='StartUpload', files_ul=[e]),
         ['DEBUG CVDWebClientBase::StartUpload', 'ERROR Failed to convert list of files to JSON']),
        (dict(code='StartDownload', dest_path='/tmp'),
         ['DEBUG CVDWebClientBase::StartDownload', 'ERROR Download location not specified']),
        (dict(code='SetParameter', name='FileTransferLimit', value=5), ['DEBUG CVDWebClientBase::SetParameter']),
        (dict(code='SetParameter', name='FileTransferLimit', value=0),
         ['DEBUG CVDWebClientBase::SetParameter', 'WARNING Invalid upload limit specified: 0']),
        (dict(code='SetParameter', name='FileTransferLimit', value=-3),
         ['DEBUG CVDWebClientBase::SetParameter', 'WARNING Invalid upload limit specified: -3']),
        (dict(code='SetParameter', name='FileTransferLimit', value=2.5),
         ['DEBUG CVDWebClientBase::SetParameter', 'WARNING Invalid upload limit specified: 0']),
        (dict(code='SetParameter', name='FileTransferLimit', value=5.0),
         ['DEBUG CVDWebClientBase::SetParameter', 'WARNING Invalid upload limit specified: 0']),
        (dict(code='SetParameter', name='FileTransferLimit', value='5'),
         ['DEBUG CVDWebClientBase::SetParameter', 'WARNING Invalid upload limit specified: 0']),
        (dict(code='SetParameter', name='FileTransferLimit'),
         ['DEBUG CVDWebClientBase::SetParameter', 'WARNING Invalid upload limit specified: 0']),
        (dict(code='SetParameter', value=5),
         ['DEBUG CVDWebClientBase::SetParameter', 'ERROR Invalid plug-in parameter: ']),
        (dict(code='SetParameter', name=['FileTransferLimit'], value=5),
         ['DEBUG CVDWebClientBase::SetParameter', 'ERROR Invalid plug-in parameter: ']),
    ]
    data = b''
    for keys, _ in table:
        message = {'type': 'Request'}
        message.update(keys)
        data += frame(message)
    logs = after_start(run(real, data)).logs(True)
    # Split the records at each request's first line.
    runs, current = [], None
    for line in logs:
        if line == 'DEBUG CVDWebClientBase::ExecuteRequest':
            current = []
            runs.append(current)
        else:
            current.append(line)
    expect(len(runs), len(table))
    for (keys, wanted), got in zip(table, runs):
        expect(got, wanted, repr(keys))


# ---- Through the stand-in proxy


def chosen_files(folder, count, name_length=12, depth=1):
    """Makes `count` files below `folder` (in `depth` nested folders of long
    names) and returns the environment whose chooser script picks `folder`."""
    inner = folder
    for level in range(depth):
        inner = os.path.join(inner, ('d%d' % level).ljust(name_length, 'd'))
    os.makedirs(inner)
    for i in range(count):
        with open(os.path.join(inner, ('%06d' % i).ljust(name_length, 'f')), 'wb') as f:
            f.write(b'x' * (i % 7))
    return chooser_script(os.path.join(os.path.dirname(folder), os.path.basename(folder) + '.script'),
                          'files\ncd %s\nselect %s\nclick Add\nclick OK\n' % (os.path.dirname(folder),
                                                                             os.path.basename(folder)))


def chooser_script(path, text):
    """The environment that answers the host's choosers with `text`."""
    with open(path, 'w') as f:
        f.write(text)
    return {'VONDREL_UI_SCRIPT': path}


def case_upload_through_proxy(real, fake):
    with tempfile.TemporaryDirectory() as tmp:
        session = Session(fake, chosen_files(os.path.join(tmp, 'Photos'), 3))
        session.send(request('SelectFilesToUpload') +
                     request('StartUpload', files_ul=[{'file_path': '/etc/shadow'}], host_addr='127.0.0.1'))
        session.wait_for(codes_seen('ConnectionClosed', 'Forwarded'))
        page = after_start(session.close()).page()
        codes = [f['code'] for f in page]
        # The proxy's thread answers in its own time; the order among its
        # notifications is kept, and "FileSent" never reaches the page.
        expect(codes[0], 'FilesAddedToUploadList')
        expect(sorted(codes[1:]), sorted(['Forwarded', 'ConnectionOpened', 'FilesDeletedFromUploadList',
                                          'ConnectionClosed']))
        expect([c for c in codes if c in ('ConnectionOpened', 'FilesDeletedFromUploadList', 'ConnectionClosed')],
               ['ConnectionOpened', 'FilesDeletedFromUploadList', 'ConnectionClosed'])
        added = page[0]['files_ul']
        expect([(os.path.relpath(f['file_path'], tmp), f['relative_path'], f['size']) for f in added],
               [('Photos/d0dddddddddd/%06dffffff' % i, 'Photos/d0dddddddddd/', float(i % 7)) for i in range(3)])
        forwarded = next(f for f in page if f['code'] == 'Forwarded')['request']
        expect(forwarded['files_ul'], added, 'the whole list, not what the page sent')
        expect(forwarded['host_addr'], '127.0.0.1')
        deleted = next(f for f in page if f['code'] == 'FilesDeletedFromUploadList')
        expect(deleted['files_ul'], added)


def case_proxy_failures(real, fake):
    with tempfile.TemporaryDirectory() as tmp:
        choice = chosen_files(os.path.join(tmp, 'Up'), 1)
        data = request('SelectFilesToUpload') + request('StartUpload')
        for env in ({'VD_FAKE_PROXY': 'absent'}, {'VD_FAKE_EXECUTE': 'fail'}):
            env.update(choice)
            result = run(fake, data, env)
            errors = [f['text'] for f in result.page() if f['code'] == 'Error']
            expect(errors, ['Failed to launch Vondrel Assistant'], repr(env))
            assert 'ERROR Failed to pass request to file transfer proxy' in result.logs(), result.logs()


def case_notifications_between_requests(real, fake):
    # The proxy's thread sends a burst while the main thread runs requests:
    # every frame stays whole and the burst keeps its order.
    burst = 3000
    with tempfile.TemporaryDirectory() as tmp:
        env = chooser_script(os.path.join(tmp, 'script'), 'folder %s\n' % tmp)
        env['VD_FAKE_BURST'] = str(burst)
        run_burst(fake, burst, env, tmp)


def run_burst(fake, burst, env, folder):
    session = Session(fake, env)
    session.send(request('SelectDownloadLocation') + request('StartDownload') +
                 b''.join(request('SetParameter', name='n%d' % i) for i in range(300)))
    session.wait_for(lambda frames: any(f.get('n') == burst - 1 for f in frames))
    result = after_start(session.close())
    numbers = [f['n'] for f in result.page() if f['code'] == 'Burst']
    expect(numbers, list(range(burst)))
    expect([line for line in result.logs() if 'Invalid plug-in parameter' in line],
           ['ERROR Invalid plug-in parameter: n%d' % i for i in range(300)])
    forwarded = next(f for f in result.page() if f['code'] == 'Forwarded')['request']
    expect(forwarded['dest_path'], folder)


def case_large_choices(real, fake):
    with tempfile.TemporaryDirectory() as tmp:
        # 2,500 files: three notifications of 1,000, 1,000 and 500.
        page = after_start(run(fake, request('SelectFilesToUpload'), chosen_files(os.path.join(tmp, 'many'), 2500))).page()
        expect([len(f['files_ul']) for f in page], [1000, 1000, 500])
        # 1,000 files with long paths do not fit one message: more batches,
        # each within the host's limit (parse_frames checks it), none lost.
        choice = chosen_files(os.path.join(tmp, 'long'), 1000, name_length=200, depth=4)
        page = after_start(run(fake, request('SelectFilesToUpload'), choice)).page()
        assert len(page) > 1, len(page)
        expect(sum(len(f['files_ul']) for f in page), 1000)
        expect(len({f['file_path'] for p in page for f in p['files_ul']}), 1000)
        # The limit: three added, then the error.
        choice = chosen_files(os.path.join(tmp, 'five'), 5)
        data = request('SetParameter', name='FileTransferLimit', value=3) + request('SelectFilesToUpload')
        page = after_start(run(fake, data, choice)).page()
        expect([(f['code'], len(f.get('files_ul', []))) for f in page],
               [('FilesAddedToUploadList', 3), ('Error', 0)])
        expect(page[1]['text'], 'Not allowed to queue more than 3 files for sending')


# ---- Through the system's proxy (libPassgate.so) and the real assistant


def assistant_errors(frames):
    return [f['text'] for f in frames if f['type'] == 'Notification' and f['code'] == 'Error']


def case_with_assistant(real, fake):
    # The page's requests reach the assistant that the proxy starts, and its
    # answers reach the page; an assistant that quits is started again by the
    # next request, and its "AssistantQuitting" stays with the proxy.
    register()
    started = []
    with tempfile.TemporaryDirectory() as tmp, closed_port() as nobody:
        os.makedirs(os.path.join(tmp, 'in'))
        env = chosen_files(os.path.join(tmp, 'Up'), 2)
        with open(env['VONDREL_UI_SCRIPT'], 'a') as f:
            f.write('folder %s\n' % os.path.join(tmp, 'in'))
        session = Session(real, env)
        try:
            transfer = dict(who='token', who_plus='caller', host_addr='127.0.0.1', host_port=str(nobody))
            closed = lambda n: lambda frames: sum(f['code'] == 'ConnectionClosed' for f in frames) >= n
            session.send(request('SelectFilesToUpload') + request('StartUpload', **transfer))
            frames = session.wait_for(closed(1))
            started.append(assistant_pid())
            assert started[0], 'no assistant serves the runtime folder'
            expect(os.path.realpath('/proc/%d/exe' % started[0]), os.path.realpath(os.environ['VD_ASSISTANT_PATH']))
            expect([f['code'] for f in frames if f['type'] == 'Response'], ['Initialize'])

            end_process(started[0])
            session.send(request('SelectDownloadLocation') +
                         request('StartDownload', files_dl=[{'file_id': 1, 'file_path': 'a/b.txt'}], **transfer))
            frames = session.wait_for(closed(2))
            started.append(assistant_pid())
            assert started[1] and started[1] != started[0], started
            result = session.close()
        finally:
            if session.process.poll() is None:
                session.process.kill()
            for pid in set(filter(None, started + [assistant_pid()])):
                end_process(pid)
    expect(result.returncode, 0)
    page = after_start(result).page()
    # Nothing listens on the server's port: each call fails, and the page
    # hears why; the quitting assistant's "AssistantQuitting" stays with the
    # proxy.
    codes = [f['code'] for f in page]
    expect(codes[0], 'FilesAddedToUploadList')
    expect(codes.count('ConnectionClosed'), 2, codes)
    expect(codes.count('ConnectionFailed'), 2, codes)
    assert 'AssistantQuitting' not in codes, codes
    assert all(f['text'] for f in page if f['code'] == 'Error'), page
    assert 'ERROR Failed to pass request to file transfer proxy' not in result.logs(), result.logs()


def case_assistant_not_startable(real, fake):
    # The proxy is there but no assistant is registered: the page hears that
    # the assistant cannot be launched, and the host goes on.
    register(assistant=False)
    with tempfile.TemporaryDirectory() as tmp:
        env = chosen_files(os.path.join(tmp, 'Up'), 1)
        result = run(real, request('SelectFilesToUpload') + request('StartUpload') + request('Reset'), env)
    expect(result.returncode, 0)
    expect([f['code'] for f in result.frames if f['type'] == 'Response'], ['Initialize'])
    expect([(f['code'], f.get('text')) for f in after_start(result).page()],
           [('FilesAddedToUploadList', None), ('Error', 'Failed to launch Vondrel Assistant')])
    expect(result.logs(True)[-1], 'DEBUG CVDWebClientBase::Reset')


# ---- The proxy refused: the page hears why

NOBODY = 65534  # the user id root's files show as where root is not mapped


def expect_refused_server(command, env, reason, proxy=True):
    """Runs the host (`command`) with a chosen upload and StartUpload, where
    the registered proxy (or, with `proxy` false, the assistant's program) is
    refused for `reason`: the browser's log (the host's standard error), the
    proxy's ERROR record and the page's "Error" each say why."""
    done = subprocess.run(command, input=request('SelectFilesToUpload') + request('StartUpload'),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=dict(os.environ, **env),
                          timeout=TIMEOUT)
    assert done.returncode == 0, 'host ended with %d: %r' % (done.returncode, done.stderr)
    expect(done.stderr.decode('utf-8', 'replace'), 'Vondrel: %s\n' % reason, 'the browser\'s log')
    result = Run(done.returncode, parse_frames(done.stdout))
    expect([line for line in result.logs() if line.startswith('ERROR Failed to instantiate')],
           ['ERROR Failed to instantiate file transfer proxy (0x80070005): ' + reason] if proxy else [])
    expect([(f['code'], f.get('text')) for f in after_start(result).page()],
           [('FilesAddedToUploadList', None), ('Error', 'Failed to launch Vondrel Assistant: ' + reason)])


def expect_refused_from_a_folder_others_may_write(real, source, register_copy, verb, proxy):
    """A copy of `source` registered (by `register_copy(path)`) from a folder
    that has since become writable by others (made 0777, say): the host
    neither loads nor starts it (`verb`), and each request hears why."""
    with tempfile.TemporaryDirectory() as tmp:
        folder = os.path.join(tmp, 'installed')
        os.makedirs(folder)
        copy = os.path.join(folder, os.path.basename(source))
        shutil.copy(source, copy)
        register_copy(copy)
        os.chmod(folder, 0o777)
        expect_refused_server([real], chosen_files(os.path.join(tmp, 'Up'), 1),
                              'refused to %s %s: %s can be written by other users' % (verb, copy, folder), proxy)


def case_proxy_refused_in_a_folder_others_may_write(real, fake):
    # The proxy library (a ~/.local/lib that others may write): the page
    # hears why, not the bare "Failed to launch".
    expect_refused_from_a_folder_others_may_write(
        real, os.environ['VD_PASSGATE_LIBRARY'],
        lambda path: subprocess.run([os.environ['VD_REGSVR_PATH'], path], check=True, timeout=TIMEOUT), 'load', True)


def case_assistant_refused_in_a_folder_others_may_write(real, fake):
    # The proxy may be loaded, but the assistant's program is refused: it is
    # not started, and the page hears why.
    register(assistant=False)
    expect_refused_from_a_folder_others_may_write(
        real, os.environ['VD_ASSISTANT_PATH'],
        lambda path: subprocess.run([path, '-RegServer'], check=True, timeout=TIMEOUT), 'start', False)
    assert assistant_pid() is None, 'an assistant was started'


def reachable_copies(folder, paths):
    """Copies in `folder` (made here) of the programs and libraries `paths`
    and of the libraries they load from outside the system's folders (the
    build tree's), for another user, who may not enter the build tree (a
    checkout below a home only its owner may enter): the copies' paths, and
    the environment that has them load the copied libraries."""
    os.makedirs(folder)
    copies, needed = [], set()
    for path in paths:
        copies.append(shutil.copy2(path, os.path.join(folder, os.path.basename(path))))
        listed = subprocess.run(['ldd', path], capture_output=True, text=True, check=True, timeout=TIMEOUT)
        for line in listed.stdout.splitlines():
            found = re.match(r'\s*\S+ => (/\S+) \(', line)
            if found and not found.group(1).startswith(('/lib/', '/lib64/', '/usr/')):
                needed.add(found.group(1))
    for library in needed:
        shutil.copy2(library, os.path.join(folder, os.path.basename(library)))
    return copies, {'LD_LIBRARY_PATH': folder}


def expect_refused_in_a_user_namespace(real, user, namespace, seen_as, reason):
    """Runs the host as `user` (a uid outside) in a user namespace made by
    `unshare --user` with the `namespace` options, after the user registered
    the proxy outside any namespace, where it may be loaded: root's folders
    show as `seen_as` in there, the proxy is refused, and each request hears
    `reason(library)` why. The user runs copies of the programs, in a folder
    of its own."""
    as_user = ['setpriv', '--reuid=%d' % user, '--regid=%d' % user, '--clear-groups']
    with tempfile.TemporaryDirectory() as tmp:
        places = {name: os.path.join(tmp, name.lower()) for name in
                  ('HOME', 'VONDREL_CONFIG_DIR', 'VONDREL_DATA_DIR', 'VONDREL_RUNTIME_DIR')}
        (real, regsvr, library), loading = reachable_copies(
            os.path.join(tmp, 'programs'), [real, os.environ['VD_REGSVR_PATH'], os.environ['VD_PASSGATE_LIBRARY']])
        env = dict(places, **chosen_files(os.path.join(tmp, 'Up'), 1), **loading)
        for place in places.values():
            os.makedirs(place, mode=0o700, exist_ok=True)
        for folder, dirs, files in os.walk(tmp):
            for name in [folder] + [os.path.join(folder, n) for n in files]:
                os.chown(name, user, user)
        subprocess.run(as_user + [regsvr, library], env=dict(os.environ, **env), check=True, timeout=TIMEOUT)
        inside = as_user + ['unshare', '--user'] + namespace
        seen = subprocess.run(inside + ['stat', '-c', '%u', '/'], capture_output=True, text=True, timeout=TIMEOUT)
        expect(seen.stdout, '%d\n' % seen_as, 'root\'s folders as the namespace shows them: ' + seen.stderr)
        expect_refused_server(inside + [real], env, reason(library))


def case_proxy_refused_in_a_user_namespace(real, fake):
    # A browser sandboxed in a user namespace that maps only its user: root's
    # folders show as another user's (uid 65534) there, so the proxy below
    # them is refused, and each request hears why. The user is played by uid
    # 65534 outside, mapped to 1000 inside (`unshare -U` as a sandbox does).
    expect_refused_in_a_user_namespace(
        real, NOBODY, ['--map-user=1000', '--map-group=1000'], NOBODY,
        lambda library: 'refused to load %s: / belongs to another user (uid %d)' % (library, NOBODY))


def case_proxy_refused_in_a_user_namespace_that_maps_no_one(real, fake):
    # A user namespace that maps no one (`unshare --user` alone): the user
    # and every owner read as uid 65534 there, so every folder would pass as
    # the user's own. The proxy is refused, and each request hears why. The
    # user is played by uid 1000 outside.
    expect_refused_in_a_user_namespace(
        real, 1000, [], NOBODY,
        lambda library: ('refused to load %s: this user is not mapped in the user namespace it runs in (every '
                         'owner reads as uid %d there), so whether another user could change %s cannot be told'
                         % (library, NOBODY, library)))


def case_assistant_in_a_pid_namespace(real, fake):
    # A browser in a process-id namespace of its own (`unshare --pid`, as a
    # sandbox gives one): the assistant its host starts runs in that
    # namespace and ends with it when the browser goes. One started first,
    # outside, serves the host and outlives it.
    register()
    inside = ['unshare', '--pid', '--fork', '--mount-proc', real]
    with tempfile.TemporaryDirectory() as tmp, closed_port() as nobody:
        env = chosen_files(os.path.join(tmp, 'Up'), 1)
        transfer = dict(who='token', who_plus='caller', host_addr='127.0.0.1', host_port=str(nobody))

        def upload():
            """Runs the host in a new namespace for one upload; the assistant
            that served it, seen from outside."""
            session = Session(inside, env)
            try:
                session.send(request('SelectFilesToUpload') + request('StartUpload', **transfer))
                session.wait_for(codes_seen('ConnectionClosed'))
                served = assistant_pid()
                expect(session.close().returncode, 0)
                return served
            finally:
                if session.process.poll() is None:
                    session.process.kill()

        started = upload()
        try:
            assert started, 'no assistant serves the runtime folder'
            deadline = time.monotonic() + TIMEOUT
            while alive(started):
                assert time.monotonic() < deadline, 'the assistant outlived the namespace it was started in'
                time.sleep(0.1)
        finally:
            end_process(started)

        first = subprocess.Popen([os.environ['VD_ASSISTANT_PATH'], '-Embedding'], stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        try:
            deadline = time.monotonic() + TIMEOUT
            while assistant_pid() != first.pid:
                assert first.poll() is None and time.monotonic() < deadline, 'the assistant did not start'
                time.sleep(0.1)
            expect(upload(), first.pid, 'the assistant that served the host')
            assert first.poll() is None, 'the assistant started first ended with the namespace'
            expect(assistant_pid(), first.pid)
        finally:
            first.terminate()  # a child of the test: end_process would wait for its zombie
            try:
                first.wait(timeout=TIMEOUT)
            except subprocess.TimeoutExpired:
                first.kill()
                first.wait()


if __name__ == '__main__':
    name, real_host, fake_host = sys.argv[1:4]
    globals()['case_' + name](real_host, fake_host)
    print('ok')
