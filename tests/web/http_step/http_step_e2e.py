#!/usr/bin/env python3
"""The HTTP request step and field finding through the program's fetcher,
against loopback peers: npm mockttp echoing what arrives, and npm
@stoplight/prism-cli mocking users_api.yaml.

    http_step_e2e.py NODE_PROBE

Runs in a network namespace of its own (only lo), so nothing can leave the
machine; needs root for that and is skipped (77) without it. Ends only the
peers it started, by pid.
"""
import json
import os
import socket
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../support"))
from test_budget import wait_listening  # noqa: E402

SKIP = 77
HERE = os.path.dirname(os.path.abspath(__file__))
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Probe:
    def __init__(self, binary, work):
        self.binary = binary
        self.work = work
        self.count = 0

    def run(self, settings, input_value=None, *extra):
        self.count += 1
        settings_file = os.path.join(self.work, f"settings{self.count}.json")
        with open(settings_file, "w") as f:
            json.dump(settings, f)
        args = [self.binary, "web.http.request", "--data", os.path.join(self.work, "data"),
                "--settings", settings_file, *extra]
        if input_value is not None:
            input_file = os.path.join(self.work, f"input{self.count}.json")
            with open(input_file, "w") as f:
                json.dump(input_value, f)
            args += ["--input", input_file]
        if "--find-fields" not in extra and "--run" not in extra:
            args.append("--run")
        out = subprocess.run(args, capture_output=True, text=True, timeout=90)
        lines = [json.loads(line) for line in out.stdout.splitlines() if line.strip()]
        return lines


def first(lines, key):
    return next((line for line in lines if key in line), None)


def step(**changes):
    settings = {"method": "GET", "url": "", "query": "", "headers": "", "bodyKind": "none", "body": "",
                "credential": "", "failOnError": True, "retries": 2}
    settings.update(changes)
    return settings


def seen(base):
    import urllib.request
    with urllib.request.urlopen(base + "/seen", timeout=10) as answer:
        return json.loads(answer.read())


def header_values(echo, name):
    return [v for k, v in echo["headers"] if k.lower() == name.lower()]


def echo_cases(probe, base, port):
    # Placeholders, queries and dropped headers arrive as built.
    lines = probe.run(step(url=base + "/echo/search/{{q}}", query="q=hello world\n# note\nno pair",
                           headers="Host: evil.example\nContent-Length: 9\nX-Trace-Id: {{n}}"),
                      {"q": "a b/c", "n": 5})
    out = first(lines, "output")
    check(out is not None, f"GET echo: {lines}")
    if out:
        echo = out["output"]["body"]
        check(echo["method"] == "GET", f"method: {echo}")
        check(echo["path"] == "/echo/search/a%20b%2Fc?q=hello+world", f"path: {echo}")
        check(header_values(echo, "x-trace-id") == ["5"], f"trace: {echo}")
        check(header_values(echo, "host") == [f"127.0.0.1:{port}"], f"host: {echo}")
        check(echo["body"] == "", f"body: {echo}")
        check(out["output"]["status"] == 200 and out["output"]["ok"] is True, f"status: {out}")
    for q, path in ((5, "/echo/search/5"), (None, "/echo/search/")):
        lines = probe.run(step(url=base + "/echo/search/{{q}}"), {} if q is None else {"q": q})
        out = first(lines, "output")
        check(out and out["output"]["body"]["path"] == path, f"{q}: {lines}")
    # An address that is one whole field may not point at this computer.
    before = seen(base)
    lines = probe.run(step(url="{{link}}"), {"link": base + "/echo/whole?x=1"})
    err = first(lines, "error")
    check(err and err["error"] == "127.0.0.1 is on this computer or the local network, which discovery doesn't reach.",
          f"whole: {lines}")
    check(seen(base) == before, "a whole-field address to this computer sends nothing")

    # A POST asks first; approved, the JSON body arrives rewritten with its members sorted.
    before = seen(base)
    body = '{"text": "{{summary}}", "n": {{count}}, "b": 1, "a": 2}'
    post = step(method="POST", url=base + "/echo/post", bodyKind="json", body=body)
    post_input = {"summary": 'say "hi"', "count": 3}
    lines = probe.run(post, post_input, "--approve", "no")
    approval = first(lines, "approval")
    check(approval and approval["approval"]["title"] == "Send POST to 127.0.0.1?", f"ask: {lines}")
    check(approval and approval["approval"]["message"] == f"POST {base}/echo/post", f"ask detail: {lines}")
    check(approval and approval["approval"]["data"]["body"] == '{"a":2,"b":1,"n":3,"text":"say \\"hi\\""}',
          f"preview: {lines}")
    check(first(lines, "stopped") is not None, f"declined: {lines}")
    lines = probe.run(dict(post, practice=True), post_input)
    out = first(lines, "output")
    check(out and out["output"].get("practice") is True and out["output"]["wouldDo"]["method"] == "POST",
          f"practice: {lines}")
    check(seen(base) == before, "nothing arrives while asking is declined or in practice")
    lines = probe.run(post, post_input, "--approve", "yes")
    out = first(lines, "output")
    check(out is not None, f"approved: {lines}")
    if out:
        echo = out["output"]["body"]
        check(echo["method"] == "POST", f"post method: {echo}")
        check(echo["body"] == '{"a":2,"b":1,"n":3,"text":"say \\"hi\\""}', f"post body: {echo}")
        check(header_values(echo, "content-type") == ["application/json"], f"post type: {echo}")
    # JSON with GET sends no body; a GET in a test is really sent.
    before = seen(base)
    lines = probe.run(step(url=base + "/echo/get-json", bodyKind="json", body='{"a":1}'), None, "--dry-run", "--run")
    out = first(lines, "output")
    check(out and out["output"]["body"]["body"] == "" and not header_values(out["output"]["body"], "content-type"),
          f"GET json: {lines}")
    check(seen(base) == before + 1, "a GET in a test is sent")


def answer_cases(probe, base):
    lines = probe.run(step(url=base + "/html404"))
    err = first(lines, "error")
    check(err and err["error"] == "The site answered 404: Not here\n" + "z" * 291 + "…" and not err["retryable"]
          and err["attempts"] == 1, f"404: {lines}")
    lines = probe.run(step(url=base + "/busy"))
    err = first(lines, "error")
    retries = [line for line in lines if "retry" in line]
    check(err and err["error"] == "The site answered 503" and err["retryable"] and err.get("wait") == 30000,
          f"503: {lines}")
    check(len(retries) == 2 and all(r["waitMs"] == 30000 and r["waitGiven"] for r in retries), f"503 retries: {lines}")
    for path, body in (("/json-charset", {"a": [1, "é"]}), ("/html", "<p>Hello</p>"),
                       ("/png", "(2048 bytes of image/png)"), ("/untyped-json", {"n": 5}),
                       ("/untyped-text", "just words")):
        out = first(probe.run(step(url=base + path)), "output")
        check(out and out["output"]["body"] == body, f"{path}: {out}")
    out = first(probe.run(step(url=base + "/big")), "output")
    check(out and out["output"]["truncated"] is True and out["output"]["body"] == "a" * 65536 + "…", "big answer cut")


def mend_cases(probe, base, port):
    for host in ("127.0.0.1", "10.0.0.1"):
        lines = probe.run(step(url=f"http://{{{{host}}}}:{port}/echo/x"), {"host": host})
        err = first(lines, "error")
        check(err and err["error"] == f"{host} is on this computer or the local network, which discovery doesn't reach.",
              f"{host}: {lines}")
    before = seen(base)
    lines = probe.run(step(url=base + "/echo/x", headers="X: {{subject}}"), {"subject": "hi\nEvil: 1"})
    err = first(lines, "error")
    check(err and err["error"] == "The X header has a line break in it.", f"header break: {lines}")
    for value in ("a\u0000b", "ring\u0007"):
        lines = probe.run(step(url=base + "/echo/x", headers="X-Note: {{subject}}"), {"subject": value})
        err = first(lines, "error")
        check(err and err["error"] == "The header X-Note holds a character that can't be sent."
              and err["retryable"] is False, f"header {value!r}: {lines}")
    check(seen(base) == before, "a refused header sends nothing")

    secret = "k3y-value 9"
    lines = probe.run(step(method="POST", url=base + "/echo/keyed", query="api_key={{k}}\nq=1"), {"k": secret},
                      "--approve", "yes")
    approval = first(lines, "approval")
    check(approval and approval["approval"]["data"]["url"] == base + "/echo/keyed?api_key=•••&q=1", f"preview: {lines}")
    check(approval and "k3y" not in approval["approval"]["message"], f"detail: {lines}")
    out = first(lines, "output")
    check(out and out["output"]["url"] == base + "/echo/keyed?api_key=•••&q=1", f"output url: {lines}")
    check(out and out["output"]["body"]["path"] == "/echo/keyed?api_key=k3y-value+9&q=1", f"arrived: {lines}")
    stored = first(lines, "stored")
    check(stored is not None and "k3y" not in json.dumps(stored, ensure_ascii=False), f"stored run: {stored}")


def prism_cases(probe, work):
    port = free_port()
    prism = subprocess.Popen([os.path.join(HERE, "node_modules", ".bin", "prism"), "mock", "-h", "127.0.0.1",
                              "-p", str(port), os.path.join(HERE, "users_api.yaml")],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_listening("npm prism", port, prism)
        [found] = probe.run(step(method="get", url=f"http://127.0.0.1:{port}/users/42"), None, "--find-fields")
        expected = [
            ["body.active", "yesNo", "true"], ["body.address", "object", ""], ["body.address.city", "text", "Oslo"],
            ["body.address.zip", "text", "0150"], ["body.email", "email", "ann@example.com"],
            ["body.id", "number", "42"], ["body.joined", "date", "2024-03-01"], ["body.name", "text", "Ann Lee"],
            ["body.site", "link", "https://ann.example.com"], ["body.tags", "list", "2 items"],
        ]
        got = [[f["name"], f["kind"], f["example"]] for f in found.get("fields", [])]
        check(found.get("status") == 200 and got == expected and "note" not in found, f"prism fields: {found}")
        check(list(found.keys()) == ["status", "fields"], f"member order: {found}")
        [refused] = probe.run(step(method="POST", url=f"http://127.0.0.1:{port}/users/42"), None, "--find-fields")
        check(refused == {"error": "Find fields reads the address with GET; choose GET first."}, f"POST: {refused}")
    finally:
        prism.terminate()
        prism.wait(timeout=10)


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    if os.environ.get("VANTREL_HTTP_STEP_NETNS") != "1":
        if os.geteuid() != 0:
            print("skipped: a network namespace of its own needs root")
            return SKIP
        env = dict(os.environ, VANTREL_HTTP_STEP_NETNS="1")
        return subprocess.run(["unshare", "--net", "--", sys.executable, os.path.abspath(__file__), *sys.argv[1:]],
                              env=env).returncode
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    probe_binary = os.path.abspath(sys.argv[1])
    with tempfile.TemporaryDirectory(prefix="http-step-") as work:
        peer = subprocess.Popen(["node", os.path.join(HERE, "echo_peer.js")], stdout=subprocess.PIPE, text=True)
        try:
            port = int(peer.stdout.readline())
            base = f"http://127.0.0.1:{port}"
            probe = Probe(probe_binary, work)
            echo_cases(probe, base, port)
            answer_cases(probe, base)
            mend_cases(probe, base, port)
            prism_cases(probe, work)
        finally:
            peer.terminate()
            peer.wait(timeout=10)
    if failures:
        print(f"{len(failures)} failed", file=sys.stderr)
        return 1
    print("all passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
