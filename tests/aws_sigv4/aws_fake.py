# A loopback stand-in for AWS STS and CloudWatch Logs over TLS. Every request's
# SigV4 signature is worked out again with botocore from the keys the fake
# knows; a wrong one is refused as AWS refuses it.
#
# Usage: aws_fake.py CERT KEY. Prints "port N", then one JSON line per request
# it read ({"service", "action", "keyId", "token", "signature": "ok"|"bad"}).
# Reads JSON commands on standard input, one a line, each answered "ok":
#   {"keys": {"AKID": {"secret": "...", "token": "..." | null, "expired": bool}}}
#   {"fail": [{"status": 400, "code": "ThrottlingException", "message": "..."}]}
#     answers the next requests with these errors, in turn, once each.
import datetime
import http.server
import json
import re
import ssl
import sys
import threading
import types

import botocore.auth
from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

lock = threading.Lock()
keys = {}
failures = []
AUTH = re.compile(r"AWS4-HMAC-SHA256 Credential=([^/]+)/(\d{8})/([^/]+)/([^/]+)/aws4_request, "
                  r"SignedHeaders=([^,]+), Signature=([0-9a-f]{64})$")


def expected_authorization(handler, body, secret, token, region, service, signed):
    amz_date = handler.headers.get("x-amz-date", "")
    now = datetime.datetime.strptime(amz_date, "%Y%m%dT%H%M%SZ")

    class Clock(datetime.datetime):
        @classmethod
        def utcnow(cls):
            return now

    botocore.auth.datetime = types.SimpleNamespace(datetime=Clock)
    headers = {name: handler.headers.get(name, "") for name in signed
               if name not in ("x-amz-date", "x-amz-security-token")}
    request = AWSRequest(method=handler.command, url="https://" + handler.headers["host"] + handler.path,
                         headers=headers, data=body)
    SigV4Auth(Credentials(handler.key_id, secret, token), service, region).add_auth(request)
    return request.headers["Authorization"]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, content_type, error_type=None):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        if error_type:
            self.send_header("x-amzn-ErrorType", error_type)
        self.end_headers()
        self.wfile.write(data)

    def error(self, service, status, code, message):
        if service == "sts":
            self.reply(status, f"<ErrorResponse><Error><Type>Sender</Type><Code>{code}</Code>"
                               f"<Message>{message}</Message></Error><RequestId>r</RequestId></ErrorResponse>",
                       "text/xml")
        else:
            self.reply(status, json.dumps({"__type": code, "message": message}), "application/x-amz-json-1.1", code)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("content-length", "0")))
        host = self.headers.get("host", "")
        service = host.split(".")[0]
        if service == "sts":
            action = dict(p.split("=", 1) for p in body.decode().split("&") if "=" in p).get("Action", "")
        else:
            action = self.headers.get("x-amz-target", "").rsplit(".", 1)[-1]
        match = AUTH.match(self.headers.get("authorization", ""))
        self.key_id = match.group(1) if match else ""
        token = self.headers.get("x-amz-security-token")
        with lock:
            known = keys.get(self.key_id)
            failure = failures.pop(0) if failures and known else None
        verdict = "bad"
        if match and known and known.get("token") == token:
            signed = match.group(5).split(";")
            try:
                verdict = "ok" if expected_authorization(self, body, known["secret"], token, match.group(3),
                                                         match.group(4), signed) == match.group(0) else "bad"
            except (KeyError, ValueError):
                verdict = "bad"
        print(json.dumps({"service": service, "action": action, "keyId": self.key_id, "token": token,
                          "signature": verdict}), flush=True)
        if not known:
            code = "InvalidClientTokenId" if service == "sts" else "UnrecognizedClientException"
            return self.error(service, 403, code, "The security token included in the request is invalid.")
        if known.get("expired"):
            code = "ExpiredToken" if service == "sts" else "ExpiredTokenException"
            return self.error(service, 400, code, "The security token included in the request is expired")
        if verdict != "ok":
            return self.error(service, 403, "SignatureDoesNotMatch",
                              "The request signature we calculated does not match the signature you provided.")
        if failure:
            return self.error(service, failure["status"], failure["code"], failure["message"])
        if service == "sts" and action == "GetCallerIdentity":
            return self.reply(200, "<GetCallerIdentityResponse><GetCallerIdentityResult>"
                                   "<Arn>arn:aws:iam::111122223333:user/vantrel</Arn><UserId>U</UserId>"
                                   "<Account>111122223333</Account></GetCallerIdentityResult>"
                                   "</GetCallerIdentityResponse>", "text/xml")
        if service == "logs" and action == "DescribeLogGroups":
            return self.reply(200, json.dumps({"logGroups": [{"logGroupName": "/app/web", "storedBytes": 42}]}),
                              "application/x-amz-json-1.1")
        self.error(service, 400, "InvalidAction", f"Could not find operation {action}")


def commands():
    for line in sys.stdin:
        command = json.loads(line)
        with lock:
            keys.update(command.get("keys", {}))
            failures.extend(command.get("fail", []))
        print("ok", flush=True)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
server.socket = context.wrap_socket(server.socket, server_side=True)
print(f"port {server.server_address[1]}", flush=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
commands()
