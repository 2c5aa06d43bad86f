"""The bound of every wait of these checks that is there only to catch a
hang (as tests/support/hang_limit.h is for the C++ tests): a check waits for
its condition, and this bound only turns a hang into a failure that names
what was awaited. Minutes, the same in every build: a loaded machine or a
sanitizer's slowness never reaches it."""
HANG_LIMIT = 300
