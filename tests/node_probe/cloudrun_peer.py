#!/usr/bin/env python3
"""A small Cloud Run on loopback for the node_probe check: TLS with the
certificate given, Bearer token checked, one service whose serving revision
moves from checkout-1 to checkout-2 after the first read, and the two
revisions at the regional address. Prints its port on the first line, then
serves until killed.
    cloudrun_peer.py CERT KEY TOKEN"""
import sys
import threading

from tls_peer import JsonHandler, serve

cert, key, token = sys.argv[1:4]
SERVICE = "/v2/projects/acme-prod/locations/europe-west1/services/checkout"
REVISIONS = "/apis/serving.knative.dev/v1/namespaces/acme-prod/revisions/"
IMAGES = {"checkout-1": ("europe-docker.pkg.dev/acme/web/checkout:v2.0.0", "2c26b46b68ffc68f" * 4),
          "checkout-2": ("europe-docker.pkg.dev/acme/web/checkout:v2.0.1", "9f86d081884c7d65" * 4)}
lock = threading.Lock()
reads = {"service": 0}


class CloudRun(JsonHandler):
    def do_GET(self):
        if self.headers.get("Authorization") != "Bearer " + token:
            self.answer(401, {"error": {"code": 401, "message": "Request had invalid authentication credentials."}})
            return
        path = self.path.split("?")[0]
        if path == SERVICE:
            with lock:
                reads["service"] += 1
                serving = "checkout-1" if reads["service"] == 1 else "checkout-2"
            name = "projects/acme-prod/locations/europe-west1/services/checkout/revisions/" + serving
            self.answer(200, {"latestReadyRevision": name, "latestCreatedRevision": name,
                              "trafficStatuses": [{"type": "TRAFFIC_TARGET_ALLOCATION_TYPE_LATEST", "percent": 100}]})
        elif path.startswith(REVISIONS) and path[len(REVISIONS):] in IMAGES:
            name = path[len(REVISIONS):]
            image, digest = IMAGES[name]
            self.answer(200, {"metadata": {"name": name, "creationTimestamp": "2026-10-27T11:30:00Z"},
                              "spec": {"containers": [{"name": "checkout", "image": image,
                                                       "ports": [{"containerPort": 8080}]}]},
                              "status": {"imageDigest": "sha256:" + digest}})
        else:
            self.answer(404, {"error": {"code": 404, "message": "Not Found"}})


serve(CloudRun, cert, key)
