"""The bound of every wait of these checks that is there only to catch a
hang (as tests/support/hang_limit.h is for the C++ tests): a check waits for
its condition, and this bound only turns a hang into a failure that names
what was awaited. The test program that runs a check gives it the limit of
its case (VD_HANG_LIMIT_SECONDS, which grows with the build; 0: none), and
each wait ends at half of it, within the case (a day with no limit); run by
hand, five minutes."""
import os


def _wait_limit():
    try:
        case = int(os.environ.get('VD_HANG_LIMIT_SECONDS', ''))
    except ValueError:
        return 300
    if case < 0:
        return 300
    return 86400 if case == 0 else max(case // 2, 1)


HANG_LIMIT = _wait_limit()
