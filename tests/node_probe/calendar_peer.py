#!/usr/bin/env python3
"""A small Google Calendar on loopback for the node_probe check: TLS with the
certificate given, Bearer token checked, one events list that hands out sync
tokens (an event appears after the first), freeBusy with one busy hour, and
inserts. Prints its port on the first line, then serves until killed.
    calendar_peer.py CERT KEY TOKEN"""
import json
import sys
from urllib.parse import parse_qs, urlsplit

from tls_peer import JsonHandler, serve

cert, key, token = sys.argv[1:4]
EVENT = {
    "id": "ev1",
    "status": "confirmed",
    "summary": "Planning",
    "created": "2026-10-20T08:00:30Z",
    "updated": "2026-10-20T08:00:30Z",
    "start": {"dateTime": "2026-10-20T12:00:00+02:00"},
    "end": {"dateTime": "2026-10-20T13:00:00+02:00"},
}


class Calendar(JsonHandler):
    def allowed(self):
        if self.headers.get("Authorization") == "Bearer " + token:
            return True
        self.answer(401, {"error": {"code": 401, "message": "Request had invalid authentication credentials."}})
        return False

    def do_GET(self):
        if not self.allowed():
            return
        url = urlsplit(self.path)
        query = parse_qs(url.query)
        if url.path != "/calendar/v3/calendars/primary/events":
            self.answer(404, {"error": {"code": 404, "message": "Not Found"}})
        elif query.get("fields") == ["timeZone"]:
            self.answer(200, {"timeZone": "Europe/Berlin"})
        elif "syncToken" in query:
            self.answer(200, {"items": [EVENT], "nextSyncToken": "s2"})
        else:
            self.answer(200, {"items": [], "nextSyncToken": "s1"})

    def do_POST(self):
        if not self.allowed():
            return
        body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", "0"))) or b"{}")
        url = urlsplit(self.path)
        if url.path == "/calendar/v3/freeBusy":
            busy = [{"start": "2026-10-20T07:00:00Z", "end": "2026-10-20T08:00:00Z"}]
            self.answer(200, {"calendars": {"primary": {"busy": busy}}})
        elif url.path == "/calendar/v3/calendars/primary/events":
            made = dict(body, id="made1", status="confirmed", htmlLink="https://calendar.example/made1")
            made["sendUpdates"] = parse_qs(url.query).get("sendUpdates", [""])[0]
            self.answer(200, made)
        else:
            self.answer(404, {"error": {"code": 404, "message": "Not Found"}})


serve(Calendar, cert, key)
