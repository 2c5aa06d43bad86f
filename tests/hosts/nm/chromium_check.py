#!/usr/bin/env python3
"""Real headless Chromium drives nmVDWebClient through the test extension.

    chromium_check.py <case> <nmVDWebClient> <nm_fake_host> <output folder>

Prints "ok" when the case holds. Screenshots and the browser's log stay in
the output folder."""
import json
import os
import subprocess
import sys
import tempfile

import chromium_harness
from assistant_process import assistant_pid, end_process, register
from peer_process import CALLER_TOKEN, TIMEOUT, PeerProcess


def Browser(host, output, env=None):
    return chromium_harness.Browser(host, output, env, manifest_helper=MANIFEST_HELPER)


def expect(actual, wanted, what=''):
    assert actual == wanted, '%s\n  got:    %r\n  wanted: %r' % (what, actual, wanted)


def request(code, **keys):
    return {'send': dict(type='Request', code=code, **keys)}


def chooser_script(folder, text):
    """The environment whose chooser script (a file in `folder`) is `text`:
    Chromium passes it on to the host it starts."""
    path = os.path.join(folder, 'chooser.script')
    with open(path, 'w') as f:
        f.write(text)
    return {'VONDREL_UI_SCRIPT': path}


def logs(messages):
    return ['%s %s' % (m['code'], m['text']) for m in messages if m['type'] == 'Log' and '::' not in m['text']]


def case_host_without_assistant(real, fake, output):
    """The real host while no proxy can be made: start-up records, requests,
    texts outside ASCII both ways, files chosen through its chooser, and a
    transfer refused with the page told why."""
    with tempfile.TemporaryDirectory() as tmp:
        os.makedirs(os.path.join(tmp, 'Docs'))
        with open(os.path.join(tmp, 'Docs', 'é.txt'), 'w') as f:
            f.write('hello')
        env = chooser_script(tmp, 'files\ncd %s\nselect Docs\nclick Add\nclick OK\n' % tmp)
        with Browser(real, output, env) as browser:
            page = browser.open_page([
                {'wait': 'ERROR'},
                request('SetParameter', name='Grüße 日本 \U0001F600'),
                request('SetParameter', name='FileTransferLimit', value=2.5),
                request('StartUpload'),
                {'waitCount': 'ERROR', 'count': 3},
                request('SelectFilesToUpload'),
                {'wait': 'FilesAddedToUploadList'},
                request('StartUpload'),
                {'wait': 'Error'},
            ])
            messages = page.wait_done()
    added = next(m for m in messages if m['code'] == 'FilesAddedToUploadList')['files_ul']
    expect([(os.path.relpath(f['file_path'], tmp), f['relative_path'], f['size']) for f in added],
           [('Docs/é.txt', 'Docs/', 5.0)])
    expect(next(m for m in messages if m['code'] == 'Error')['text'], 'Failed to launch Vondrel Assistant')
    expect([(m['type'], m['code'], m['text']) for m in messages[:2]],
           [('Log', 'DEBUG', 'CVDWebClientBaseWin::Initialize'),
            ('Log', 'ERROR', 'Failed to instantiate file transfer proxy (0x80040154)')])
    expect(logs(messages)[1:4], ['ERROR Invalid plug-in parameter: Grüße 日本 \U0001F600',
                                 'WARNING Invalid upload limit specified: 0',
                                 'ERROR Failed to convert list of files to JSON'])
    assert all(m['module'].endswith('/nmVDWebClient') for m in messages if m['type'] == 'Log'), messages


def case_page_flow(real, fake, output):
    """A page's whole road through the host with the stand-in proxy: choose,
    upload, sent files leave the list, choose a folder, download."""
    with tempfile.TemporaryDirectory() as tmp:
        chosen = os.path.join(tmp, 'Photos')
        os.makedirs(os.path.join(chosen, '2020'))
        for name, size in (('a.jpg', 3), ('2020/b.jpg', 5), ('.hidden', 1)):
            with open(os.path.join(chosen, name), 'wb') as f:
                f.write(b'x' * size)
        os.makedirs(os.path.join(tmp, 'in'))
        env = chooser_script(tmp, 'files\ncd %s\nselect Photos\nclick Add\nclick OK\nfolder %s\n' %
                             (tmp, os.path.join(tmp, 'in')))
        with Browser(fake, output, env) as browser:
            page = browser.open_page([
                {'wait': 'Initialize'},
                request('SelectFilesToUpload'),
                {'wait': 'FilesAddedToUploadList'},
                request('StartUpload', host_addr='127.0.0.1', files_ul=[{'file_path': '/etc/shadow'}]),
                {'wait': 'ConnectionClosed'},
                request('SelectDownloadLocation'),
                request('StartDownload', files_dl=[{'id': 7}]),
                {'waitCount': 'Forwarded', 'count': 2},
                {'pause': 300},
            ])
            page.wait_event(lambda m: m['code'] == 'ConnectionOpened')
            shot = page.screenshot('page-during-upload.png')
            messages = page.wait_done()
            page.screenshot('page-at-end.png')
    with open(shot, 'rb') as f:
        assert f.read(8) == b'\x89PNG\r\n\x1a\n', shot
    page_codes = [m['code'] for m in messages if m['type'] != 'Log']
    expect(page_codes[0], 'Initialize')
    assert 'FileSent' not in page_codes, page_codes
    expect([c for c in page_codes if c in ('ConnectionOpened', 'FilesDeletedFromUploadList', 'ConnectionClosed')],
           ['ConnectionOpened', 'FilesDeletedFromUploadList', 'ConnectionClosed'])
    added = next(m for m in messages if m['code'] == 'FilesAddedToUploadList')['files_ul']
    expect(sorted((os.path.relpath(f['file_path'], tmp), f['relative_path'], f['size']) for f in added),
           [('Photos/2020/b.jpg', 'Photos/2020/', 5.0), ('Photos/a.jpg', 'Photos/', 3.0)])
    forwarded = [m['request'] for m in messages if m['code'] == 'Forwarded']
    expect(forwarded[0]['files_ul'], added)
    expect(forwarded[1]['dest_path'], os.path.join(tmp, 'in'))
    expect(forwarded[1]['files_dl'], [{'id': 7}])


def sha256_tree(root):
    """{path below root: sha256} of every file below root, from sha256sum;
    the file layer's stream store (a file's named streams, such as its
    creation time, kept in ".vdstreams" beside it) is left out."""
    files = []
    for folder, folders, names in os.walk(root):
        folders[:] = [name for name in folders if name != '.vdstreams']
        files += [os.path.relpath(os.path.join(folder, name), root) for name in names]
    files.sort()
    if not files:
        return {}
    out = subprocess.run(['sha256sum', '--'] + files, cwd=root, check=True, stdout=subprocess.PIPE).stdout
    return {line[66:]: line[:64] for line in out.decode().splitlines()}


def connection_codes(messages):
    return [m['code'] for m in messages if m['type'] != 'Log' and m['code'].startswith('Connection')]


def case_page_with_assistant(real, fake, output):
    """The real host with the system's proxy and the real assistant, which the
    proxy starts, against the test peer in server mode: a call to a port where
    nothing listens fails and the page is told; then a chosen folder goes up
    to the peer and comes back down into the chosen download folder, byte for
    byte. A screenshot is taken while the upload is held in the middle (the
    peer stopped)."""
    register()
    try:
        with tempfile.TemporaryDirectory() as tmp:
            docs = os.path.join(tmp, 'Docs')
            os.makedirs(os.path.join(docs, 'sub', 'deeper'))
            contents = {'a.txt': b'hello\n', 'é ü.txt': 'grüße'.encode(), 'sub/big.bin': os.urandom(6 << 20),
                        'sub/deeper/c.bin': os.urandom(70001), 'sub/empty': b''}
            for name, data in contents.items():
                with open(os.path.join(docs, name), 'wb') as f:
                    f.write(data)
            sent = {'Docs/' + name: digest for name, digest in sha256_tree(docs).items()}
            back = os.path.join(tmp, 'back')
            os.makedirs(back)
            received = os.path.join(tmp, 'peer-in')
            env = chooser_script(tmp, 'files\ncd %s\nselect Docs\nclick Add\nclick OK\nfolder %s\n' % (tmp, back))
            with PeerProcess(os.path.join(tmp, 'peer'), receive=received,
                             log=os.path.join(output, 'test-peer.log')) as peer:
                call = dict(who=CALLER_TOKEN, who_plus='caller', host_addr='127.0.0.1', host_port=str(peer.port()))
                peer.pause_on('PROGRESS 1 ')  # the peer's first progress as it receives
                with Browser(real, output, env) as browser:
                    page = browser.open_page([
                        {'wait': 'Initialize'},
                        request('SelectFilesToUpload'),
                        {'wait': 'FilesAddedToUploadList'},
                        request('StartUpload', who=CALLER_TOKEN, who_plus='caller', host_addr='127.0.0.1',
                                host_port='9'),
                        {'wait': 'ConnectionClosed'},
                        request('StartUpload', **call),
                        {'waitCount': 'ConnectionClosed', 'count': 2},
                        {'next': True},
                    ])
                    page.wait_event(lambda m: m['code'] == 'ConnectionOpened' and
                                    connection_codes(page.seen).count('ConnectionOpened') == 2)
                    assert peer.paused.wait(TIMEOUT), 'the test peer received nothing'
                    shot = page.screenshot('page-during-upload.png')
                    peer.resume()
                    page.wait_event(lambda m: m['code'] == 'ConnectionClosed' and
                                    connection_codes(page.seen).count('ConnectionClosed') == 2)
                    expect(sha256_tree(received), sent, 'the files the peer received')
                    offered = [dict(file_id=peer.offer(os.path.dirname(name), os.path.join(received, name)),
                                    file_path=os.path.dirname(name))
                               for name in sorted(sha256_tree(received))]
                    page.continue_with([
                        request('SelectDownloadLocation'),
                        request('StartDownload', files_dl=offered, **call),
                        {'waitCount': 'ConnectionClosed', 'count': 3},
                        {'pause': 300},
                    ])
                    messages = page.wait_done()
                    page.screenshot('page-at-end.png')
                    assistant = assistant_pid()
                    downloaded = sha256_tree(back)
            assert assistant, 'no assistant serves the runtime folder'
            expect(os.path.realpath('/proc/%d/exe' % assistant), os.path.realpath(os.environ['VD_ASSISTANT_PATH']))
    finally:
        pid = assistant_pid()
        if pid:
            end_process(pid)
    with open(os.path.join(output, 'messages.json'), 'w') as f:
        json.dump(messages, f, indent=1, ensure_ascii=False)
    with open(shot, 'rb') as f:
        assert f.read(8) == b'\x89PNG\r\n\x1a\n', shot
    expect(downloaded, sent, 'the files downloaded back')
    expect(len(sent), len(contents))
    page_codes = [m['code'] for m in messages if m['type'] != 'Log']
    expect(page_codes[:2], ['Initialize', 'FilesAddedToUploadList'])
    expect(connection_codes(messages),
           ['ConnectionOpened', 'ConnectionFailed', 'ConnectionClosed',
            'ConnectionOpened', 'ConnectionCompleted', 'ConnectionClosed',
            'ConnectionOpened', 'ConnectionCompleted', 'ConnectionClosed'])
    expect(sorted(f['relative_path'] + os.path.basename(f['file_path'])
                  for f in next(m for m in messages if m['code'] == 'FilesAddedToUploadList')['files_ul']),
           sorted('Docs/' + name for name in contents))
    # The files sent leave the upload list, and the page hears which.
    deleted = [f for m in messages if m['code'] == 'FilesDeletedFromUploadList' for f in m['files_ul']]
    expect(sorted(f['relative_path'] + os.path.basename(f['file_path']) for f in deleted),
           sorted('Docs/' + name for name in contents))
    assert 'FileSent' not in page_codes, page_codes
    # Each file that came down is named to the page.
    expect(sorted(m['file_name'] for m in messages if m['code'] == 'FileReceived'),
           sorted(os.path.basename(name) for name in contents))
    assert all(m['text'] for m in messages if m['code'] == 'Error'), messages
    assert 'Failed to pass request to file transfer proxy' not in [m.get('text') for m in messages], messages


def installed_files(home, prefix):
    """What an install leaves for the user: files below the prefix and the
    browsers' manifests (the test's own folders set aside)."""
    found = []
    for top in (prefix, os.path.join(home, '.config')):
        for folder, _, names in os.walk(top):
            found += [os.path.relpath(os.path.join(folder, name), home) for name in names]
    return sorted(f for f in found if not f.startswith('.config/chromium/') or 'NativeMessagingHosts' in f)


def case_installed(real, fake, output):
    """The install step into a fresh prefix and home: Chromium's own profile
    folder finds the manifest it wrote, the installed host starts the
    installed assistant through the installed proxy, and a chosen folder goes
    up to the test peer; the uninstall takes every installed file, manifest
    and registration away again."""
    source = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
    build = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(real)))))
    with tempfile.TemporaryDirectory() as home:
        prefix = os.path.join(home, 'prefix')
        env = dict(os.environ, HOME=home)
        env.pop('XDG_CONFIG_HOME', None)
        script = os.path.join(source, 'scripts', 'install.sh')
        subprocess.run([script, '--build', build, '--prefix', prefix, '--extension', chromium_harness.EXTENSION_ID],
                       env=env, check=True, stdout=subprocess.DEVNULL, timeout=TIMEOUT)
        manifests = [os.path.join(home, '.config', browser, 'NativeMessagingHosts', 'com.vondrel.vdwebclient.json')
                     for browser in ('chromium', 'google-chrome')]
        for manifest in manifests:
            with open(manifest) as f:
                written = json.load(f)
            expect(written['path'], os.path.join(prefix, 'bin', 'nmVDWebClient'))
            expect(written['allowed_origins'], ['chrome-extension://%s/' % chromium_harness.EXTENSION_ID])

        docs = os.path.join(home, 'Docs')
        os.makedirs(docs)
        for name, data in (('a.txt', b'installed\n'), ('b.bin', os.urandom(200000))):
            with open(os.path.join(docs, name), 'wb') as f:
                f.write(data)
        ui = chooser_script(home, 'files\ncd %s\nselect Docs\nclick Add\nclick OK\n' % home)
        received = os.path.join(home, 'peer-in')
        try:
            with PeerProcess(os.path.join(home, 'peer'), receive=received,
                             log=os.path.join(output, 'test-peer.log')) as peer:
                call = dict(who=CALLER_TOKEN, who_plus='caller', host_addr='127.0.0.1', host_port=str(peer.port()))
                with chromium_harness.Browser(None, output, dict(ui, HOME=home),
                                              profile=os.path.join(home, '.config', 'chromium')) as browser:
                    page = browser.open_page([
                        {'wait': 'Initialize'},
                        request('SelectFilesToUpload'),
                        {'wait': 'FilesAddedToUploadList'},
                        request('StartUpload', **call),
                        {'wait': 'ConnectionClosed'},
                    ])
                    messages = page.wait_done()
                    assistant = assistant_pid()
                    assert assistant, 'no assistant serves the runtime folder'
                    expect(os.path.realpath('/proc/%d/exe' % assistant),
                           os.path.realpath(os.path.join(prefix, 'bin', 'VDAssistant')))
                expect(sha256_tree(os.path.join(received, 'Docs')), sha256_tree(docs), 'the files the peer received')
        finally:
            subprocess.run([script, '--uninstall', '--prefix', prefix, '--purge'], env=env, check=True,
                           stdout=subprocess.DEVNULL, timeout=TIMEOUT)
        expect(connection_codes(messages), ['ConnectionOpened', 'ConnectionCompleted', 'ConnectionClosed'])
        assert all(m['module'] == os.path.join(prefix, 'bin', 'nmVDWebClient')
                   for m in messages if m['type'] == 'Log'), 'a host other than the installed one ran'
        expect(assistant_pid(), None, 'the installed assistant after the uninstall')
        expect(installed_files(home, prefix), [], 'what the uninstall left')
        expect(os.path.exists(os.environ['VONDREL_CONFIG_DIR']), False, 'the registration store after --purge')


if __name__ == '__main__':
    name, real_host, fake_host, output = sys.argv[1:5]
    MANIFEST_HELPER = os.path.join(os.path.dirname(os.path.abspath(real_host)), 'vd-nm-manifest')
    os.makedirs(os.path.join(output, name), exist_ok=True)
    globals()['case_' + name](real_host, fake_host, os.path.join(output, name))
    print('ok')
