"""The example extension's page (examples/chromium-extension/) under real
headless Chromium, with its port to the host played by a script: many
answers arrive, as a long transfer brings them, and its log keeps only the
newest lines, each added at the end without the log's whole text being
written again (a log that grows without bound, rewritten at each answer,
takes minutes to show a few thousand answers). Every message is shown, the
host's DEBUG records too (dimmed): a chooser's Cancel is answered by one,
"No files selected". A download whose file id is no whole number is not
sent (its id would go as null), and the log says so.

    example_page_check.py <source dir>

prints "ok", or what went wrong. The page's copy, the browser's profile and
its output live in a temporary folder that goes with the check."""
import html
import json
import os
import re
import subprocess
import sys
import tempfile

import chromium_harness
from hang_limit import HANG_LIMIT

# The answers the page is given, and the lines its log keeps of them.
ANSWERS = 3000
KEPT = 1000
# Only a hang meets this.
LIMIT = HANG_LIMIT

# Before the page's script: its port is a stand-in whose listeners the
# driver calls, and every way of writing the log's whole text at once is
# counted.
STUB = """<script>
(() => {
  const listeners = [];
  window.__posted = [];
  const port = {onMessage: {addListener: (f) => listeners.push(f)}, postMessage: (m) => window.__posted.push(m)};
  window.__answer = (message) => listeners.forEach((f) => f(message));
  Object.defineProperty(window, 'chrome', {value: {runtime: {connect: () => port}}, configurable: true});
  window.__rewrites = 0;
  const box = document.getElementById('log');
  for (const [owner, key] of [[Node.prototype, 'textContent'], [Element.prototype, 'innerHTML'],
                              [HTMLElement.prototype, 'innerText'], [HTMLElement.prototype, 'outerText']]) {
    const real = Object.getOwnPropertyDescriptor(owner, key);
    Object.defineProperty(box, key, {
      configurable: true,
      get() { return real.get.call(box); },
      set(value) { window.__rewrites++; real.set.call(box, value); },
    });
  }
})();
</script>
"""

# After it: the answers, a debug line among them now and then, and last the
# answer to a cancelled chooser; then what the log holds, with each entry's
# class.
DRIVER = """<script>
(() => {
  const box = document.getElementById('log');
  const ids = document.getElementById('files_dl');
  const download = document.getElementById('download');
  ids.value = '7:docs, x:notes';
  download.click();
  const refused = {posted: window.__posted.length, line: box.lastElementChild.textContent,
                   kind: box.lastElementChild.className};
  ids.value = '7:docs, 8:docs/notes';
  download.click();
  const downloads = {refused, sent: window.__posted.slice()};
  for (let n = 0; n < %d; ++n) {
    window.__answer({type: 'Notification', code: 'ProgressUpdated', n});
    if (n %% 10 === 0) window.__answer({type: 'Log', code: 'DEBUG', text: 'trace ' + n});
  }
  window.__answer({type: 'Log', code: 'DEBUG', text: 'No files selected'});
  const lines = Array.from(box.children, (entry) => entry.textContent);
  const kinds = Array.from(box.children, (entry) => entry.className);
  document.body.setAttribute('data-result', JSON.stringify({rewrites: window.__rewrites, lines, kinds,
                                                            text: box.textContent.length, downloads}));
})();
</script>
""" % ANSWERS


def answers():
    """The messages the driver hands the page, in order."""
    sent = []
    for n in range(ANSWERS):
        sent.append({'type': 'Notification', 'code': 'ProgressUpdated', 'n': n})
        if n % 10 == 0:
            sent.append({'type': 'Log', 'code': 'DEBUG', 'text': 'trace %d' % n})
    sent.append({'type': 'Log', 'code': 'DEBUG', 'text': 'No files selected'})
    return sent


def check(source):
    page_dir = os.path.join(source, 'examples', 'chromium-extension')
    with open(os.path.join(page_dir, 'page.html'), encoding='utf-8') as f:
        page = f.read()
    tag = '<script src="page.js"></script>'
    if page.count(tag) != 1 or page.find('id="log"') > page.find(tag):
        return 'page.html does not load page.js once after its log'
    with tempfile.TemporaryDirectory(prefix='vd-example-page-') as work:
        with open(os.path.join(page_dir, 'page.js'), encoding='utf-8') as f, \
                open(os.path.join(work, 'page.js'), 'w', encoding='utf-8') as out:
            out.write(f.read())
        with open(os.path.join(work, 'page.html'), 'w', encoding='utf-8') as out:
            out.write(page.replace(tag, STUB + tag + DRIVER))
        command = [chromium_harness.chromium_binary(), '--headless', '--disable-gpu', '--no-first-run',
                   '--user-data-dir=' + os.path.join(work, 'profile'), '--dump-dom',
                   'file://' + os.path.join(work, 'page.html')]
        if os.geteuid() == 0:
            command.insert(1, '--no-sandbox')
        env = dict(os.environ, HOME=work, TMPDIR=work, XDG_CONFIG_HOME=os.path.join(work, 'config'),
                   XDG_CACHE_HOME=os.path.join(work, 'cache'))
        try:
            done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env,
                                  timeout=LIMIT, check=False)
        except subprocess.TimeoutExpired:
            return 'the page did not take %d answers within %d s' % (ANSWERS, LIMIT)
    dom = done.stdout.decode('utf-8', 'replace')
    found = re.search(r'data-result="([^"]*)"', dom)
    if not found:
        return 'the page gave no result (chromium exited with %d)' % done.returncode
    result = json.loads(html.unescape(found.group(1)))
    # A file id that is no whole number is not sent (it would go as null);
    # whole ones are, as numbers.
    downloads = result['downloads']
    refused = {'posted': 0, 'line': '! Not sent: the file id "x" is not a whole number', 'kind': 'error'}
    if downloads['refused'] != refused:
        return 'a download with the file id "x": %r, not %r' % (downloads['refused'], refused)
    sent = [m.get('files_dl') for m in downloads['sent'] if m.get('code') == 'StartDownload']
    wanted = [[{'file_id': 7, 'file_path': 'docs'}, {'file_id': 8, 'file_path': 'docs/notes'}]]
    if sent != wanted:
        return 'the downloads sent: %r, not %r' % (downloads['sent'], wanted)
    if result['rewrites'] != 0:
        return 'the log\'s whole text was written %d times' % result['rewrites']
    lines = result['lines']
    if len(lines) != KEPT:
        return 'the log holds %d entries (%d characters), not the newest %d' % (len(lines), result['text'], KEPT)
    newest = answers()[-KEPT:]
    for place, (line, kind) in enumerate(zip(lines, result['kinds'])):
        message = json.loads(line[2:]) if line.startswith('< ') else None
        if message != newest[place]:
            return 'entry %d is %r, not %r' % (place, line, newest[place])
        debug = message.get('type') == 'Log' and message.get('code') == 'DEBUG'
        if kind != ('debug' if debug else ''):
            return 'entry %d (%r) has the class %r' % (place, line, kind)
    return 'ok'


if __name__ == '__main__':
    print(check(sys.argv[1]))
