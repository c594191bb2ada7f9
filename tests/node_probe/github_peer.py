#!/usr/bin/env python3
"""A small api.github.com on loopback for the node_probe check: TLS with the
certificate given, the Bearer token, the API version and the JSON media type
checked, the issue list of acme/web (issue 7 at the first listing, issue 8
too from then on, with an ETag that If-None-Match turns into 304), and
comment posts, whose bodies are written to POSTED, one a line. Prints its
port on the first line, then serves until killed.
    github_peer.py CERT KEY TOKEN POSTED"""
import json
import sys
from http.server import BaseHTTPRequestHandler
from urllib.parse import urlsplit

from tls_peer import serve

cert, key, token, posted = sys.argv[1:5]
listings = 0


def issue(number, title):
    return {
        "id": 2600000000 + number,
        "number": number,
        "title": title,
        "body": "Steps to reproduce",
        "user": {"login": "octocat"},
        "state": "open",
        "labels": [{"id": 1, "name": "bug"}],
        "html_url": "https://github.com/acme/web/issues/%d" % number,
        "created_at": "2026-10-20T08:00:00Z",
    }


class GitHub(BaseHTTPRequestHandler):
    def answer(self, status, body, headers=()):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)

    def allowed(self):
        if self.headers.get("Authorization") != "Bearer " + token:
            self.answer(401, {"message": "Bad credentials", "status": "401"})
            return False
        if self.headers.get("X-GitHub-Api-Version") != "2022-11-28" or \
                self.headers.get("Accept") != "application/vnd.github+json":
            self.answer(400, {"message": "Unsupported API version or media type", "status": "400"})
            return False
        return True

    def do_GET(self):
        global listings
        if not self.allowed():
            return
        if urlsplit(self.path).path != "/repos/acme/web/issues":
            self.answer(404, {"message": "Not Found", "status": "404"})
            return
        version = 1 if listings > 0 else 0
        etag = 'W/"v%d"' % version
        if self.headers.get("If-None-Match") == etag:
            self.send_response(304)
            self.send_header("ETag", etag)
            self.end_headers()
            return
        page = [issue(7, "Login form loses the email")]
        if version:
            page.insert(0, issue(8, "Crash on start"))
        listings += 1
        self.answer(200, page, [("ETag", etag)])

    def do_POST(self):
        if not self.allowed():
            return
        body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", "0"))) or b"{}")
        if urlsplit(self.path).path == "/repos/acme/web/issues/8/comments":
            with open(posted, "a") as out:
                out.write(body["body"] + "\n")
            self.answer(201, {"id": 1001, "body": body["body"],
                              "html_url": "https://github.com/acme/web/issues/8#issuecomment-1001"})
        else:
            self.answer(404, {"message": "Not Found", "status": "404"})

    def log_message(self, *args):
        pass


serve(GitHub, cert, key)
