"""The real assistant for the host's tests: registered in the folders of the
test (VONDREL_CONFIG_DIR, VONDREL_RUNTIME_DIR), found through its socket and
ended. The programs' paths come from the environment: VD_ASSISTANT_PATH,
VD_REGSVR_PATH and VD_PASSGATE_LIBRARY."""
import os
import signal
import socket
import struct
import subprocess
import time

from hang_limit import HANG_LIMIT

TIMEOUT = HANG_LIMIT


def register(assistant=True):
    """Registers the proxy library, and the assistant unless told not to, in
    the configuration folder of the test (VONDREL_CONFIG_DIR). The proxy that
    the hosts started from here on load (through the browser, which passes its
    environment on) waits for the assistant's start, its ready event and each
    call as long as the checks' own limit, not the product's 60 s, which a
    loaded machine can pass (VONDREL_TEST_PROXY_WAIT, read by the builds with
    the test settings)."""
    os.environ['VONDREL_TEST_PROXY_WAIT'] = str(int(HANG_LIMIT))
    if assistant:
        subprocess.run([os.environ['VD_ASSISTANT_PATH'], '-RegServer'], check=True, timeout=TIMEOUT)
    subprocess.run([os.environ['VD_REGSVR_PATH'], os.environ['VD_PASSGATE_LIBRARY']], check=True, timeout=TIMEOUT)


def alive(pid):
    """False once the process has ended (a zombie counts as ended), also when
    it ends while it is being looked at (its /proc entry goes between two
    reads)."""
    try:
        os.kill(pid, 0)
        with open('/proc/%d/stat' % pid) as f:
            return f.read().rsplit(')', 1)[1].split()[0] != 'Z'
    except (ProcessLookupError, FileNotFoundError):
        return False


def assistant_pid():
    """The process that serves the assistant's socket in the runtime folder
    of the test; None when none does."""
    folder = os.environ['VONDREL_RUNTIME_DIR']
    for name in os.listdir(folder) if os.path.isdir(folder) else []:
        if name.lower() == 'com-{6d82b2ea-fabe-4033-aaa7-8abbcfcd1ebd}.sock':
            client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                client.connect(os.path.join(folder, name))
                creds = client.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize('3i'))
                return struct.unpack('3i', creds)[0]
            except OSError:
                return None
            finally:
                client.close()
    return None


def end_process(pid):
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return
        time.sleep(0.02)
    os.kill(pid, signal.SIGKILL)
