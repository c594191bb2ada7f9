#!/usr/bin/env python3
"""What the real program (vantrel_routed, started through run/dev.sock as
the page would drive it) lets in from this computer:

  - AI apps: the MCP listener is off in a fresh data folder and a bridge's
    call is refused; switched on, an app that isn't paired gets none of its
    tools and no grant when the user declines;
  - local sockets: every socket in the run folder closes on a peer of another
    user at once, while a silent peer of ours is kept waiting for its first
    line (run as root, the other user by setpriv; the folders' doors are
    opened for the test so only the program's own check stands);
  - native messaging: the host manifest a browser reads names only the
    companion extension, the host it names refuses another extension's
    origin without a word to the browser, and the tabs socket closes on a
    hello that names another extension.

    let_in.py <vantrel_routed>

Runs under tests/e2e/run (a fresh home, data folder and unlocked keyring, in
a virtual display and a session bus of its own).
"""
import json
import os
import select
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import time

from session import Program, fail

COMPANION = "chrome-extension://nlhnofeliphbkebaacbhbhecoepnmddf/"
OTHER_EXTENSION = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/"
OTHER_UID = 65534

# Connects to a socket, says nothing, and tells what became of it within the
# wait: "closed" (with no byte), "open" or the connect's failure.
PEER = r"""
import socket, sys
conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
try:
    conn.connect(sys.argv[1])
except OSError as e:
    print("refused at connect: " + e.strerror); sys.exit()
conn.settimeout(float(sys.argv[2]))
try:
    data = conn.recv(1)
    print("closed" if not data else "answered " + repr(data))
except socket.timeout:
    print("open")
"""


class Bridge:
    """`vantrel --mcp` as an AI app starts it, read line by line."""

    def __init__(self, binary, env):
        self.process = subprocess.Popen([binary, "--mcp"], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL)

    def send(self, message):
        self.process.stdin.write((json.dumps(message) + "\n").encode())
        self.process.stdin.flush()

    def answer(self, ident, wait=30):
        end = time.time() + wait
        while time.time() < end:
            if not select.select([self.process.stdout], [], [], max(0, end - time.time()))[0]:
                break
            line = self.process.stdout.readline()
            if not line:
                break
            message = json.loads(line)
            if message.get("id") == ident:
                return message
        fail(f"the bridge gave no answer to request {ident}")

    def greet(self, name):
        self.send({"jsonrpc": "2.0", "id": 1, "method": "initialize",
                   "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                              "clientInfo": {"name": name, "version": "1"}}})
        greeting = self.answer(1)
        self.send({"jsonrpc": "2.0", "method": "notifications/initialized"})
        return greeting

    def close(self):
        self.process.stdin.close()
        try:
            self.process.wait(20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def call_tool(bridge, ident, name):
    bridge.send({"jsonrpc": "2.0", "id": ident, "method": "tools/call", "params": {"name": name, "arguments": {}}})


def refused_text(answer):
    """The refusal an answer carries, or None when the tool answered."""
    if "error" in answer:
        return answer["error"].get("message", "")
    result = answer.get("result", {})
    if result.get("isError"):
        return " ".join(part.get("text", "") for part in result.get("content", []))
    return None


def check_ai_apps(program, binary, env, run):
    problems = []
    status = program.call("ai_apps_status")
    if status["enabled"] or status["listening"] or os.path.exists(os.path.join(run, "mcp.sock")):
        # A call would wait for the user's answer to pairing: nothing to try.
        problems.append(f"a fresh data folder has the AI-app listener on: {status}")
    else:
        bridge = Bridge(binary, env)
        bridge.greet("Audit app")
        call_tool(bridge, 2, "list_flows")
        if refused_text(bridge.answer(2)) is None:
            problems.append("with AI apps off, a bridge's tool call was answered")
        bridge.close()

    program.call("ai_apps_set_enabled", {"enabled": True})
    for _ in range(100):
        if program.call("ai_apps_status")["listening"]:
            break
        time.sleep(0.1)
    else:
        return problems + ["the AI-app listener never listened once switched on"]

    bridge = Bridge(binary, env)
    bridge.greet("Unpaired app")
    call_tool(bridge, 2, "list_flows")
    # The call waits for the user's answer to the pairing question.
    asked = None
    for _ in range(100):
        pending = program.call("ai_apps_status")["pending"]
        if pending:
            asked = pending[0]
            break
        time.sleep(0.1)
    if not asked or asked.get("type") != "pair":
        problems.append(f"an unpaired app's call asked nothing to pair: {asked}")
    else:
        program.call("ai_apps_decide", {"id": asked["id"], "allow": False})
    answer = bridge.answer(2)
    refusal = refused_text(answer)
    if refusal is None:
        problems.append(f"an unpaired app's tool answered: {json.dumps(answer)[:300]}")
    elif "hasn't allowed Unpaired app" not in refusal:
        problems.append(f"an unpaired app was refused with {refusal!r}")
    bridge.close()
    if program.call("ai_apps_status")["grants"]:
        problems.append("declining left a grant")
    return problems


def connect_browser(program, env):
    for browser in ("google-chrome", "chromium"):
        os.makedirs(os.path.join(env["XDG_CONFIG_HOME"], browser), mode=0o700, exist_ok=True)
    program.call("browser_connect")
    manifests = []
    for browser in ("google-chrome", "chromium"):
        path = os.path.join(env["XDG_CONFIG_HOME"], browser, "NativeMessagingHosts", "app.vantrel.tabs.json")
        if os.path.exists(path):
            with open(path) as f:
                manifests.append((path, json.load(f)))
    return manifests


def host_frames(program_path, origin, env):
    """What the host a browser starts writes for `origin` before its input ends: its frames and exit code."""
    host = subprocess.Popen([program_path, origin], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    frames = []
    ready = select.select([host.stdout], [], [], 10)[0]
    if ready:
        head = host.stdout.read(4)
        if len(head) == 4:
            frames.append(host.stdout.read(struct.unpack("<I", head)[0]).decode(errors="replace"))
    # Its input ends: the browser is done.
    try:
        rest, err = host.communicate(timeout=20)
    except subprocess.TimeoutExpired:
        host.kill()
        rest, err = host.communicate()
    if rest:
        frames.append(rest.decode(errors="replace"))
    return frames, host.returncode, err.decode(errors="replace")


def check_native_messaging(program, env, run):
    problems = []
    manifests = connect_browser(program, env)
    if len(manifests) != 2:
        return [f"browser_connect wrote {len(manifests)} host manifests, not one for each browser"]
    for path, manifest in manifests:
        if manifest.get("allowed_origins") != [COMPANION]:
            problems.append(f"{path} lets in {manifest.get('allowed_origins')}")
    host = manifests[0][1]["path"]
    frames, code, err = host_frames(host, OTHER_EXTENSION, env)
    if frames or code == 0:
        problems.append(f"the host answered another extension: {frames}, exit code {code}")
    if "was refused" not in err:
        problems.append(f"the host refused another extension without saying so: {err!r}")
    frames, code, _ = host_frames(host, COMPANION, env)
    if not frames or '"type":"status"' not in frames[0]:
        problems.append(f"the host said nothing to the companion extension: {frames}, exit code {code}")

    # A hello that names another extension, or the companion from a program
    # that isn't our host: the program closes it without a word.
    tabs = os.path.join(run, "tabs.sock")
    for origin in (OTHER_EXTENSION, COMPANION):
        hello = json.dumps({"browserPid": os.getpid(), "origin": origin, "type": "hello", "version": "0.1.1"})
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as conn:
            conn.settimeout(10)
            try:
                conn.connect(tabs)
                conn.sendall(hello.encode() + b"\n")
                said = conn.recv(4096)
            except OSError as e:
                problems.append(f"tabs.sock couldn't be reached: {e}")
                break
        if said:
            problems.append(f"tabs.sock answered a hello for {origin} from a stranger: {said!r}")
    return problems


def peer_sees(path, wait, uid=None):
    command = [sys.executable, "-c", PEER, path, str(wait)]
    if uid is not None:
        command = ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups"] + command
    return subprocess.run(command, capture_output=True, text=True, timeout=30).stdout.strip()


def check_sockets(env, run):
    problems = []
    sockets = sorted(name for name in os.listdir(run) if stat.S_ISSOCK(os.lstat(os.path.join(run, name)).st_mode))
    for wanted in ("app.sock", "dev.sock", "mcp.sock", "tabs.sock"):
        if wanted not in sockets:
            problems.append(f"{wanted} wasn't there to try")
    if os.getuid() != 0:
        print("local sockets: not root, so no other user to try them as")
        return problems
    # Only this test's own folders are opened, from its scratch home down.
    top = os.path.dirname(env["XDG_DATA_HOME"])
    opened = []
    folder = run
    while True:
        opened.append((folder, stat.S_IMODE(os.stat(folder).st_mode)))
        if folder == top:
            break
        folder = os.path.dirname(folder)
    for name in sockets:
        path = os.path.join(run, name)
        opened.append((path, stat.S_IMODE(os.stat(path).st_mode)))
    try:
        for path, mode in opened:
            os.chmod(path, mode | (0o006 if path.endswith(".sock") else 0o001))
        for name in sockets:
            path = os.path.join(run, name)
            ours = peer_sees(path, 1.5)
            theirs = peer_sees(path, 1.5, OTHER_UID)
            if ours != "open":
                problems.append(f"{name}: a silent peer of ours was {ours}, not kept waiting")
            if theirs != "closed":
                problems.append(f"{name}: a peer of user {OTHER_UID} was {theirs}, not closed at once")
    finally:
        for path, mode in opened:
            os.chmod(path, mode)
    return problems


def main():
    binary = os.path.realpath(sys.argv[1])
    scratch = tempfile.mkdtemp()
    env = dict(os.environ, VANTREL_DEV_SOCKET="1")
    run = os.path.join(env["XDG_DATA_HOME"], "app.vantrel", "run")
    program = Program(binary, env, scratch)
    problems = []
    try:
        problems += check_ai_apps(program, binary, env, run)
        problems += check_native_messaging(program, env, run)
        problems += check_sockets(env, run)
    finally:
        program.stop()
    for problem in problems:
        print("FAIL: " + problem)
    if not problems:
        print("let in: nothing let in that shouldn't be")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
