#!/usr/bin/env python3
"""What a real web server on 127.0.0.1 receives from the program's fetcher.

    fetch_e2e.py WEB_PROBE nginx    pacing, robots.txt once, redirect chains
    fetch_e2e.py WEB_PROBE nosyn    public-only fetches of this computer send no SYN

nginx logs "$msec $request_method $uri $host $content_length" for every
request; the nosyn case watches lo with tcpdump. Both end only the processes
they started, by pid. The nosyn case needs root (capture, a private mount of
/etc/hosts) and is skipped (77) without it.
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../support"))
from test_budget import test_deadline  # noqa: E402

SKIP = 77


def log_lines(path, enough):
    # nginx writes a line once its answer is out, so a client can be done
    # before its line is there: the file's lines once `enough` says so, or at the deadline.
    deadline = test_deadline()
    while True:
        lines = open(path).read().splitlines() if os.path.exists(path) else []
        if enough(lines) or time.monotonic() > deadline:
            return lines
        time.sleep(0.05)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def probe(web_probe, *args, wrap=()):
    out = subprocess.run([*wrap, web_probe, *args], check=True, capture_output=True, text=True, timeout=60)
    return json.loads(out.stdout)


NGINX_CONF = """
daemon off;
master_process off;
worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/error.log;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {dir}/body;
  proxy_temp_path {dir}/proxy;
  fastcgi_temp_path {dir}/fastcgi;
  uwsgi_temp_path {dir}/uwsgi;
  scgi_temp_path {dir}/scgi;
  log_format arrivals '$msec $request_method $uri $host $content_length';
  server {{
    listen 127.0.0.1:{port};
    access_log {dir}/access.log arrivals;
    location = /robots.txt {{ return 200 "User-agent: *\\nDisallow: /private\\n"; }}
    location = /target {{ return 200 "target"; }}
    location = /r301 {{ return 301 /target; }}
    location = /r302 {{ return 302 /target; }}
    location = /r303 {{ return 303 /target; }}
    location = /r307 {{ return 307 /target; }}
    location = /r308 {{ return 308 /target; }}
    location = /c0 {{ return 302 /c1; }}
    location = /c1 {{ return 302 /c2; }}
    location = /c2 {{ return 302 /c3; }}
    location = /c3 {{ return 302 /c4; }}
    location = /c4 {{ return 302 /c5; }}
    location = /c5 {{ return 302 /c6; }}
    location = /c6 {{ return 200 "end"; }}
    location / {{ return 200 "page"; }}
  }}
}}
"""


class Nginx:
    def __init__(self, directory, conf=NGINX_CONF):
        self.dir = directory
        self.port = free_port()
        with open(os.path.join(directory, "nginx.conf"), "w") as f:
            f.write(conf.format(dir=directory, port=self.port))
        self.process = subprocess.Popen(["nginx", "-p", directory, "-c", os.path.join(directory, "nginx.conf")])
        deadline = test_deadline()
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if self.process.poll() is not None or time.monotonic() > deadline:
                    raise SystemExit("nginx did not start: " + open(os.path.join(directory, "error.log")).read())
                time.sleep(0.05)
        self.clear()

    def clear(self):
        open(os.path.join(self.dir, "access.log"), "w").close()

    def arrivals(self, count=0):
        rows = []
        for line in log_lines(os.path.join(self.dir, "access.log"), lambda lines: len(lines) >= count):
            msec, method, uri, host, length = line.split()
            rows.append({"at": float(msec), "method": method, "uri": uri, "host": host, "length": length})
        return rows

    def stop(self):
        self.process.send_signal(signal.SIGQUIT)
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def check(condition, what):
    if not condition:
        raise SystemExit("FAIL: " + what)


def nginx_case(web_probe):
    directory = tempfile.mkdtemp(prefix="vantrel-nginx-")
    server = Nginx(directory)
    try:
        base = f"http://127.0.0.1:{server.port}"
        other = f"http://localhost:{server.port}"

        # Pacing: two polite fetches of one host started together arrive at
        # least a second apart, in the order asked; another host isn't held up.
        answers = probe(web_probe, "--polite", base + "/first", base + "/second", other + "/other")
        check(all(a.get("status") == 200 for a in answers), f"polite fetches answered {answers}")
        log = server.arrivals(5)
        pages = [r for r in log if r["uri"] != "/robots.txt"]
        robots = [r for r in log if r["uri"] == "/robots.txt"]
        check(sorted(r["host"] for r in robots) == ["127.0.0.1", "localhost"],
              f"robots.txt read once per site: {robots}")
        first = next(r for r in pages if r["uri"] == "/first")
        second = next(r for r in pages if r["uri"] == "/second")
        other_page = next(r for r in pages if r["uri"] == "/other")
        check(second["at"] - first["at"] >= 1.0, f"/second came {second['at'] - first['at']:.3f} s after /first")
        check(other_page["at"] < second["at"], "the other host waited for this one")
        own_robots = next(r for r in robots if r["host"] == "127.0.0.1")
        check(first["at"] - own_robots["at"] >= 1.0, "the first page didn't wait its turn after robots.txt")

        # robots.txt is obeyed.
        server.clear()
        [refused] = probe(web_probe, "--polite", base + "/private/x")
        check(refused.get("kind") == "Robots", f"robots.txt refusal: {refused}")
        check(all(r["uri"] == "/robots.txt" for r in server.arrivals(1)), "a refused page was fetched")

        # Redirects keep or drop method and body.
        for status, method, kept in [("301", "GET", False), ("302", "GET", False), ("303", "GET", False),
                                     ("307", "POST", True), ("308", "POST", True)]:
            server.clear()
            [answer] = probe(web_probe, "--follow", "--method", "post", "--body", "data", base + "/r" + status)
            check(answer.get("status") == 200 and answer["body"] == "target", f"{status}: {answer}")
            hops = server.arrivals(2)
            check([r["uri"] for r in hops] == ["/r" + status, "/target"], f"{status}: {hops}")
            check(hops[0]["method"] == "POST" and hops[0]["length"] == "4", f"{status} first hop: {hops[0]}")
            check(hops[1]["method"] == method, f"{status} second hop method: {hops[1]}")
            check((hops[1]["length"] == "4") == kept, f"{status} second hop body: {hops[1]}")
        server.clear()
        [head] = probe(web_probe, "--follow", "--method", "HEAD", base + "/r303")
        check(head.get("status") == 200 and [r["method"] for r in server.arrivals(2)] == ["HEAD", "HEAD"],
              f"303 after HEAD: {server.arrivals()}")

        # Five redirects end with the sixth answer; a sixth redirect fails.
        server.clear()
        [five] = probe(web_probe, "--follow", base + "/c1")
        check(five.get("body") == "end" and five["finalUrl"] == base + "/c6", f"five redirects: {five}")
        server.arrivals(6)
        server.clear()
        [six] = probe(web_probe, "--follow", base + "/c0")
        check(six == {"error": f"{base}/c5 redirected more than 5 times.", "kind": "TooManyRedirects"},
              f"six redirects: {six}")
        check(len(server.arrivals(6)) == 6, f"six requests were made: {server.arrivals()}")
    finally:
        server.stop()
        shutil.rmtree(directory, ignore_errors=True)


def nosyn_case(web_probe):
    if os.geteuid() != 0 or not shutil.which("tcpdump"):
        print("skipped: needs root and tcpdump")
        return SKIP
    directory = tempfile.mkdtemp(prefix="vantrel-nosyn-")
    guarded = socket.socket()
    guarded.bind(("127.0.0.1", 0))
    guarded.listen()
    control = socket.socket()
    control.bind(("127.0.0.1", 0))
    control.listen()
    port, control_port = guarded.getsockname()[1], control.getsockname()[1]
    capture = os.path.join(directory, "lo.pcap")
    dump = subprocess.Popen(["tcpdump", "-i", "lo", "-n", "-U", "-w", capture,
                             f"tcp[tcpflags] & tcp-syn != 0 and (dst port {port} or dst port {control_port})"],
                            stderr=subprocess.PIPE, text=True)
    try:
        # tcpdump says so once it captures.
        check("listening on" in dump.stderr.readline(), "tcpdump did not start")
        hosts = os.path.join(directory, "hosts")
        with open(hosts, "w") as f:
            f.write("127.0.0.1 intranet.example\n")
        urls = [f"http://{host}:{port}/" for host in ("0x7f.1", "2130706433", "[::ffff:127.0.0.1]", "127.1")]
        answers = probe(web_probe, "--public-only", *urls)
        [by_name] = probe(web_probe, "--public-only", f"http://intranet.example:{port}/",
                          wrap=["unshare", "-m", "sh", "-c", f'mount --bind "{hosts}" /etc/hosts && exec "$0" "$@"'])
        for url, answer in zip(urls + ["intranet.example"], answers + [by_name]):
            check(answer.get("kind") == "Blocked", f"{url}: {answer}")
            check("on this computer or the local network" in answer["error"], f"{url}: {answer}")
        # Proof that the capture sees what does go out.
        [reached] = probe(web_probe, "--timeout-ms", "1000", f"http://0x7f.1:{control_port}/")
        check(reached.get("kind") == "Failed", f"control fetch: {reached}")
        time.sleep(0.5)
    finally:
        dump.send_signal(signal.SIGINT)
        dump.wait(timeout=10)
        guarded.close()
        control.close()
    syns = subprocess.run(["tcpdump", "-r", capture, "-n"], capture_output=True, text=True).stdout.splitlines()
    shutil.rmtree(directory, ignore_errors=True)
    check(any(f".{control_port}:" in line for line in syns), f"the capture saw nothing at all: {syns}")
    check(not any(f".{port}:" in line for line in syns), f"a SYN reached the guarded port: {syns}")
    return 0


def main():
    if len(sys.argv) != 3 or sys.argv[2] not in ("nginx", "nosyn"):
        raise SystemExit(__doc__)
    web_probe = sys.argv[1]
    if sys.argv[2] == "nginx":
        nginx_case(web_probe)
        return 0
    return nosyn_case(web_probe)


if __name__ == "__main__":
    sys.exit(main())
