#!/usr/bin/env python3
"""A small Microsoft sign-in and Azure Resource Manager on loopback for the
node_probe check: TLS with the certificate given, a token per directory
("<directory>-arm") from the token endpoint, and one container app whose
ready revision moves from web--r1 to web--r2 after the first read, each
revision readable with the directory's token only. Prints its port on the
first line, then serves until killed.
    aca_peer.py CERT KEY"""
import json
import sys
import threading
from urllib.parse import urlsplit

from tls_peer import JsonHandler, serve

cert, key = sys.argv[1:3]
APP = "/subscriptions/sub-1/resourceGroups/rg-prod/providers/Microsoft.App/containerApps/web"
lock = threading.Lock()
reads = {"app": 0}


class Azure(JsonHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        path = urlsplit(self.path).path
        if path.endswith("/oauth2/v2.0/token"):
            directory = path.split("/")[1]
            self.answer(200, {"access_token": directory + "-arm", "expires_in": 3600, "token_type": "Bearer"})
        else:
            self.answer(404, {"error": "not_found"})

    def do_GET(self):
        if self.headers.get("Authorization") != "Bearer t1-arm" or self.headers.get("x-vantrel-tenant"):
            self.answer(403, {"error": {"code": "AuthorizationFailed", "message": "wrong directory"}})
            return
        path = urlsplit(self.path).path
        if path == APP:
            with lock:
                reads["app"] += 1
                ready = "web--r1" if reads["app"] == 1 else "web--r2"
            self.answer(200, {"properties": {"provisioningState": "Succeeded", "latestReadyRevisionName": ready,
                                             "latestRevisionName": ready}})
        elif path in (APP + "/revisions/web--r1", APP + "/revisions/web--r2"):
            name = path.rsplit("/", 1)[-1]
            self.answer(200, {"properties": {"createdTime": "2026-10-27T11:30:00Z", "provisioningState": "Provisioned",
                                             "template": {"containers": [
                                                 {"name": "web", "image": "acme.azurecr.io/web:" + name[-2:]}]}}})
        else:
            self.answer(404, {"error": {"code": "ResourceNotFound", "message": "no " + path}})


serve(Azure, cert, key)
