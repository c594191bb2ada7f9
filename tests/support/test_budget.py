"""The one bound of a scripted test's waits: the time ctest gives the whole
test (VANTREL_TEST_TIMEOUT), less a tenth in which a wait that gave up still
reports and the test ends what it started. A peer that is slow to start on a
loaded machine is waited for; only one that stopped moving uses the budget up.
"""
import os
import socket
import time

_BEGAN = time.monotonic()


def test_deadline():
    return _BEGAN + 0.9 * float(os.environ.get("VANTREL_TEST_TIMEOUT", "60"))


def wait_listening(name, port, process):
    """Waits until `process`, called `name`, takes connections on 127.0.0.1:`port`;
    raises RuntimeError saying it ended, or timed out when the budget ran out."""
    began = time.monotonic()
    while time.monotonic() < test_deadline():
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            if process.poll() is not None:
                raise RuntimeError(f"{name} ended (exited with code {process.returncode})")
            time.sleep(0.05)
    raise RuntimeError(f"{name} timed out after {int(time.monotonic() - began)} s")
