#!/usr/bin/env python3
"""A small Jira Cloud site on loopback for the node_probe check: TLS with the
certificate given, the pasted token checked as Basic authentication, one
issue (past due, assigned), its comments, a JQL search and comment posts,
whose bodies are written to POSTED, one JSON document a line. Prints its
port on the first line, then serves until killed.
    jira_peer.py CERT KEY EMAIL:TOKEN POSTED"""
import base64
import json
import sys
from http.server import BaseHTTPRequestHandler
from urllib.parse import urlsplit

from tls_peer import answer_json, serve

cert, key, login, posted = sys.argv[1:5]
ISSUE = {
    "id": "10001",
    "key": "KAN-1",
    "fields": {
        "summary": "Fix login",
        "status": {"id": "10000", "name": "To Do", "statusCategory": {"id": 2, "key": "new", "name": "To Do"}},
        "project": {"id": "10000", "key": "KAN", "name": "Launch", "projectTypeKey": "software"},
        "assignee": {"accountId": "acc-mia", "displayName": "Mia Torres"},
        "duedate": "2026-10-01",
        "created": "2026-09-20T09:00:00.000+0200",
        "statuscategorychangedate": "2026-09-20T09:00:00.000+0200",
        "resolutiondate": None,
    },
}


class Jira(BaseHTTPRequestHandler):
    def answer(self, status, body):
        answer_json(self, status, body)

    def allowed(self):
        if self.headers.get("Authorization") == "Basic " + base64.b64encode(login.encode()).decode():
            return True
        self.answer(401, {"errorMessages": ["You are not authenticated."], "errors": {}})
        return False

    def do_GET(self):
        if not self.allowed():
            return
        path = urlsplit(self.path).path
        if path == "/rest/api/3/issue/KAN-1":
            self.answer(200, ISSUE)
        elif path == "/rest/api/3/issue/KAN-1/comment":
            self.answer(200, {"startAt": 0, "maxResults": 10, "total": 0, "comments": []})
        elif path == "/rest/api/3/search/jql":
            self.answer(200, {"issues": [ISSUE], "isLast": True})
        elif path == "/rest/api/3/myself":
            self.answer(200, {"accountId": "acc-ann", "displayName": "Ann Lee"})
        else:
            self.answer(404, {"errorMessages": ["Issue does not exist or you do not have permission to see it."]})

    def do_POST(self):
        if not self.allowed():
            return
        body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", "0"))) or b"{}")
        if urlsplit(self.path).path == "/rest/api/3/issue/KAN-1/comment":
            with open(posted, "a") as out:
                out.write(json.dumps(body["body"], separators=(",", ":"), sort_keys=True) + "\n")
            self.answer(201, {"id": "10042", "body": body["body"], "created": "2026-10-20T10:00:00.000+0000"})
        else:
            self.answer(404, {"errorMessages": ["Issue does not exist or you do not have permission to see it."]})

    def log_message(self, *args):
        pass


serve(Jira, cert, key)
