#!/usr/bin/env python3
"""scripts/install.sh as a user meets it, from a build tree into a prefix and
home of the test's own:

    install_check.py <case> <build folder>

Prints "ok" when the case holds. Each case keeps every folder of the
programs (data, settings, runtime, prefix, home) below its own temporary
folder; what it starts it ends. The registry store's audit
(registrations_left) is shared with chromium_check.py."""
import json
import os
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import urllib.parse

from assistant_process import alive, assistant_pid
from hang_limit import HANG_LIMIT

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
SCRIPT = os.path.join(SOURCE, 'scripts', 'install.sh')
# A step of the script that hangs must not outlive the test; the script's own
# bounds are far below this.
STEP_TIMEOUT = HANG_LIMIT
EXTENSION_ID = 'pfebbfipiolmmlagcnjgmehmmabogibk'

# What the assistant and the proxy register: classes, AppIDs, type
# libraries, interfaces, ProgIDs and the modules' AppID names.
REGISTERED_NAMES = [
    '{6D82B2EA-FABE-4033-AAA7-8ABBCFCD1EBD}', '{08246B3E-2681-4867-A811-986F7D0F792A}',
    '{F098B52A-5B14-4380-93D0-2E59DA1EEF93}', '{DA53A8FF-D995-4FE6-B52D-D7C6E1A1BA5E}',
    '{06B330C9-39AD-4BB5-AF40-6187A6A0B164}', '{9E030F9D-4945-4DBB-BB24-AB4F0320AB89}',
    '{CF9226F5-9115-4326-AACD-7BE5C2861489}', '{E969FED4-28E0-4DCB-AF76-8A31625C2908}',
    'VDAssistant.ComVDAssistant', 'Passgate.AssistantProxy', 'Assistant.EXE', 'Passgate.DLL',
    'EventLog\\Application\\Vondrel',
]


def expect(actual, wanted, what=''):
    assert actual == wanted, '%s\n  got:    %r\n  wanted: %r' % (what, actual, wanted)


def registry_store(path):
    """The keys of a registry store file, each with its values decoded:
    {(root, key path): {value name: bytes}}."""
    keys = {}
    current = None
    with open(path) as f:
        for line in f:
            fields = line.split()
            if not fields or fields[0].startswith('#'):
                continue
            if fields[0] == 'K':
                current = (fields[1], '' if fields[2] == '-' else urllib.parse.unquote(fields[2]))
                keys[current] = {}
            elif fields[0] == 'V':
                keys[current][urllib.parse.unquote(fields[1][1:])] = bytes.fromhex(fields[3] if len(fields) > 3 else '')
    return keys


def registrations_left(store, *places):
    """What the store still holds of the programs' registrations: keys that
    name their classes, AppIDs, type libraries, interfaces, ProgIDs or the
    event log's source, and values that name a file below one of `places`."""
    left = []
    for (root, key), values in sorted(registry_store(store).items()):
        if any(name.lower() in key.lower() for name in REGISTERED_NAMES):
            left.append('%s\\%s' % (root, key))
        for name, data in values.items():
            text = data.decode('utf-8', 'replace')
            if any(place in text for place in places):
                left.append('%s\\%s: %s = %s' % (root, key, name, text.rstrip('\0')))
    return left


def files_below(top):
    """The files below a folder, and the links to folders, as relative paths."""
    found = []
    for folder, dirs, names in os.walk(top):
        links = [d for d in dirs if os.path.islink(os.path.join(folder, d))]
        found += [os.path.relpath(os.path.join(folder, name), top) for name in names + links]
    return sorted(found)


def environment(tmp, **places):
    """The environment of a user whose home is tmp/home; VONDREL_* from
    `places` (None leaves one unset, so that the default place is used)."""
    env = dict(os.environ, HOME=os.path.join(tmp, 'home'))
    for name in ('XDG_CONFIG_HOME', 'XDG_DATA_HOME', 'XDG_RUNTIME_DIR', 'VONDREL_DATA_DIR', 'VONDREL_CONFIG_DIR',
                 'VONDREL_RUNTIME_DIR', 'DISPLAY', 'WAYLAND_DISPLAY'):
        env.pop(name, None)
    for name, value in places.items():
        if value is not None:
            env[name] = value
    os.makedirs(env['HOME'], exist_ok=True)
    return env


def install(build, prefix, env, *more):
    return subprocess.run([SCRIPT, '--build', build, '--prefix', prefix] + list(more), env=env,
                          capture_output=True, text=True, timeout=STEP_TIMEOUT)


def uninstall(prefix, env, *more, cwd=None):
    return subprocess.run([SCRIPT, '--uninstall', '--prefix', prefix] + list(more), env=env, cwd=cwd,
                          capture_output=True, text=True, timeout=STEP_TIMEOUT)


class InstalledAssistant:
    """The installed assistant (or `program`), started as the proxy starts it
    (in a session of its own, or a process group of its own in ours under
    VONDREL_TEST_SAME_SESSION=1, and not a child of the test, so that nothing
    but its end makes it go); ready once it serves its socket in the runtime
    folder of `env`."""

    def __init__(self, prefix, env, log, program=None):
        self.env = env
        same_session = os.environ.get('VONDREL_TEST_SAME_SESSION') == '1'
        started = subprocess.run(['sh', '-c', '"$0" -Embedding </dev/null >"$1" 2>&1 & echo $!',
                                  program or os.path.join(prefix, 'bin', 'VDAssistant'), log],
                                 env=env, capture_output=True, text=True, timeout=STEP_TIMEOUT, check=True,
                                 start_new_session=not same_session, process_group=0 if same_session else None)
        self.pid = int(started.stdout)
        self.wait_for(lambda: self.pid_serving() == self.pid, 'start')

    def wait_for(self, condition, what):
        """Waits, within the hang limit, until `condition()` holds while the
        assistant runs; `what` names what it was waited for to do."""
        deadline = time.monotonic() + HANG_LIMIT
        while not condition():
            assert alive(self.pid), 'the installed assistant ended at its start'
            assert time.monotonic() < deadline, f'the installed assistant did not {what} within {HANG_LIMIT} s'
            time.sleep(0.1)

    def pid_serving(self):
        saved = os.environ.get('VONDREL_RUNTIME_DIR')
        os.environ['VONDREL_RUNTIME_DIR'] = self.env['VONDREL_RUNTIME_DIR']
        try:
            return assistant_pid()
        finally:
            if saved is None:
                os.environ.pop('VONDREL_RUNTIME_DIR')
            else:
                os.environ['VONDREL_RUNTIME_DIR'] = saved

    def wait_gone(self, seconds):
        deadline = time.monotonic() + seconds
        while alive(self.pid) and time.monotonic() < deadline:
            time.sleep(0.1)
        return not alive(self.pid)

    def end(self):
        if alive(self.pid):
            os.kill(self.pid, signal.SIGKILL)
            self.wait_gone(HANG_LIMIT)


def case_purge_removes_only_what_the_programs_made(build):
    """--purge where the data folder is a folder of the user's (named by
    VONDREL_DATA_DIR, as the README's example does), one of its subfolders
    has become a link to elsewhere, and XDG_CONFIG_HOME is relative: the
    user's files stay, nothing is removed through the link, the relative
    value is ignored as the programs ignore it, and what the programs made
    goes, folders and all."""
    with tempfile.TemporaryDirectory() as tmp:
        mine = os.path.join(tmp, 'home', 'mine')
        os.makedirs(os.path.join(mine, 'Photos'))
        for name, text in (('notes.txt', 'my notes'), ('Photos/a.jpg', 'a photo')):
            with open(os.path.join(mine, name), 'w') as f:
                f.write(text)
        work = os.path.join(tmp, 'work')
        decoy = os.path.join(work, 'relative', 'Vondrel')
        os.makedirs(decoy)
        with open(os.path.join(decoy, 'registry'), 'w') as f:
            f.write('not the settings')
        env = environment(tmp, VONDREL_DATA_DIR=mine, VONDREL_CONFIG_DIR=None,
                          VONDREL_RUNTIME_DIR=os.path.join(tmp, 'run'), XDG_CONFIG_HOME='relative')
        prefix = os.path.join(tmp, 'prefix')
        done = install(build, prefix, env, '--extension', EXTENSION_ID)
        expect(done.returncode, 0, done.stdout + done.stderr)
        manifest = os.path.join(tmp, 'home', '.config', 'chromium', 'NativeMessagingHosts',
                                'com.vondrel.vdwebclient.json')
        assert os.path.exists(manifest), 'the manifest is where Chromium finds it: ' + done.stdout
        assistant = InstalledAssistant(prefix, env, os.path.join(tmp, 'assistant.log'))
        os.kill(assistant.pid, signal.SIGTERM)
        assert assistant.wait_gone(HANG_LIMIT), 'the assistant did not quit'
        # A folder the programs made is now a link to one of the user's.
        elsewhere = os.path.join(tmp, 'home', 'elsewhere')
        os.makedirs(elsewhere)
        with open(os.path.join(elsewhere, 'vd_syslog .txt'), 'w') as f:
            f.write('the user\'s own file of that name')
        shutil.rmtree(os.path.join(mine, 'Logs'))
        os.symlink(elsewhere, os.path.join(mine, 'Logs'))
        made = files_below(mine)
        assert 'Databases/sqlite/VdDatabase' in made and 'Security/vdcert.pem' in made, made

        done = uninstall(prefix, env, '--purge', cwd=work)
        expect(done.returncode, 0, done.stdout + done.stderr)
        expect(files_below(mine), ['Logs', 'Photos/a.jpg', 'notes.txt'], 'what stayed in the user\'s folder')
        expect(files_below(elsewhere), ['vd_syslog .txt'], 'nothing went through the link')
        expect(files_below(decoy), ['registry'], 'the relative XDG_CONFIG_HOME was not followed')
        for gone in (os.path.join(tmp, 'home', '.config', 'Vondrel'), os.path.join(tmp, 'run'), manifest):
            assert not os.path.exists(gone), '%s stayed:\n%s' % (gone, done.stdout)
        assert 'Left %s' % mine in done.stdout, done.stdout


def case_purge_leaves_the_folders_a_running_program_uses(build):
    """--purge while an assistant runs that the uninstall does not end (the
    one run.sh starts, from the build tree): its data (database and log),
    settings and runtime folders stay as they are, each named with the
    reason, and it keeps running. Once it has quit, the data folder stays
    while another program holds a file in it open, and the other folders go."""
    with tempfile.TemporaryDirectory() as tmp:
        folders = [os.path.join(tmp, name) for name in ('data', 'config', 'run')]
        data = folders[0]
        env = environment(tmp, VONDREL_DATA_DIR=data, VONDREL_CONFIG_DIR=folders[1], VONDREL_RUNTIME_DIR=folders[2])
        prefix = os.path.join(tmp, 'prefix')
        assistant = InstalledAssistant(prefix, env, os.path.join(tmp, 'assistant.log'),
                                       program=os.path.join(build, 'src', 'assistant', 'VDAssistant'))
        try:
            # What it keeps open or comes back to, in each folder.
            used = {data: ['Databases/sqlite/VdDatabase', 'Logs/vd_syslog .txt'], folders[1]: ['registry'],
                    folders[2]: ['com-{6D82B2EA-FABE-4033-AAA7-8ABBCFCD1EBD}.lock',
                                 'com-{6D82B2EA-FABE-4033-AAA7-8ABBCFCD1EBD}.sock']}
            # The assistant serves before it has made its database and log: the
            # purge comes once all of them are there.
            assistant.wait_for(lambda: all(os.path.exists(os.path.join(folder, name))
                                           for folder, names in used.items() for name in names), 'make its files')
            done = uninstall(prefix, env, '--purge')
            expect(done.returncode, 0, done.stdout + done.stderr)
            for folder, names in used.items():
                assert 'Left %s: an assistant is running\n' % folder in done.stdout, done.stdout
                for name in names:
                    assert os.path.exists(os.path.join(folder, name)), '%s went from %s' % (name, folder)
            assert alive(assistant.pid), 'the uninstall ended an assistant it did not install'
            os.kill(assistant.pid, signal.SIGTERM)
            assert assistant.wait_gone(HANG_LIMIT), 'the assistant did not quit'
        finally:
            assistant.end()

        with open(os.path.join(data, 'Logs', 'vd_syslog .txt')):
            done = uninstall(prefix, env, '--purge')
            expect(done.returncode, 0, done.stdout + done.stderr)
            assert 'Left %s: a running program has files in it open (process %d)\n' % (data, os.getpid()) \
                in done.stdout, done.stdout
            assert 'Databases/sqlite/VdDatabase' in files_below(data), done.stdout
        for folder in folders[1:]:
            assert 'Removed %s\n' % folder in done.stdout, done.stdout


def case_purge_after_a_killed_assistant_removes_its_socket(build):
    """--purge after the installed assistant was killed (SIGKILL: it could
    not remove its socket): the stale socket goes with the rest, and so do
    the folders, each said removed. A socket at that path that something
    still listens on is left, and so is its folder."""
    with tempfile.TemporaryDirectory() as tmp:
        folders = [os.path.join(tmp, name) for name in ('data', 'config', 'run')]
        env = environment(tmp, VONDREL_DATA_DIR=folders[0], VONDREL_CONFIG_DIR=folders[1],
                          VONDREL_RUNTIME_DIR=folders[2])
        prefix = os.path.join(tmp, 'prefix')
        done = install(build, prefix, env)
        expect(done.returncode, 0, done.stdout + done.stderr)
        socket_path = os.path.join(folders[2], 'com-{6D82B2EA-FABE-4033-AAA7-8ABBCFCD1EBD}.sock')
        assistant = InstalledAssistant(prefix, env, os.path.join(tmp, 'assistant.log'))
        try:
            os.kill(assistant.pid, signal.SIGKILL)
            assert assistant.wait_gone(HANG_LIMIT), 'the assistant stays'
        finally:
            assistant.end()
        assert stat.S_ISSOCK(os.lstat(socket_path).st_mode), 'the killed assistant left no socket'
        done = uninstall(prefix, env, '--purge')
        expect(done.returncode, 0, done.stdout + done.stderr)
        for folder in folders:
            assert 'Removed %s\n' % folder in done.stdout, done.stdout
            assert not os.path.exists(folder), '%s stayed: %r' % (folder, files_below(folder))

        # A socket there that something listens on is no dead assistant's.
        os.makedirs(folders[2], mode=0o700)
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            listener.bind(socket_path)
            listener.listen(1)
            done = uninstall(prefix, env, '--purge')
            expect(done.returncode, 0, done.stdout + done.stderr)
            assert stat.S_ISSOCK(os.lstat(socket_path).st_mode), 'a socket that is listened on went'
            assert 'Left %s' % folders[2] in done.stdout, done.stdout
        finally:
            listener.close()


def case_uninstall_ends_a_stopped_assistant_and_leaves_no_registration(build):
    """The installed assistant, stopped (SIGSTOP) as a hung one is, and an
    uninstall without --purge: the assistant goes, every installed file goes,
    and the registry store, which stays with the settings, keeps nothing
    that names the programs."""
    with tempfile.TemporaryDirectory() as tmp:
        env = environment(tmp, VONDREL_DATA_DIR=os.path.join(tmp, 'data'),
                          VONDREL_CONFIG_DIR=os.path.join(tmp, 'config'), VONDREL_RUNTIME_DIR=os.path.join(tmp, 'run'))
        prefix = os.path.join(tmp, 'prefix')
        done = install(build, prefix, env)
        expect(done.returncode, 0, done.stdout + done.stderr)
        store = os.path.join(tmp, 'config', 'registry')
        assert registrations_left(store, prefix), 'the install registered nothing'
        assistant = InstalledAssistant(prefix, env, os.path.join(tmp, 'assistant.log'))
        try:
            os.kill(assistant.pid, signal.SIGSTOP)
            done = uninstall(prefix, env)
            expect(done.returncode, 0, done.stdout + done.stderr)
            assert assistant.wait_gone(HANG_LIMIT), 'the assistant stays'
            assert 'did not quit' not in done.stdout, 'a stopped assistant is let go on and quits: ' + done.stdout
        finally:
            assistant.end()
        expect(files_below(prefix), [], 'what the uninstall left in the prefix')
        expect(registrations_left(store, prefix), [], 'what the uninstall left registered')
        assert os.path.exists(store), 'the settings stay without --purge'


def case_uninstall_ends_an_assistant_that_does_not_quit(build):
    """An installed assistant that ignores SIGTERM is ended after its time,
    and the uninstall goes on."""
    with tempfile.TemporaryDirectory() as tmp:
        env = environment(tmp, VONDREL_DATA_DIR=os.path.join(tmp, 'data'),
                          VONDREL_CONFIG_DIR=os.path.join(tmp, 'config'), VONDREL_RUNTIME_DIR=os.path.join(tmp, 'run'))
        prefix = os.path.join(tmp, 'prefix')
        os.makedirs(os.path.join(prefix, 'bin'))
        program = os.path.join(prefix, 'bin', 'VDAssistant')
        shutil.copy(shutil.which('sleep'), program)
        stubborn = subprocess.Popen([program, '1000'], env=env,
                                    preexec_fn=lambda: signal.signal(signal.SIGTERM, signal.SIG_IGN))
        try:
            done = uninstall(prefix, env)
            expect(done.returncode, 0, done.stdout + done.stderr)
            stubborn.wait(timeout=HANG_LIMIT)
            assert 'did not quit within 30 s' in done.stdout, done.stdout
        finally:
            stubborn.kill()
            stubborn.wait()
        expect(files_below(prefix), [], 'what the uninstall left in the prefix')


def case_nothing_is_made_or_installed_before_everything_is_checked(build):
    """Uninstalling a prefix that was never installed makes nothing; an
    extension id that is none, and a build tree that lacks a library, are
    refused before anything is copied or registered."""
    with tempfile.TemporaryDirectory() as tmp:
        env = environment(tmp, VONDREL_DATA_DIR=os.path.join(tmp, 'data'),
                          VONDREL_CONFIG_DIR=os.path.join(tmp, 'config'), VONDREL_RUNTIME_DIR=os.path.join(tmp, 'run'))
        never = os.path.join(tmp, 'never')
        done = uninstall(never, env)
        expect(done.returncode, 0, done.stderr)
        assert not os.path.exists(never), 'the uninstall made the prefix'

        prefix = os.path.join(tmp, 'prefix')
        done = install(build, prefix, env, '--extension', 'not-an-id')
        expect(done.returncode, 2, done.stdout + done.stderr)
        assert 'not an extension id' in done.stderr, done.stderr

        # A tree whose last library was never built.
        partial = os.path.join(tmp, 'partial')
        os.makedirs(partial)
        with open(os.path.join(build, 'cmake_install.cmake')) as f:
            rules = f.read()
        assert '/libnpVDWebClient.so"' in rules
        with open(os.path.join(partial, 'cmake_install.cmake'), 'w') as f:
            f.write(rules.replace('/libnpVDWebClient.so"', '/never-built/libnpVDWebClient.so"'))
        done = install(partial, prefix, env, '--extension', EXTENSION_ID)
        expect(done.returncode, 1, done.stdout + done.stderr)
        assert 'nothing was installed' in done.stderr, done.stderr
        for what in (prefix, os.path.join(tmp, 'config'), os.path.join(tmp, 'home', '.config')):
            assert not os.path.exists(what), '%s was made: %s' % (what, files_below(what))


def case_a_prefix_that_others_can_write_is_refused_before_anything_is_copied(build):
    """A prefix that another user may write (its bin/ here, as a shared
    folder would be) is refused, naming it, before any program or library is
    copied there or anything registered; and --purge where nothing was ever
    made says so rather than that it removed something."""
    with tempfile.TemporaryDirectory() as tmp:
        env = environment(tmp, VONDREL_DATA_DIR=os.path.join(tmp, 'data'),
                          VONDREL_CONFIG_DIR=os.path.join(tmp, 'config'), VONDREL_RUNTIME_DIR=os.path.join(tmp, 'run'))
        prefix = os.path.join(tmp, 'prefix')
        os.makedirs(os.path.join(prefix, 'bin'))
        os.chmod(os.path.join(prefix, 'bin'), 0o777)
        done = install(build, prefix, env)
        expect(done.returncode, 1, done.stdout + done.stderr)
        expect(done.stderr, 'install.sh: %s/bin can be written by other users: nothing was installed\n' % prefix)
        expect(files_below(prefix), [], 'what the refused install left in the prefix')
        assert not os.path.exists(os.path.join(tmp, 'config', 'registry')), 'the refused install registered'

        done = uninstall(prefix, env, '--purge')
        expect(done.returncode, 0, done.stdout + done.stderr)
        for place in ('data', 'config', 'run'):
            folder = os.path.join(tmp, place)
            assert 'Nothing to remove: %s is not there' % folder in done.stdout, done.stdout
            assert 'Removed %s' % folder not in done.stdout, done.stdout


if __name__ == '__main__':
    name, build = sys.argv[1:3]
    globals()['case_' + name](os.path.abspath(build))
    print('ok')
