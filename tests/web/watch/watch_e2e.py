#!/usr/bin/env python3
"""The page and feed watchers against Debian's nginx on 127.0.0.1 serving a
page and a feed as static files: the second check sends If-None-Match, nginx
answers 304, nothing is reported and the kept value stays as it was.

    watch_e2e.py WEB_WATCH_PROBE
"""
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))
from fetch_e2e import Nginx, check, log_lines  # noqa: E402

FIXTURES = HERE.parent.parent / "pipelines" / "web" / "fixtures"

CONF = """
daemon off;
master_process off;
worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/error.log;
events {{ worker_connections 64; }}
http {{
  client_body_temp_path {dir}/body;
  proxy_temp_path {dir}/proxy;
  fastcgi_temp_path {dir}/fastcgi;
  uwsgi_temp_path {dir}/uwsgi;
  scgi_temp_path {dir}/scgi;
  log_format watch '$status $request_method $uri "$http_if_none_match"';
  server {{
    listen 127.0.0.1:{port};
    access_log {dir}/access.log watch;
    root {dir}/site;
  }}
}}
"""


def main():
    probe = sys.argv[1]
    directory = tempfile.mkdtemp(prefix="vantrel-watch-")
    site = os.path.join(directory, "site")
    os.makedirs(site)
    shutil.copy(FIXTURES / "shop.html", os.path.join(site, "page.html"))
    shutil.copy(FIXTURES / "rss2.xml", os.path.join(site, "feed.xml"))
    nginx = Nginx(directory, CONF)
    try:
        for kind, path in (("page", "/page.html"), ("feed", "/feed.xml")):
            nginx.clear()
            url = f"http://127.0.0.1:{nginx.port}{path}"
            out = json.loads(subprocess.run([probe, "watch", kind, url], capture_output=True, text=True,
                                            check=True, timeout=60).stdout)
            check(out["first"] == [] and out["second"] == [], f"{kind}: no item on either check: {out}")
            check(out["keptBefore"] is not None and out["keptAfter"] == out["keptBefore"],
                  f"{kind}: the kept value is unchanged: {out}")
            lines = log_lines(os.path.join(directory, "access.log"),
                              lambda lines: len([l for l in lines if l.split(" ", 3)[2] == path]) >= 2)
            rows = [line.split(" ", 3) for line in lines]
            watched = [row for row in rows if row[2] == path]
            check(len(watched) == 2, f"{kind}: two fetches of {path}: {rows}")
            check(watched[0][0] == "200" and watched[0][3] == '"-"', f"{kind}: the first fetch is plain: {watched}")
            check(watched[1][0] == "304" and watched[1][3] not in ('"-"', '""'),
                  f"{kind}: the second sends If-None-Match and gets 304: {watched}")
            print(f"{kind}: 200 then 304 with If-None-Match {watched[1][3]}")
    finally:
        nginx.stop()
        shutil.rmtree(directory, ignore_errors=True)


main()
