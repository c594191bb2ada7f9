#!/usr/bin/env python3
"""A small Fastmail on loopback for the node_probe check: TLS with the
certificate given, Bearer token checked, the JMAP session, Mailbox/get,
Email/query (one email after the first query), Email/get, Email/set and the
message download. Prints its port on the first line, then serves until killed.
    fastmail_peer.py CERT KEY TOKEN"""
import json
import sys
from http.server import BaseHTTPRequestHandler
from urllib.parse import urlsplit

from tls_peer import answer_json, serve

cert, key, token = sys.argv[1:4]
ACCOUNT = "u1"
MESSAGE = (b"From: Bo <bo@example.com>\r\nTo: ann@fastmail.example\r\nSubject: Quarterly report\r\n"
           b"Message-ID: <q1@example.com>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\nNumbers inside\r\n")
EMAIL = {"id": "M1", "blobId": "B1", "threadId": "T1", "mailboxIds": {"inbox": True}, "keywords": {},
         "receivedAt": "2026-10-20T09:00:00Z", "size": len(MESSAGE),
         "headers": [{"name": "From", "value": " Bo <bo@example.com>"},
                     {"name": "To", "value": " ann@fastmail.example"},
                     {"name": "Subject", "value": " Quarterly report"},
                     {"name": "Message-ID", "value": " <q1@example.com>"}]}
queries = 0


class Fastmail(BaseHTTPRequestHandler):
    def answer(self, status, body):
        answer_json(self, status, body)

    def allowed(self):
        if self.headers.get("Authorization") == "Bearer " + token:
            return True
        self.answer(401, {"type": "about:blank", "status": 401})
        return False

    def do_GET(self):
        if not self.allowed():
            return
        path = urlsplit(self.path).path
        if path == "/jmap/session":
            self.answer(200, {"apiUrl": "/jmap/api/", "downloadUrl": "/jmap/download/{accountId}/{blobId}/{name}?type={type}",
                              "uploadUrl": "/jmap/upload/{accountId}/", "username": "ann@fastmail.example",
                              "primaryAccounts": {"urn:ietf:params:jmap:mail": ACCOUNT}})
        elif path == "/jmap/download/u1/B1/message.eml":
            self.send_response(200)
            self.send_header("Content-Type", "message/rfc822")
            self.send_header("Content-Length", str(len(MESSAGE)))
            self.end_headers()
            self.wfile.write(MESSAGE)
        else:
            self.answer(404, {"type": "about:blank", "status": 404})

    def do_POST(self):
        global queries
        if not self.allowed():
            return
        body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", "0"))) or b"{}")
        if urlsplit(self.path).path != "/jmap/api/":
            self.answer(404, {"type": "about:blank", "status": 404})
            return
        responses = []
        for name, args, call in body["methodCalls"]:
            if args.get("accountId") != ACCOUNT:
                responses.append(["error", {"type": "accountNotFound"}, call])
            elif name == "Mailbox/get":
                responses.append([name, {"list": [{"id": "inbox", "name": "Inbox", "role": "inbox"}]}, call])
            elif name == "Email/query":
                queries += 1
                ids = [] if queries == 1 else ["M1"]
                responses.append([name, {"ids": ids, "queryState": "q%d" % queries}, call])
            elif name == "Email/get":
                wanted = set(args.get("properties") or EMAIL.keys()) | {"id"}
                found = [{k: v for k, v in EMAIL.items() if k in wanted}] if "M1" in args["ids"] else []
                responses.append([name, {"list": found, "notFound": []}, call])
            elif name == "Email/set":
                for patch in args.get("update", {}).values():
                    for k, v in patch.items():
                        if k.startswith("keywords/"):
                            if v is None:
                                EMAIL["keywords"].pop(k[9:], None)
                            else:
                                EMAIL["keywords"][k[9:]] = v
                responses.append([name, {"updated": {i: None for i in args.get("update", {})}}, call])
            else:
                responses.append(["error", {"type": "unknownMethod"}, call])
        self.answer(200, {"methodResponses": responses, "sessionState": "s1"})

    def log_message(self, *args):
        pass


serve(Fastmail, cert, key)
