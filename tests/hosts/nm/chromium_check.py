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
import install_check
import sqlite3
import time
from assistant_process import assistant_pid, end_process, register
from desktop_display import DesktopDisplay, find_image, text_image
from peer_process import CALLER_TOKEN, TIMEOUT, PeerProcess, closed_port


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


def end_assistant():
    """Ends the assistant of the test's runtime folder, if one runs."""
    pid = assistant_pid()
    if pid:
        end_process(pid)


def keep_messages(output, messages):
    """Keeps what the page received in the case's output folder."""
    with open(os.path.join(output, 'messages.json'), 'w') as f:
        json.dump(messages, f, indent=1, ensure_ascii=False)


def transfer_folders(tmp, contents):
    """The folders of a round trip in `tmp`: Docs holding `contents` ({path
    below Docs: bytes}), its {Docs/path: sha256}, an empty folder for the
    download and the test peer's receiving folder."""
    docs = os.path.join(tmp, 'Docs')
    for name, data in contents.items():
        os.makedirs(os.path.dirname(os.path.join(docs, name)), exist_ok=True)
        with open(os.path.join(docs, name), 'wb') as f:
            f.write(data)
    sent = {'Docs/' + name: digest for name, digest in sha256_tree(docs).items()}
    back = os.path.join(tmp, 'back')
    os.makedirs(back)
    return docs, sent, back, os.path.join(tmp, 'peer-in')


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
            contents = {'a.txt': b'hello\n', 'é ü.txt': 'grüße'.encode(), 'sub/big.bin': os.urandom(6 << 20),
                        'sub/deeper/c.bin': os.urandom(70001), 'sub/empty': b''}
            docs, sent, back, received = transfer_folders(tmp, contents)
            env = chooser_script(tmp, 'files\ncd %s\nselect Docs\nclick Add\nclick OK\nfolder %s\n' % (tmp, back))
            with PeerProcess(os.path.join(tmp, 'peer'), receive=received,
                             log=os.path.join(output, 'test-peer.log')) as peer, closed_port() as nobody:
                call = dict(who=CALLER_TOKEN, who_plus='caller', host_addr='127.0.0.1', host_port=str(peer.port()))
                peer.pause_on('PROGRESS 1 ')  # the peer's first progress as it receives
                with Browser(real, output, env) as browser:
                    page = browser.open_page([
                        {'wait': 'Initialize'},
                        request('SelectFilesToUpload'),
                        {'wait': 'FilesAddedToUploadList'},
                        request('StartUpload', who=CALLER_TOKEN, who_plus='caller', host_addr='127.0.0.1',
                                host_port=str(nobody)),
                        {'wait': 'ConnectionClosed'},
                        request('StartUpload', **call),
                        {'waitCount': 'ConnectionClosed', 'count': 2},
                        {'next': True},
                    ])
                    page.wait_event(lambda m: m['code'] == 'ConnectionOpened' and
                                    connection_codes(page.seen).count('ConnectionOpened') == 2)
                    peer.wait_paused()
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
        end_assistant()
    keep_messages(output, messages)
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
                       env=env, check=True, stdout=subprocess.DEVNULL, timeout=install_check.STEP_TIMEOUT)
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
            # The settings stay without --purge, so the store shows what
            # the uninstall itself took away.
            subprocess.run([script, '--uninstall', '--prefix', prefix], env=env, check=True,
                           stdout=subprocess.DEVNULL, timeout=install_check.STEP_TIMEOUT)
        expect(connection_codes(messages), ['ConnectionOpened', 'ConnectionCompleted', 'ConnectionClosed'])
        assert all(m['module'] == os.path.join(prefix, 'bin', 'nmVDWebClient')
                   for m in messages if m['type'] == 'Log'), 'a host other than the installed one ran'
        expect(assistant_pid(), None, 'the installed assistant after the uninstall')
        expect(installed_files(home, prefix), [], 'what the uninstall left')
        store = os.path.join(os.environ['VONDREL_CONFIG_DIR'], 'registry')
        assert os.path.exists(store), 'the settings stay without --purge'
        expect(install_check.registrations_left(store, prefix), [], 'what the uninstall left registered')
        subprocess.run([script, '--uninstall', '--prefix', prefix, '--purge'], env=env, check=True,
                       stdout=subprocess.DEVNULL, timeout=install_check.STEP_TIMEOUT)
        for place in ('VONDREL_CONFIG_DIR', 'VONDREL_DATA_DIR', 'VONDREL_RUNTIME_DIR'):
            expect(os.path.exists(os.environ[place]), False, place + ' after --purge')


# GTK's colour of selected text (Adwaita): a completion that the location
# bar offers is selected.
GTK_SELECTED = (53, 132, 228)


def completion_offered(display, chooser):
    """Whether the chooser's location bar shows a selected completion: a run
    of selected text inside the bar (its focus frame has that colour too,
    whole rows of it, or a pixel or two a row at its ends)."""
    width, height, rgb = display.pixels(chooser)
    for y in range(min(45, height)):
        row = rgb[y * width * 3:(y + 1) * width * 3]
        inside = [x for x in range(20, width - 20) if row[x * 3:x * 3 + 3] == bytes(GTK_SELECTED)]
        if 6 <= len(inside) < 200:
            return True
    return False


def click_select(display, chooser):
    """Select pressed with the mouse (a mnemonic's press ends a quarter of a
    second later, after keys that follow it), then a click into the list's
    empty part, which gives the list the keyboard back."""
    _, _, width, height = display.geometry(chooser)
    display.click(chooser, width - 48, height - 23)
    display.click(chooser, width // 2, height // 2)


def message_over(display, chooser, title):
    """The message shown over the chooser (it bears the chooser's title)."""
    return display.wait_until(lambda: ([w for w in display.windows(title) if w != chooser] or [None])[0],
                              'no message over the chooser')


def dismiss(display, message, title):
    display.key(message, 'Return')
    display.wait_until(lambda: message not in display.windows(title), 'the message stays')


def case_desktop_choosers(real, fake, output):
    """The host's real choosers on a display of the test's own, with the
    stand-in proxy and xdotool as the person. Both open first in the user's
    home with nothing selected: one press of Select takes nothing in the upload
    chooser and the home in the folder chooser. Enter in the location bar acts
    on the whole text shown: on a folder it enters it, on a file it takes the
    file; a path that does not exist (mistyped, or a completion the person did
    not mean) keeps the chooser open with a message that names it. Select
    takes what is selected in the list, a folder too; the next upload chooser
    opens where the last one took its files. A hidden file picked by its path
    is not added, and the page hears why."""
    with DesktopDisplay(output) as display, tempfile.TemporaryDirectory() as home:
        docs = os.path.join(home, 'Docs')
        os.makedirs(os.path.join(docs, 'sub'))
        os.makedirs(os.path.join(home, 'many'))  # m0.txt ... m29.txt: the location bar completes "m"
        for name, data in [('Docs/a.txt', b'a\n'), ('Docs/sub/b.txt', b'bb\n'), ('Docs/.hidden', b'h\n')] + \
                [('many/m%d.txt' % i, b'm\n') for i in range(30)]:
            with open(os.path.join(home, name), 'wb') as f:
                f.write(data)
        with Browser(fake, output, dict(display.env(), HOME=home)) as browser:
            page = browser.open_page([{'wait': 'Initialize'}, {'next': True}])
            page.continue_with([request('SelectFilesToUpload'), {'next': True}])
            chooser = display.wait_window('^Upload$')
            display.screenshot('upload-chooser-first.png')
            click_select(display, chooser)  # with nothing selected: nothing happens
            display.paste(chooser, docs + '/nothing.txt')
            display.key(chooser, 'Return')  # not found: the chooser stays, a message names it
            message = message_over(display, chooser, '^Upload$')
            display.screenshot('upload-chooser-not-found.png')
            dismiss(display, message, '^Upload$')
            display.key(chooser, 'ctrl+l', 'ctrl+a')
            display.run('xdotool', 'type', '--delay', '50', '~/many/')
            display.wait_until(lambda: completion_offered(display, chooser), 'no completion offered')
            display.screenshot('upload-chooser-completion.png')
            display.key(chooser, 'Return')  # on ~/many/m, as shown: not found either
            dismiss(display, message_over(display, chooser, '^Upload$'), '^Upload$')
            display.paste(chooser, docs + '/')
            display.key(chooser, 'Return')  # enters Docs
            display.paste(chooser, 'a.txt')
            display.key(chooser, 'Return')  # takes Docs/a.txt
            page.wait_event(code_is('FilesAddedToUploadList'))
            display.wait_until(lambda: not display.windows('^Upload$'), 'the chooser stays open')

            page.continue_with([request('SelectFilesToUpload'), {'next': True}])
            chooser = display.wait_window('^Upload$')
            display.key(chooser, 'ctrl+a')  # a.txt (already in the list) and the folder sub
            display.screenshot('upload-chooser-second.png')
            display.key(chooser, 'alt+s')
            wait_nth(page, code_is('FilesAddedToUploadList'), 2)
            display.wait_until(lambda: not display.windows('^Upload$'), 'the chooser stays open')

            page.continue_with([request('SelectFilesToUpload'), {'next': True}])
            chooser = display.wait_window('^Upload$')
            display.paste(chooser, docs + '/.hidden')
            display.key(chooser, 'Return')  # taken by the chooser, left out of the list with a word
            page.wait_event(log_is("Skipped '%s/.hidden': hidden files are left out" % docs))
            display.wait_until(lambda: not display.windows('^Upload$'), 'the chooser stays open')

            page.continue_with([request('SelectDownloadLocation'), {'next': True}])
            picker = display.wait_window('^Download to Folder$')
            display.screenshot('download-chooser-first.png')
            display.key(picker, 'alt+s')
            display.wait_until(lambda: not display.windows('^Download to Folder$'), 'the folder chooser stays open')
            page.continue_with([request('StartDownload', files_dl=[{'id': 7}]), {'wait': 'Forwarded'}])
            messages = page.wait_done()
    keep_messages(output, messages)
    added = [[(f['file_path'], f['relative_path']) for f in m['files_ul']]
             for m in messages if m['code'] == 'FilesAddedToUploadList']
    expect(added, [[(os.path.join(docs, 'a.txt'), '')], [(os.path.join(docs, 'sub', 'b.txt'), 'sub/')]],
           'what the two upload choosers took')
    expect([m['text'] for m in messages if m['type'] == 'Log' and m['code'] in ('WARNING', 'ERROR')],
           ["Skipped '%s/.hidden': hidden files are left out" % docs], 'what the page heard of the picks')
    expect(next(m for m in messages if m['code'] == 'Forwarded')['request']['dest_path'], home,
           'the folder chosen with one press')


# The colours the screen layer draws with (platform/ui/gtk/desktop.cpp): a
# selected task panel's frame, the filled part of a progress bar, a scroll
# bar's thumb.
HIGHLIGHT = (0, 120, 215)
PROGRESS_BAR = (6, 176, 37)
SCROLL_THUMB = (160, 160, 160)


def seen_count(page, predicate):
    return sum(1 for m in page.seen if predicate(m))


def wait_nth(page, predicate, n):
    """Waits until the page has reported n messages for which predicate holds."""
    page.wait_event(lambda m: predicate(m) and seen_count(page, predicate) >= n)


def code_is(code):
    return lambda m: m.get('code') == code


def log_is(text):
    return lambda m: m.get('type') == 'Log' and m.get('text') == text


# The question when quitting while a transfer runs (the assistant's texts
# 37060 and 37062), and the colour a message box is drawn on.
QUIT_QUESTION = ('There are active connections that have not completed.', 'Are you sure you want to quit?')
DIALOG_FACE = (240, 240, 240)


def question_shown(display, window):
    """Whether the window shows the question, both its sentences."""
    return all(display.find_text(window, sentence, paper=DIALOG_FACE) for sentence in QUIT_QUESTION)


def records_shown(display, window, area):
    """The texts of the log's newest records when the page shows each one's
    start, newest on top, on as many lines as it has room for; else None."""
    texts = log_texts()
    capacity = area[3] // 13
    if not texts:
        return None
    places = []
    for text in texts[:capacity]:
        place = display.find_text(window, text[:20], area)
        if place is None:
            return None
        places.append(place[1])
    if places != sorted(places) or len(set(places)) != len(places):
        return None
    return texts[:capacity]


# How long a step of a drag may take to show before it is tried again: a
# pace, not a verdict (a drag fails only at the hang limit).
DRAG_STEP_WAIT = 10


def shows_within(condition, seconds):
    """Whether `condition` holds within `seconds` (looked at every 0.1 s)."""
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.1)
    return True


def drag_thumb(display, window, find, to, done, what):
    """Drags a scroll bar's thumb as a person does, each step once the window
    shows the one before: the pointer onto the thumb, the button down, a
    first short move towards `to` (the pointer's (x, y) in the window), which
    the thumb must follow, the move to `to`, held until the window shows
    `done()`, the button up. A drag the window did not take (the thumb did not
    follow, or `done()` did not come) is tried again from the thumb where it
    shows then, until `done()` holds; `what` names the failure at the hang
    limit. `find()` answers the middle (x, y) of the thumb, None while none
    shows."""
    deadline = time.monotonic() + TIMEOUT

    def pointer(x, y):
        display.run('xdotool', 'mousemove', '--sync', '--window', str(window), str(x), str(y))

    while not done():
        if time.monotonic() > deadline:
            display.screenshot('timeout.png')
            raise AssertionError('on the display: ' + what + ' (see timeout.png)')
        start = display.wait_until(find, 'the scroll bar shows no thumb')
        step = lambda a, b: a + max(-40, min(40, b - a))
        pointer(*start)
        display.run('xdotool', 'mousedown', '1')
        try:
            pointer(step(start[0], to[0]), step(start[1], to[1]))
            if shows_within(lambda: find() not in (None, start), DRAG_STEP_WAIT):
                pointer(*to)
                shows_within(done, DRAG_STEP_WAIT)
        finally:
            display.run('xdotool', 'mouseup', '1')


def horizontal_thumb(display, window, area):
    """The middle (x, y) of the horizontal scroll bar's thumb below `area`;
    None while none shows."""
    width, height, rgb = display.pixels(window)
    rows = []
    for y in range(area[1], min(area[1] + area[3] + 40, height)):
        row = rgb[y * width * 3:(y + 1) * width * 3]
        xs = [x for x in range(width) if row[x * 3:x * 3 + 3] == bytes(SCROLL_THUMB)]
        if len(xs) > 30:  # a horizontal thumb, not the vertical bar's
            rows.append((y, xs[0], xs[-1]))
        elif rows:
            break
    if not rows:
        return None
    y, left, right = rows[len(rows) // 2]
    return (left + right) // 2, y


def drag_thumb_to_end(display, window, area, done, what, right=True):
    """Drags the horizontal scroll bar's thumb below `area` to the right end
    (the left one with right=False) until the window shows `done()`."""
    thumb = display.wait_until(lambda: horizontal_thumb(display, window, area),
                               'the log page has no horizontal scroll bar thumb')
    width = display.geometry(window)[2]
    drag_thumb(display, window, lambda: horizontal_thumb(display, window, area),
               (width - 5 if right else 5, thumb[1]), done, what)


# The colour of a scroll bar's arrows (platform/ui/gtk/desktop.cpp).
SCROLL_ARROW = (205, 205, 205)


def vertical_bar(display, window, area):
    """The vertical scroll bar at the right of the list in `area`: (x, up
    arrow's y, thumb's top, thumb's bottom, down arrow's y), the arrows' ys
    their middles; None while it has no thumb."""
    width, height, rgb = display.pixels(window)
    pixel = lambda x, y: rgb[(y * width + x) * 3:(y * width + x) * 3 + 3]
    for x in range(area[0] + area[2], area[0] + area[2] // 2, -1):
        column = [y for y in range(area[1], min(area[1] + area[3], height)) if pixel(x, y) == bytes(SCROLL_THUMB)]
        if len(column) >= 8 and column[-1] - column[0] + 1 == len(column):  # a vertical thumb, not the other's
            arrows = [y for y in range(area[1], min(area[1] + area[3], height)) if pixel(x, y) == bytes(SCROLL_ARROW)]
            above = [y for y in arrows if y < column[0]]
            below = [y for y in arrows if y > column[-1]]
            if above and below:
                return x, (above[0] + above[-1]) // 2, column[0], column[-1], (below[0] + below[-1]) // 2
    return None


def top_record(display, window, area, texts):
    """The index in `texts` (newest first) of the record on the list's top
    line; None when no record shows there."""
    screen = display.pixels(window)
    places = {}
    for index, text in enumerate(texts):
        place = find_image(screen, text_image(text[:20], (0, 0, 0), (255, 255, 255)), (255, 255, 255), area)
        if place is not None:
            places[index] = place[1]
    return min(places, key=places.get) if places else None


def drag_vertical_thumb(display, window, area, to_y, done, what):
    """Drags the vertical thumb of the list in `area` (vertical_bar) to the
    height to_y until the window shows `done()`."""
    def find():
        bar = vertical_bar(display, window, area)
        return (bar[0], (bar[2] + bar[3]) // 2) if bar else None
    x = display.wait_until(find, 'the list has no vertical scroll bar')[0]
    drag_thumb(display, window, find, (x, to_y), done, what)


def play_vertical_bar(display, window, area, texts):
    """The vertical scroll bar of the list in `area`, played: its arrows move
    the list a line, its track above or below the thumb a page, its thumb
    dragged to an end shows that end. `texts` are the records' texts, newest
    (on top) first."""
    top = lambda: top_record(display, window, area, texts)
    bar = display.wait_until(lambda: vertical_bar(display, window, area), 'the list has no vertical scroll bar')
    x = bar[0]
    expect(top(), 0, 'the newest record on top')
    display.click(window, x, bar[4])
    display.wait_until(lambda: top() == 1, 'the down arrow does not move a line')
    bar = vertical_bar(display, window, area)
    display.click(window, x, (bar[3] + bar[4]) // 2)
    display.wait_until(lambda: (top() or 0) > 2, 'the track below the thumb does not move a page')
    oldest = text_image(texts[-1][:20], (0, 0, 0), (255, 255, 255))
    drag_vertical_thumb(display, window, area, area[1] + area[3] + 40,
                        lambda: find_image(display.pixels(window), oldest, (255, 255, 255), area),
                        'the thumb dragged to the bottom does not show the oldest record')
    bottom = top()
    display.click(window, x, vertical_bar(display, window, area)[1])
    display.wait_until(lambda: top() == bottom - 1, 'the up arrow does not move a line')
    bar = vertical_bar(display, window, area)
    display.click(window, x, (bar[1] + bar[2]) // 2)
    display.wait_until(lambda: top() is not None and top() < bottom - 2, 'the track above the thumb does not move a page')
    drag_vertical_thumb(display, window, area, area[1] - 40, lambda: top() == 0,
                        'the thumb dragged to the top does not show the newest record')


def process_windows(display, pid):
    """The visible windows of a process (its menus too)."""
    out = display.run('xdotool', 'search', '--onlyvisible', '--pid', str(pid), check=False)
    return [int(w) for w in out.split()]


def choose_first_item(display, window, title_x):
    """Opens the menu whose title is at title_x on the window's menu bar and
    chooses its first item, once the menu shows."""
    x, y, _, _ = display.geometry(window)
    pid = int(display.run('xdotool', 'getwindowpid', str(window)))
    display.click(window, title_x, 10)
    menu = display.wait_until(
        lambda: [w for w in process_windows(display, pid) if w != window and display.geometry(w, check=False)[1] == y + 20],
        'the menu does not open')[0]
    mx, my, _, _ = display.geometry(menu)
    display.run('xdotool', 'mousemove', str(mx + 20), str(my + 15), 'click', '1')


def log_texts():
    """The message texts of the log's records, newest first."""
    path = os.path.join(os.environ['VONDREL_DATA_DIR'], 'Databases', 'sqlite', 'VdDatabase')
    with sqlite3.connect('file:%s?mode=ro' % path, uri=True, timeout=TIMEOUT) as db:
        return [row[0] for row in db.execute('SELECT log_message FROM dLOG JOIN dLOGMSGS USING (id) '
                                             'ORDER BY dLOG.id DESC')]


def case_desktop(real, fake, output):
    """The real windows on a display of the test's own, a person played by
    xdotool: the host's upload and download-folder choosers (cancelled, then
    used), the assistant's status window (its task panel during a transfer,
    Disconnect, the log page and both its scroll bars, the About box) and the
    question when quitting
    while busy (File/Exit, then the close box). A folder goes up to the test
    peer and back down, byte for byte."""
    register()
    try:
        with DesktopDisplay(output) as display, tempfile.TemporaryDirectory() as tmp:
            contents = {'a.txt': b'hello\n', 'sub/big.bin': os.urandom(8 << 20), 'sub/c.txt': 'grüße'.encode()}
            docs, sent, back, received = transfer_folders(tmp, contents)
            with PeerProcess(os.path.join(tmp, 'peer'), receive=received,
                             log=os.path.join(output, 'test-peer.log')) as peer:
                call = dict(who=CALLER_TOKEN, who_plus='caller', host_addr='127.0.0.1', host_port=str(peer.port()))
                with Browser(real, output, display.env()) as browser:
                    page = browser.open_page([{'wait': 'Initialize'}, {'next': True}])

                    def choose_upload(n):
                        """The n-th upload chooser: Docs typed into its location bar,
                        then Select (Enter would enter the folder)."""
                        page.continue_with([request('SelectFilesToUpload'), {'next': True}])
                        chooser = display.wait_window('^Upload$')
                        display.paste(chooser, docs)
                        display.key(chooser, 'alt+s')
                        wait_nth(page, code_is('FilesAddedToUploadList'), n)
                        display.wait_until(lambda: not display.windows('^Upload$'), 'the chooser stays open')

                    # Cancel is cancel, in both choosers.
                    page.continue_with([request('SelectFilesToUpload'), {'next': True}])
                    chooser = display.wait_window('^Upload$')
                    display.screenshot('upload-chooser.png')
                    display.key(chooser, 'Escape')
                    page.wait_event(log_is('No files selected'))
                    page.continue_with([request('SelectDownloadLocation'), {'next': True}])
                    picker = display.wait_window('^Download to Folder$')
                    display.screenshot('download-chooser.png')
                    display.key(picker, 'Escape')
                    page.wait_event(log_is('Selection cancelled'))

                    # A folder chosen and sent: the status window shows its
                    # panel while the transfer runs, and not after.
                    choose_upload(1)
                    peer.pause_on('PROGRESS 1 2')  # the peer's first bytes of a file
                    page.continue_with([request('StartUpload', **call), {'next': True}])
                    status = display.wait_window('^Vondrel Web Assistant$')
                    peer.wait_paused()
                    display.wait_until(lambda: display.count_color(status, HIGHLIGHT) > 0, 'no task panel shows')
                    # The sender goes on until the peer's buffers are full:
                    # its panel's bar shows the bytes sent.
                    display.wait_until(lambda: display.count_color(status, PROGRESS_BAR) > 0,
                                       'the progress bar does not move')
                    display.screenshot('status-during-upload.png')
                    display.screenshot('status-window-during-upload.png', status)
                    peer.resume()
                    wait_nth(page, code_is('ConnectionClosed'), 1)
                    display.wait_until(lambda: display.count_color(status, HIGHLIGHT) == 0,
                                       'the task panel stays after the transfer')
                    expect(sha256_tree(received), sent, 'the files the peer received')

                    # The log page shows the log's records, newest on top: the
                    # start of each one's text on the lines the page has room
                    # for. Its horizontal scroll bar brings the end of the
                    # longest into view.
                    _, _, width, height = display.geometry(status)
                    display.click(status, 100, 42)  # the "   Log   " tab
                    list_area = (20, 55, width - 40, height - 100)
                    shown = display.wait_until(lambda: records_shown(display, status, list_area),
                                               'the log page does not show the records')
                    display.screenshot('status-log-page.png', status)
                    longest = max(shown, key=len)
                    tail = longest[-24:]
                    assert display.find_text(status, tail, list_area) is None, \
                        'the longest record fits the page: %r' % longest
                    drag_thumb_to_end(display, status, list_area, lambda: display.find_text(status, tail, list_area),
                                      'the scroll bar does not bring the end of %r into view' % longest)
                    display.screenshot('status-log-page-scrolled.png', status)
                    display.click(status, 35, 42)  # back to " Status "

                    # Help/About shows the About box; Enter closes it.
                    choose_first_item(display, status, 95)  # "Help", "About Vondrel Web Assistant..."
                    about = display.wait_window('^About Vondrel Web Assistant$')
                    display.screenshot('about-box.png')
                    display.key(about, 'Return')
                    display.wait_until(lambda: not display.windows('^About Vondrel Web Assistant$'),
                                       'the About box stays after Enter')

                    # The chosen download folder receives the files back.
                    page.continue_with([request('SelectDownloadLocation'), {'next': True}])
                    picker = display.wait_window('^Download to Folder$')
                    display.paste(picker, back + '/')
                    display.key(picker, 'Return')
                    # The bar's Return enters the folder; the next one chooses it.
                    def chosen():
                        if not display.windows('^Download to Folder$'):
                            return True
                        time.sleep(0.5)  # each Return is a person's: once the last one is taken
                        try:
                            display.key(picker, 'Return')
                        except AssertionError:  # it closed meanwhile
                            pass
                        return False
                    display.wait_until(chosen, 'the folder chooser stays open')
                    offered = [dict(file_id=peer.offer(os.path.dirname(name), os.path.join(received, name)),
                                    file_path=os.path.dirname(name)) for name in sorted(sha256_tree(received))]
                    page.continue_with([request('StartDownload', files_dl=offered, **call), {'next': True}])
                    wait_nth(page, code_is('ConnectionClosed'), 2)
                    expect(sha256_tree(back), sent, 'the files downloaded back')

                    # Disconnect ends a transfer that runs.
                    choose_upload(2)
                    peer.pause_on('PROGRESS 1 ')
                    page.continue_with([request('StartUpload', **call), {'next': True}])
                    peer.wait_paused()
                    display.wait_until(lambda: display.count_color(status, HIGHLIGHT) > 0, 'no task panel shows')
                    _, _, width, height = display.geometry(status)
                    display.click(status, width - 10 - 46, height - 10 - 11)  # Disconnect
                    wait_nth(page, code_is('ConnectionClosed'), 3)
                    display.wait_until(lambda: display.count_color(status, HIGHLIGHT) == 0,
                                       'the task panel stays after Disconnect')
                    peer.resume()

                    # With three calls' records the log page has more than
                    # it shows: its vertical scroll bar's arrows, track and
                    # thumb bring the others.
                    display.click(status, 100, 42)  # the "   Log   " tab
                    texts = log_texts()
                    drag_thumb_to_end(display, status, list_area,  # the records' starts
                                      lambda: top_record(display, status, list_area, texts) == 0,
                                      'the log page does not show the newest record on top', right=False)
                    play_vertical_bar(display, status, list_area, texts)
                    display.screenshot('status-log-page-vertical.png', status)
                    display.click(status, 35, 42)  # back to " Status "

                    # Quitting while a transfer runs asks first: No keeps it
                    # running, Yes quits. (The files of the disconnected
                    # upload are still in the list.)
                    peer.pause_on('PROGRESS 1 ')
                    page.continue_with([request('StartUpload', **call), {'next': True}])
                    peer.wait_paused()
                    assistant = assistant_pid()

                    def wait_question():
                        """The window of the assistant that shows the question."""
                        def asking():
                            for window in process_windows(display, assistant):
                                if window != status and question_shown(display, window):
                                    return window
                            return None
                        return display.wait_until(asking, 'no question when quitting')

                    choose_first_item(display, status, 12)  # "File", "Exit"
                    question = wait_question()
                    display.screenshot('quit-question.png')
                    _, _, qwidth, qheight = display.geometry(question)
                    display.click(question, qwidth // 2 + 40, qheight - 22)  # "&No"
                    display.wait_until(lambda: question not in process_windows(display, assistant),
                                       'the question stays after No')
                    assert assistant_pid() == assistant, 'the assistant quit after No'
                    display.close_box(status)  # the close box asks too
                    question = wait_question()
                    display.click(question, qwidth // 2 - 40, qheight - 22)  # "&Yes"
                    display.wait_until(lambda: assistant_pid() is None, 'the assistant did not quit after Yes')
                    peer.resume()
                    messages = page.seen
    finally:
        end_assistant()
    keep_messages(output, messages)
    added = next(m for m in messages if m['code'] == 'FilesAddedToUploadList')['files_ul']
    expect(sorted(f['relative_path'] + os.path.basename(f['file_path']) for f in added),
           sorted('Docs/' + name for name in contents))
    for shot in ('upload-chooser.png', 'download-chooser.png', 'status-during-upload.png', 'quit-question.png'):
        with open(os.path.join(output, shot), 'rb') as f:
            assert f.read(8) == b'\x89PNG\r\n\x1a\n', shot


if __name__ == '__main__':
    name, real_host, fake_host, output = sys.argv[1:5]
    MANIFEST_HELPER = os.path.join(os.path.dirname(os.path.abspath(real_host)), 'vd-nm-manifest')
    os.makedirs(os.path.join(output, name), exist_ok=True)
    globals()['case_' + name](real_host, fake_host, os.path.join(output, name))
    print('ok')
