#!/usr/bin/env python3
"""Small Google Docs, Drive and Sheets on loopback for the node_probe check:
TLS with the certificate given, Bearer token checked, one spreadsheet whose
tab gains a row after it was first read, RAW appends, a template doc that
Drive copies, and a batchUpdate that answers 503 the first time. Every call
is logged as "METHOD PATH" to the log file. Prints its port on the first
line, then serves until killed.
    google_files_peer.py CERT KEY TOKEN LOG"""
import json
import sys
import threading
from urllib.parse import parse_qs, unquote, urlsplit

from tls_peer import JsonHandler, serve

cert, key, token, log_path = sys.argv[1:5]
lock = threading.Lock()
state = {
    "reads": 0,
    "rows": [["Name", "Email"], ["Ann", "ann@example.com"]],
    "docs": {"tmpl": {"title": "Offer", "text": "Dear {{name}},\n"}},
    "copies": 0,
    "batch_failures": 1,
}


class Google(JsonHandler):
    def fail(self, status, message):
        self.answer(status, {"error": {"code": status, "message": message}})

    def handle_call(self):
        url = urlsplit(self.path)
        path = unquote(url.path)
        query = parse_qs(url.query)
        with open(log_path, "a") as log:
            log.write(f"{self.command} {path}\n")
        if self.headers.get("Authorization") != "Bearer " + token:
            return self.fail(401, "Request had invalid authentication credentials.")
        length = int(self.headers.get("Content-Length", "0"))
        body = json.loads(self.rfile.read(length) or b"{}")
        if path == "/v4/spreadsheets/s1/values/'Orders'!A1:ZZ" and self.command == "GET":
            state["reads"] += 1
            if state["reads"] == 2:
                state["rows"].append(["Bo", "bo@example.com"])
            return self.answer(200, {"range": "Orders!A1:B10", "majorDimension": "ROWS", "values": state["rows"]})
        if path == "/v4/spreadsheets/s1/values/'Orders'!1:1" and self.command == "GET":
            return self.answer(200, {"range": "Orders!A1:B1", "majorDimension": "ROWS", "values": state["rows"][:1]})
        if path == "/v4/spreadsheets/s1/values/'Orders'!A1:append" and self.command == "POST":
            if query.get("valueInputOption") != ["RAW"]:
                return self.fail(400, "Invalid valueInputOption")
            state["rows"].extend(body["values"])
            row = len(state["rows"])
            return self.answer(200, {"updates": {"updatedRange": f"Orders!A{row}:B{row}", "updatedRows": 1}})
        if path == "/drive/v3/files/tmpl/copy" and self.command == "POST":
            state["copies"] += 1
            made = f"copy{state['copies']}"
            state["docs"][made] = {"title": body["name"], "text": state["docs"]["tmpl"]["text"]}
            return self.answer(200, {"id": made, "name": body["name"],
                                     "webViewLink": f"https://docs.google.com/document/d/{made}/edit"})
        if path.startswith("/v1/documents/"):
            name = path[len("/v1/documents/"):]
            if self.command == "POST" and name.endswith(":batchUpdate"):
                doc = state["docs"].get(name[: -len(":batchUpdate")])
                if doc is None:
                    return self.fail(404, "Requested entity was not found.")
                if state["batch_failures"] > 0:
                    state["batch_failures"] -= 1
                    return self.fail(503, "The service is currently unavailable.")
                for request in body["requests"]:
                    change = request["replaceAllText"]
                    doc["text"] = doc["text"].replace(change["containsText"]["text"], change["replaceText"])
                return self.answer(200, {"replies": [{} for _ in body["requests"]]})
            doc = state["docs"].get(name)
            if self.command == "GET" and doc is not None:
                content = [{"paragraph": {"elements": [{"textRun": {"content": doc["text"]}}]}}]
                return self.answer(200, {"documentId": name, "title": doc["title"], "body": {"content": content}})
        return self.fail(404, "Requested entity was not found.")

    def do_GET(self):
        with lock:
            self.handle_call()

    do_POST = do_GET


serve(Google, cert, key)
