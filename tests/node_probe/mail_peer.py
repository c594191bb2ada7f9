#!/usr/bin/env python3
"""A small Gmail and Microsoft Graph on loopback for the node_probe mail check:
TLS with the certificate given (good for both hosts), Bearer token checked.
Gmail: a profile, labels, a history in which one message arrives after id
100, that message, and messages/send. Graph: the mailbox, the Inbox's message
delta (one old message, then one new after the delta link), a message's
header fields and replies. Each send and reply is appended to SENT as a JSON
line. Prints its port on the first line, then serves until killed.
    mail_peer.py CERT KEY TOKEN SENT"""
import base64
import json
import ssl
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

cert, key, token, sent_path = sys.argv[1:5]
GMAIL = "/gmail/v1/users/me"
GRAPH = "/v1.0/me"
DELTA = "https://graph.microsoft.com/v1.0/me/mailFolders/inbox/messages/delta"


def text(data):
    return base64.urlsafe_b64encode(data.encode()).decode().rstrip("=")


GMAIL_MESSAGE = {
    "id": "m1",
    "threadId": "t1",
    "labelIds": ["INBOX", "UNREAD"],
    "snippet": "Is anyone there?",
    "internalDate": "1792483260000",
    "payload": {
        "mimeType": "text/plain",
        "filename": "",
        "headers": [
            {"name": "From", "value": "Bob <bob@fabrikam.com>"},
            {"name": "To", "value": "info@contoso.com"},
            {"name": "Subject", "value": "Hello"},
            {"name": "Message-ID", "value": "<m1@fabrikam.com>"},
        ],
        "body": {"size": 16, "data": text("Is anyone there?")},
    },
}


def graph_message(mid, received):
    return {
        "id": mid,
        "conversationId": "c-" + mid,
        "subject": "Hello " + mid,
        "from": {"emailAddress": {"name": "Bob", "address": "bob@fabrikam.com"}},
        "toRecipients": [{"emailAddress": {"address": "info@contoso.com"}}],
        "ccRecipients": [],
        "replyTo": [],
        "receivedDateTime": received,
        "sentDateTime": received,
        "bodyPreview": "Hi",
        "body": {"contentType": "text", "content": "Hi from " + mid},
        "isRead": False,
        "isDraft": False,
        "hasAttachments": False,
        "flag": {"flagStatus": "notFlagged"},
        "parentFolderId": "inbox-id",
        "internetMessageId": "<%s@fabrikam.com>" % mid,
        "webLink": "https://outlook.office365.com/owa/?ItemID=AAMk%2Bn1%3D&exvsurl=1",
    }


class Peer(BaseHTTPRequestHandler):
    def answer(self, status, body):
        data = b"" if body is None else json.dumps(body).encode()
        self.send_response(status)
        if body is not None:
            self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def allowed(self):
        if self.headers.get("Authorization") == "Bearer " + token:
            return True
        self.answer(401, {"error": {"code": 401, "message": "Request had invalid authentication credentials."}})
        return False

    def missing(self):
        self.answer(404, {"error": {"code": 404, "message": "Requested entity was not found."}})

    def do_GET(self):
        if not self.allowed():
            return
        url = urlsplit(self.path)
        query = parse_qs(url.query)
        if url.path == GMAIL + "/profile":
            self.answer(200, {"emailAddress": "ann@example.com", "historyId": "100"})
        elif url.path == GMAIL + "/labels":
            self.answer(200, {"labels": [{"id": "INBOX", "name": "INBOX"}, {"id": "UNREAD", "name": "UNREAD"}]})
        elif url.path == GMAIL + "/history":
            added = [{"message": {"id": "m1", "threadId": "t1", "labelIds": GMAIL_MESSAGE["labelIds"]}}]
            history = [{"id": "101", "messagesAdded": added}] if query.get("startHistoryId") == ["100"] else []
            self.answer(200, {"history": history, "historyId": "101"})
        elif url.path == GMAIL + "/messages/m1" and query.get("format") == ["full"]:
            self.answer(200, GMAIL_MESSAGE)
        elif url.path == GRAPH:
            self.answer(200, {"mail": "ann@contoso.com", "userPrincipalName": "ann@contoso.com"})
        elif url.path == GRAPH + "/mailFolders/inbox/messages/delta":
            if query.get("$deltatoken") == ["d1"]:
                self.answer(200, {"value": [graph_message("AAMk+n1=", "2026-10-20T08:05:00Z")],
                                  "@odata.deltaLink": DELTA + "?$deltatoken=d2"})
            elif "$deltatoken" in query:
                self.answer(200, {"value": [], "@odata.deltaLink": DELTA + "?$deltatoken=d2"})
            else:
                self.answer(200, {"value": [graph_message("old", "2026-10-19T08:00:00Z")],
                                  "@odata.deltaLink": DELTA + "?$deltatoken=d1"})
        elif url.path == GRAPH + "/messages/AAMk%2Bn1%3D":
            self.answer(200, {"internetMessageHeaders": [{"name": "From", "value": "bob@fabrikam.com"}]})
        else:
            self.missing()

    def do_POST(self):
        if not self.allowed():
            return
        body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", "0"))) or b"{}")
        url = urlsplit(self.path)
        if url.path not in (GMAIL + "/messages/send", GRAPH + "/messages/AAMk%2Bn1%3D/reply"):
            self.missing()
            return
        with open(sent_path, "a") as sent:
            sent.write(json.dumps({"path": url.path, "body": body}) + "\n")
        if url.path.endswith("/send"):
            self.answer(200, {"id": "s1", "threadId": body.get("threadId", ""), "labelIds": ["SENT"]})
        else:
            self.answer(202, None)

    def log_message(self, *args):
        pass


server = ThreadingHTTPServer(("127.0.0.1", 0), Peer)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
