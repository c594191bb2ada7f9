#!/usr/bin/env python3
"""A small Todoist on loopback for the node_probe check: TLS with the
certificate given, Bearer token checked, a sync endpoint that lists one task
after the first sync, one open task with its project's people, and comment
posts. Prints its port on the first line, then serves until killed.
    todoist_peer.py CERT KEY TOKEN ADDED_AT"""
import json
import sys
from http.server import BaseHTTPRequestHandler
from urllib.parse import parse_qs, urlsplit

from tls_peer import answer_json, serve

cert, key, token, added_at = sys.argv[1:5]
TASK = {
    "id": "t1",
    "project_id": "P1",
    "section_id": None,
    "responsible_uid": "u1",
    "content": "Water the plants",
    "description": "",
    "checked": False,
    "is_deleted": False,
    "added_at": added_at,
    "completed_at": None,
    "due": {"date": "2026-10-30", "string": "Oct 30", "lang": "en", "is_recurring": False},
    "priority": 1,
    "labels": ["home"],
}


class Todoist(BaseHTTPRequestHandler):
    def answer(self, status, body):
        answer_json(self, status, body)

    def allowed(self):
        if self.headers.get("Authorization") == "Bearer " + token:
            return True
        self.answer(401, {"error": "Unauthorized", "http_code": 401})
        return False

    def do_GET(self):
        if not self.allowed():
            return
        path = urlsplit(self.path).path
        if path == "/api/v1/tasks/t1":
            self.answer(200, TASK)
        elif path == "/api/v1/projects/P1/collaborators":
            self.answer(200, {"results": [{"id": "u1", "name": "Ann", "email": "ann@example.com"}], "next_cursor": None})
        else:
            self.answer(404, {"error": "Not found", "http_code": 404})

    def do_POST(self):
        if not self.allowed():
            return
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        path = urlsplit(self.path).path
        if path == "/api/v1/sync":
            form = parse_qs(body.decode())
            first = form.get("sync_token") == ["*"] and form.get("resource_types") == ['["items"]']
            self.answer(200, {"sync_token": "s1" if first else "s2", "full_sync": first, "items": [TASK]})
        elif path == "/api/v1/comments":
            made = json.loads(body or b"{}")
            self.answer(200, dict(made, id="c1", posted_uid="u0", posted_at=added_at, is_deleted=False))
        else:
            self.answer(404, {"error": "Not found", "http_code": 404})

    def log_message(self, *args):
        pass


serve(Todoist, cert, key)
