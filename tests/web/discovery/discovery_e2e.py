#!/usr/bin/env python3
"""Site discovery against a real nginx serving two fixture sites over TLS.

    discovery_e2e.py DISCOVERY_PROBE

site.test (tests/web/discovery/site) has a robots.txt with one Disallow, a home
page announcing a feed and a service-desc link, llms.txt, both catalogs and an
API description; more.test (tests/web/discovery/more) announces more than the
budget of 20 requests reaches. Each answer is compared with its golden file
(VANTREL_REWRITE_GOLDEN=1 writes them instead), and nginx's access log with the
requests the plan makes. The probe reaches 127.0.0.1 through its routes,
trusting only the test authority made here. Ends only the nginx it started.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
from fetch_e2e import Nginx, check, log_lines  # noqa: E402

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
  types {{ text/html html; text/xml xml; text/plain txt; application/json json; application/yaml yaml; }}
  default_type application/octet-stream;
  log_format plan '$request_method|$request_uri|$http_accept|$status';
  absolute_redirect off;
  ssl_certificate {dir}/server.pem;
  ssl_certificate_key {dir}/server.key;
  server {{
    listen 127.0.0.1:{port} ssl;
    server_name site.test;
    root {here}/site;
    access_log {dir}/site.log plan;
    location = /.well-known/api-catalog {{ default_type application/linkset+json; alias {here}/site/api-catalog.json; }}
    location = /.well-known/ai-catalog.json {{ alias {here}/site/ai-catalog.json; }}
    location = /docs {{ return 302 /login; }}
    location = /login {{ default_type text/html; alias {here}/site/login.html; }}
  }}
  server {{
    listen 127.0.0.1:{port} ssl;
    server_name more.test;
    root {here}/more;
    access_log {dir}/more.log plan;
    location = /docs {{ return 302 /login; }}
    location = /login {{ default_type text/html; alias {here}/more/login.html; }}
    location = /api-docs {{ default_type text/html; alias {here}/more/api-docs.html; }}
  }}
}}
"""

PAGE = "text/html, application/xhtml+xml;q=0.9, */*;q=0.5"
DESCRIPTION = "application/openapi+json, application/json, application/yaml"
FEED = "application/rss+xml, application/atom+xml, application/feed+json, */*;q=0.5"


def make_certificates(directory):
    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=directory)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "1", "-subj", "/CN=Vantrel test CA",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
    openssl("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=site.test")
    with open(os.path.join(directory, "server.ext"), "w") as f:
        f.write("subjectAltName=DNS:site.test,DNS:more.test\nbasicConstraints=CA:FALSE\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "server.pem", "-days", "1", "-extfile", "server.ext")
    return os.path.join(directory, "ca.pem")


def site_log(server, site, count):
    lines = log_lines(os.path.join(server.dir, site + ".log"), lambda lines: len([l for l in lines if l.strip()]) >= count)
    return [line.split("|") for line in lines if line.strip()]


def discover(probe, site, port, ca):
    # The pacing between two requests to a host shortened from its second:
    # it still holds each request until the one before has ended.
    out = subprocess.run([probe, site, "--route", f"{site}={port}", "--ca", ca, "--host-delay-ms", "20"], check=True,
                         capture_output=True, text=True, timeout=120)
    return json.loads(out.stdout.splitlines()[0])


def expect_golden(name, answer):
    path = os.path.join(HERE, name)
    text = json.dumps(answer, indent=2, ensure_ascii=False) + "\n"
    if os.environ.get("VANTREL_REWRITE_GOLDEN") == "1":
        with open(path, "w") as f:
            f.write(text)
        return
    with open(path) as f:
        golden = f.read()
    check(golden == text, f"the answer for {name} differs from the golden file:\n{text}")


def main():
    probe = sys.argv[1]
    directory = tempfile.mkdtemp(prefix="vantrel-discovery-")
    server = None
    try:
        ca = make_certificates(directory)
        server = Nginx(directory, NGINX_CONF.replace("{here}", HERE))

        answer = discover(probe, "site.test", server.port, ca)
        check("error" not in answer, f"site.test: {answer}")
        expect_golden("site.golden.json", answer)
        log = site_log(server, "site", 7)
        check([row[1] for row in log].count("/robots.txt") == 1, f"robots.txt read once: {log}")
        asked = [(row[1], row[2]) for row in log if row[1] != "/robots.txt"]
        check(asked == [
            ("/", PAGE),
            ("/.well-known/api-catalog", "application/linkset+json, application/json"),
            ("/.well-known/ai-catalog.json", "application/ai-catalog+json, application/json"),
            ("/llms.txt", "text/markdown, text/plain"),
            ("/openapi.yaml", DESCRIPTION),
            ("/feed.xml", FEED),
        ], f"the plan's order and Accept values: {asked}")
        check(not any(row[1].startswith("/private/") for row in log), f"a disallowed path was fetched: {log}")
        check(len(asked) <= 20 and answer["requests"] == len(asked), f"requests: {answer['requests']}, log: {asked}")

        more = discover(probe, "more.test", server.port, ca)
        check("error" not in more, f"more.test: {more}")
        expect_golden("more.golden.json", more)
        check(more["stoppedEarly"] is True and more["requests"] == 20, f"more.test's budget: {more['requests']}")
        check(more["checks"][-1] == {"url": "https://more.test/late.json", "outcome": "notChecked",
                                     "note": "Stopped after 20 requests."}, f"the 21st: {more['checks'][-1]}")
        log = site_log(server, "more", 22)
        paths = [row[1] for row in log]
        check(paths.count("/robots.txt") == 1, f"more.test's robots.txt read once: {paths}")
        # Twenty attempts, one of them redirected once.
        check(len(paths) - 1 == 21 and "/login" in paths and "/late.json" not in paths, f"more.test: {paths}")
        return 0
    finally:
        if server:
            server.stop()
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
