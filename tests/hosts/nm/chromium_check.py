#!/usr/bin/env python3
"""Real headless Chromium drives nmVDWebClient through the test extension.

    chromium_check.py <case> <nmVDWebClient> <nm_fake_host> <output folder>

Prints "ok" when the case holds. Screenshots and the browser's log stay in
the output folder."""
import os
import sys
import tempfile

import chromium_harness
from assistant_process import assistant_pid, end_process, register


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


def case_page_with_assistant(real, fake, output):
    """The real host with the system's proxy: the page's upload request goes
    through the proxy to the real assistant, which the proxy starts, and the
    assistant's answer comes back to the page. The assistant of this build
    cannot place transfers yet: it answers every transfer request with an
    "Error" notification."""
    register()
    try:
        with tempfile.TemporaryDirectory() as tmp:
            os.makedirs(os.path.join(tmp, 'Docs', 'sub'))
            for name, size in (('a.txt', 3), ('sub/b.txt', 4)):
                with open(os.path.join(tmp, 'Docs', name), 'wb') as f:
                    f.write(b'y' * size)
            env = chooser_script(tmp, 'files\ncd %s\nselect Docs\nclick Add\nclick OK\n' % tmp)
            with Browser(real, output, env) as browser:
                page = browser.open_page([
                    {'wait': 'Initialize'},
                    request('SelectFilesToUpload'),
                    {'wait': 'FilesAddedToUploadList'},
                    request('StartUpload', who='token', who_plus='caller', host_addr='127.0.0.1', host_port='9'),
                    {'wait': 'ConnectionClosed'},
                    {'pause': 300},
                ])
                page.wait_event(lambda m: m['code'] == 'FilesAddedToUploadList')
                page.screenshot('page-with-files.png')
                messages = page.wait_done()
                page.screenshot('page-with-answer.png')
                assistant = assistant_pid()
        assert assistant, 'no assistant serves the runtime folder'
        expect(os.path.realpath('/proc/%d/exe' % assistant), os.path.realpath(os.environ['VD_ASSISTANT_PATH']))
    finally:
        pid = assistant_pid()
        if pid:
            end_process(pid)
    page_codes = [m['code'] for m in messages if m['type'] != 'Log']
    expect(page_codes[:2], ['Initialize', 'FilesAddedToUploadList'])
    expect([c for c in page_codes if c.startswith('Connection')],
           ['ConnectionOpened', 'ConnectionFailed', 'ConnectionClosed'])
    expect(sorted(f['relative_path'] + os.path.basename(f['file_path'])
                  for f in next(m for m in messages if m['code'] == 'FilesAddedToUploadList')['files_ul']),
           ['Docs/a.txt', 'Docs/sub/b.txt'])
    assert all(m['text'] for m in messages if m['code'] == 'Error'), messages
    assert 'Failed to pass request to file transfer proxy' not in [m.get('text') for m in messages], messages


if __name__ == '__main__':
    name, real_host, fake_host, output = sys.argv[1:5]
    MANIFEST_HELPER = os.path.join(os.path.dirname(os.path.abspath(real_host)), 'vd-nm-manifest')
    globals()['case_' + name](real_host, fake_host, os.path.join(output, name))
    print('ok')
