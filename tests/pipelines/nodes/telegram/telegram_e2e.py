#!/usr/bin/env python3
"""A user's "/Note@probe_bot buy milk" to npm telegram-test-api, behind a TLS
front (Debian socat OPENSSL-LISTEN), reaches the real hub and message trigger
of telegram_probe, whose send action answers the chat with 5,000 characters;
the server's bot history then holds pieces of 4,096 and 904. Then the same
as a saved pipeline that the program's own scheduler runs: one run, the same
two pieces.

    telegram_e2e.py TELEGRAM_PROBE SERVER_DIR
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../support"))
from test_budget import wait_listening  # noqa: E402

TOKEN = "5:e2e-token"
SCHEDULED_TOKEN = "6:e2e-scheduled"
TRIGGER = {"from": "anyone", "chats": "any", "startsWith": "/note"}
ACTION = {"kind": "telegram.action.send", "settings": {"to": "{{chat}}", "text": "x" * 5000, "confirm": False}}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    probe, server_dir = sys.argv[1], sys.argv[2]
    if not os.path.isdir(os.path.join(server_dir, "node_modules", "telegram-test-api")):
        print("run scripts/bootstrap for npm telegram-test-api")
        return 77
    if not shutil.which("socat"):
        print("socat is missing: run scripts/bootstrap")
        return 77
    work = tempfile.mkdtemp(prefix="vantrel-telegram-e2e-")
    started = []
    try:
        key, cert = os.path.join(work, "key.pem"), os.path.join(work, "cert.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "1", "-subj", "/CN=api.telegram.org", "-addext", "subjectAltName=DNS:api.telegram.org"],
                       check=True, capture_output=True)
        api_port, tls_port = free_port(), free_port()
        server = subprocess.Popen(["node", "server.mjs", str(api_port)], cwd=server_dir, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        started.append(server)
        assert json.loads(server.stdout.readline())["port"] == api_port
        front = subprocess.Popen(["socat", f"OPENSSL-LISTEN:{tls_port},bind=127.0.0.1,reuseaddr,fork,cert={cert},"
                                  f"key={key},verify=0", f"TCP:127.0.0.1:{api_port}"])
        started.append(front)
        wait_listening("socat", tls_port, front)

        def tell(command):
            server.stdin.write(json.dumps(command) + "\n")
            server.stdin.flush()
            return json.loads(server.stdout.readline())

        options = {
            "token": TOKEN, "username": "probe_bot",
            "trigger": {"settings": TRIGGER, "checks": 3, "everyMs": 1500},
            "action": ACTION,
        }
        run = subprocess.Popen([probe, str(tls_port), cert, json.dumps(options)], stdout=subprocess.PIPE, text=True)
        started.append(run)
        lines = []
        first = json.loads(run.stdout.readline())
        lines.append(first)
        assert first == {"items": []}, first
        # After the first check (which sets the trigger's starting point).
        assert tell({"user": {"token": TOKEN, "text": "/Note@probe_bot buy milk"}}) == {"sent": True}
        for line in run.stdout:
            lines.append(json.loads(line))
        assert run.wait(timeout=60) == 0
        items = [item for line in lines if "items" in line for item in line["items"]]
        assert len(items) == 1, lines
        assert items[0]["text"] == "/Note@probe_bot buy milk", items
        assert items[0]["chat"] == "501", items
        outcome = lines[-1]["outcome"]
        assert outcome["sent"]["parts"] == 2, lines[-1]
        history = tell({"history": TOKEN})
        assert [len(text) for text in history["history"]] == [4096, 904], history
        assert history["chats"] == ["501", "501"], history

        # The pipeline saved in a data folder, run by the scheduler.
        options = {"token": SCHEDULED_TOKEN, "username": "probe_bot", "dataDir": os.path.join(work, "data"),
                   "trigger": {"settings": TRIGGER}, "action": ACTION, "settleMs": 3000}
        os.makedirs(options["dataDir"])
        run = subprocess.Popen([probe, str(tls_port), cert, json.dumps(options)], stdout=subprocess.PIPE, text=True)
        started.append(run)
        assert json.loads(run.stdout.readline()) == {"listening": True}
        assert tell({"user": {"token": SCHEDULED_TOKEN, "text": "/Note@probe_bot buy milk"}}) == {"sent": True}
        assert tell({"user": {"token": SCHEDULED_TOKEN, "text": "not a note"}}) == {"sent": True}
        ended = json.loads(run.stdout.readline())
        assert run.wait(timeout=60) == 0
        assert ended == {"runs": [{"status": "succeeded", "trigger": "t"}]}, ended
        history = tell({"history": SCHEDULED_TOKEN})
        assert [len(text) for text in history["history"]] == [4096, 904], history
        print("ok")
        return 0
    finally:
        for process in reversed(started):
            if process.poll() is None:
                if process.stdin:
                    process.stdin.close()
                process.terminate()
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    process.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
