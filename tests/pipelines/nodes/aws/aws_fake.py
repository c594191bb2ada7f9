# A loopback stand-in for AWS over TLS as the AWS nodes use it: STS, CloudWatch
# Logs, CloudWatch alarms, ECS and ECR (JSON), EC2 and RDS (query, XML) and
# Lambda (REST). Every request's SigV4 signature is worked out again with botocore
# from the keys the fake knows; a wrong one is refused as AWS refuses it.
#
# Usage: aws_fake.py CERT KEY. Prints "port N", then one JSON line per request
# it read ({"service", "action", "keyId", "token", "signature": "ok"|"bad",
# and its shape: "method", "path" without the query, "target", "version",
# "contentType").
# Reads JSON commands on standard input, one a line, each answered "ok":
#   {"keys": {"AKID": {"secret": "...", "token": "..." | null, "expired": bool,
#             "arn": "..."}}}  (the caller's ARN; an IAM user of 111122223333 unless given)
#   {"fail": [{"status": 400, "code": "ThrottlingException", "message": "..."}]}
#     answers the next requests with these errors, in turn, once each; an entry
#     {"status": 200, "deep": N} answers with XML nested N elements deep.
#   {"lists": {...}}: the drop-downs' lists (aws_fake_lists.py);
#   {"now_ms": N | null}: AWS's clock; a request signed more than five minutes
#     away from it is refused with the answer AWS gives a skewed clock.
import datetime
import http.server
import json
import os
import re
import ssl
import sys
import threading

from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "aws_sigv4"))
from signed_at import SignedAt  # noqa: E402

import aws_fake_lists

lock = threading.Lock()
keys = {}
failures = []
clock = {"now_ms": None}
QUERY_SERVICES = ("sts", "ec2", "rds")
UNKNOWN_KEY = {"sts": "InvalidClientTokenId", "ec2": "AuthFailure", "rds": "InvalidClientTokenId",
               "logs": "UnrecognizedClientException", "monitoring": "InvalidClientTokenId",
               "ecs": "UnrecognizedClientException", "lambda": "UnrecognizedClientException",
               "ecr": "UnrecognizedClientException"}
# Lambda answers every refusal with 403; the JSON services with 400.
JSON_STATUS = {"lambda": 403}
AUTH = re.compile(r"AWS4-HMAC-SHA256 Credential=([^/]+)/(\d{8})/([^/]+)/([^/]+)/aws4_request, "
                  r"SignedHeaders=([^,]+), Signature=([0-9a-f]{64})$")


def expected_authorization(handler, body, secret, token, region, service, signed):
    amz_date = handler.headers.get("x-amz-date", "")
    # A date of another form raises ValueError: the caller calls that a bad signature.
    datetime.datetime.strptime(amz_date, "%Y%m%dT%H%M%SZ")
    headers = {name: handler.headers.get(name, "") for name in signed
               if name not in ("x-amz-date", "x-amz-security-token")}
    request = AWSRequest(method=handler.command, url="https://" + handler.headers["host"] + handler.path,
                         headers=headers, data=body)
    SignedAt(Credentials(handler.key_id, secret, token), service, region, amz_date).add_auth(request)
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
        if service == "ec2":
            self.reply(status, f"<Response><Errors><Error><Code>{code}</Code><Message>{message}</Message></Error>"
                               f"</Errors><RequestID>r</RequestID></Response>", "text/xml")
        elif service in QUERY_SERVICES:
            self.reply(status, f"<ErrorResponse><Error><Type>Sender</Type><Code>{code}</Code>"
                               f"<Message>{message}</Message></Error><RequestId>r</RequestId></ErrorResponse>",
                       "text/xml")
        else:
            self.reply(status, json.dumps({"__type": code, "message": message}), "application/x-amz-json-1.1", code)

    # What AWS answers a request signed more than five minutes from its own clock.
    def skew_error(self, service, now_ms):
        try:
            signed = datetime.datetime.strptime(self.headers.get("x-amz-date", ""), "%Y%m%dT%H%M%SZ")
        except ValueError:
            return False
        now = datetime.datetime(1970, 1, 1) + datetime.timedelta(milliseconds=now_ms)
        margin = datetime.timedelta(minutes=5)
        stamp = "%Y%m%dT%H%M%SZ"
        if signed < now - margin:
            message = (f"Signature expired: {signed.strftime(stamp)} is now earlier than "
                       f"{(now - margin).strftime(stamp)} ({now.strftime(stamp)} - 5 min.)")
        elif signed > now + margin:
            message = (f"Signature not yet current: {signed.strftime(stamp)} is still later than "
                       f"{(now + margin).strftime(stamp)} ({now.strftime(stamp)} + 5 min.)")
        else:
            return False
        if service == "ec2":
            self.error(service, 400, "RequestExpired", "Request has expired.")
        elif service in QUERY_SERVICES:
            self.error(service, 403, "SignatureDoesNotMatch", message)
        else:
            self.error(service, JSON_STATUS.get(service, 400), "InvalidSignatureException", message)
        return True

    def do_GET(self):
        self.handle_call(b"")

    def do_POST(self):
        self.handle_call(self.rfile.read(int(self.headers.get("content-length", "0"))))

    def handle_call(self, body):
        host = self.headers.get("host", "")
        service = host.split(".")[0]
        # ECR's API host is api.ecr.<region>.amazonaws.com.
        if service == "api":
            service = host.split(".")[1]
        form = {}
        if self.command == "GET":
            # AWS's reference writes the list with a closing slash, its clients without.
            listing = self.path.split("?")[0].rstrip("/") == "/2015-03-31/functions"
            action = "ListFunctions" if listing else self.path
        elif service in QUERY_SERVICES:
            form = dict(p.split("=", 1) for p in body.decode().split("&") if "=" in p)
            action = form.get("Action", "")
        else:
            action = self.headers.get("x-amz-target", "").rsplit(".", 1)[-1]
        match = AUTH.match(self.headers.get("authorization", ""))
        self.key_id = match.group(1) if match else ""
        token = self.headers.get("x-amz-security-token")
        with lock:
            known = keys.get(self.key_id)
            failure = failures.pop(0) if failures and known else None
            now_ms = clock["now_ms"]
        verdict = "bad"
        if match and known and known.get("token") == token:
            signed = match.group(5).split(";")
            try:
                verdict = "ok" if expected_authorization(self, body, known["secret"], token, match.group(3),
                                                         match.group(4), signed) == match.group(0) else "bad"
            except (KeyError, ValueError):
                verdict = "bad"
        print(json.dumps({"service": service, "action": action, "keyId": self.key_id, "token": token,
                          "signature": verdict, "method": self.command, "path": self.path.split("?")[0],
                          "target": self.headers.get("x-amz-target", ""), "version": form.get("Version", ""),
                          "contentType": self.headers.get("content-type", "")}), flush=True)
        if not known:
            return self.error(service, 403, UNKNOWN_KEY.get(service, "InvalidClientTokenId"),
                              "The security token included in the request is invalid.")
        if now_ms is not None and self.skew_error(service, now_ms):
            return
        if known.get("expired"):
            code = "ExpiredToken" if service == "sts" else "ExpiredTokenException"
            return self.error(service, 400, code, "The security token included in the request is expired")
        if verdict != "ok":
            return self.error(service, 403, "SignatureDoesNotMatch",
                              "The request signature we calculated does not match the signature you provided.")
        if failure and "deep" in failure:
            depth = failure["deep"]
            return self.reply(failure["status"], "<a>" * depth + "x" + "</a>" * depth, "text/xml")
        if failure:
            return self.error(service, failure["status"], failure["code"], failure["message"])
        listed = aws_fake_lists.answer(service, action, body, form)
        if listed and listed[0] != 200:
            return self.error(service, *listed)
        if listed:
            return self.reply(200, listed[2], listed[1])
        if service == "sts" and action == "GetCallerIdentity":
            arn = known.get("arn", "arn:aws:iam::111122223333:user/vantrel")
            return self.reply(200, "<GetCallerIdentityResponse><GetCallerIdentityResult>"
                                   f"<Arn>{arn}</Arn><UserId>U</UserId>"
                                   "<Account>111122223333</Account></GetCallerIdentityResult>"
                                   "</GetCallerIdentityResponse>", "text/xml")
        if service == "logs" and action == "DescribeLogGroups":
            return self.reply(200, json.dumps({"logGroups": [{"logGroupName": "/app/web", "storedBytes": 42}]}),
                              "application/x-amz-json-1.1")
        if service == "rds" and action == "DescribeDBInstances":
            return self.reply(200, "<DescribeDBInstancesResponse><DescribeDBInstancesResult><DBInstances>"
                                   "<DBInstance><DBInstanceIdentifier>db1</DBInstanceIdentifier></DBInstance>"
                                   "</DBInstances></DescribeDBInstancesResult></DescribeDBInstancesResponse>",
                              "text/xml")
        answer = node_answer(service, action, body)
        if answer is not None:
            if service in QUERY_SERVICES:
                return self.reply(200, answer, "text/xml")
            return self.reply(200, json.dumps(answer), "application/x-amz-json-1.1")
        self.error(service, 400, "InvalidAction", f"Could not find operation {action}")


def json_body(body):
    try:
        value = json.loads(body)
    except (TypeError, ValueError):
        return {}
    return value if isinstance(value, dict) else {}


ECS_CLUSTER = "arn:aws:ecs:eu-west-1:111122223333:cluster/prod"
ECS_DEPLOYMENT = "arn:aws:ecs:eu-west-1:111122223333:service-deployment/prod/web/d2"
ECS_REVISION = "arn:aws:ecs:eu-west-1:111122223333:service-revision/prod/web/2"
ECS_TASK_DEFINITION = "arn:aws:ecs:eu-west-1:111122223333:task-definition/web:2"


def node_answer(service, action, body):
    """What the AWS nodes read, one small answer per call, in each API's own shape."""
    t = (clock["now_ms"] or 1700000000000) - 60000
    if service == "logs" and action == "FilterLogEvents":
        return {"events": [{"eventId": "e1", "timestamp": t, "message": "ERROR boom", "logStreamName": "s1"}],
                "searchedLogStreams": []}
    if service == "monitoring" and action == "DescribeAlarmHistory":
        data = json.dumps({"oldState": {"stateValue": "OK"}, "newState": {"stateValue": "ALARM",
                                                                           "stateReason": "high"}})
        return {"AlarmHistoryItems": [{"AlarmName": "cpu", "Timestamp": t / 1000, "HistoryItemType": "StateUpdate",
                                       "HistoryData": data, "HistorySummary": "Alarm updated"}]}
    if service == "monitoring" and action == "DescribeAlarms":
        return {"MetricAlarms": [{"AlarmName": "cpu", "StateValue": "ALARM", "StateReason": "high",
                                  "StateUpdatedTimestamp": t / 1000}], "CompositeAlarms": []}
    if service == "ecs" and action == "ListClusters":
        return {"clusterArns": ["arn:aws:ecs:eu-west-1:111122223333:cluster/prod"]}
    if service == "ecs" and action == "ListServices":
        return {"serviceArns": ["arn:aws:ecs:eu-west-1:111122223333:service/prod/web"]}
    if service == "ecs" and action == "ListTasks":
        return {"taskArns": ["arn:aws:ecs:eu-west-1:111122223333:task/prod/abc"]}
    if service == "ecs" and action == "DescribeTasks":
        return {"tasks": [{"taskArn": "arn:aws:ecs:eu-west-1:111122223333:task/prod/abc", "stopCode": "TaskFailedToStart",
                           "stoppedReason": "CannotPullContainerError", "stoppedAt": t / 1000,
                           "lastStatus": "STOPPED", "containers": []}], "failures": []}
    if service == "ecr" and action == "DescribeImages":
        request = json.loads(body or b"{}")
        return {"imageDetails": [{"registryId": "111122223333", "repositoryName": request.get("repositoryName", ""),
                                  "imageDigest": "sha256:" + "a" * 64, "imageTags": ["v1", "prod"],
                                  "imageSizeInBytes": 52428800, "imagePushedAt": t / 1000,
                                  "imageManifestMediaType": "application/vnd.oci.image.manifest.v1+json"}]}
    if service == "ecs" and action == "DescribeServices":
        return {"services": [{"serviceName": "web", "clusterArn": ECS_CLUSTER, "currentServiceDeployment": ECS_DEPLOYMENT}],
                "failures": []}
    if service == "ecs" and action == "DescribeServiceDeployments":
        return {"serviceDeployments": [{"serviceDeploymentArn": ECS_DEPLOYMENT, "status": "SUCCESSFUL",
                                        "createdAt": t / 1000, "finishedAt": t / 1000,
                                        "targetServiceRevision": {"arn": ECS_REVISION},
                                        "sourceServiceRevisions": [{"arn": ECS_REVISION[:-1] + "1"}]}],
                "failures": []}
    if service == "ecs" and action == "ListServiceDeployments":
        return {"serviceDeployments": [{"serviceDeploymentArn": ECS_DEPLOYMENT, "status": "SUCCESSFUL",
                                        "targetServiceRevisionArn": ECS_REVISION, "createdAt": t / 1000,
                                        "finishedAt": t / 1000}]}
    if service == "ecs" and action == "DescribeServiceRevisions":
        return {"serviceRevisions": [{"serviceRevisionArn": arn, "taskDefinition": ECS_TASK_DEFINITION,
                                      "createdAt": t / 1000,
                                      "containerImages": [{"containerName": "web", "image": "web:v2",
                                                           "imageDigest": "sha256:" + "a" * 64}]}
                                     for arn in json_body(body).get("serviceRevisionArns", [])], "failures": []}
    if service == "lambda" and action == "ListFunctions":
        return {"Functions": [{"FunctionName": "api", "Runtime": "nodejs20.x"}]}
    if service == "ec2" and action == "DescribeInstances":
        return ('<DescribeInstancesResponse xmlns="http://ec2.amazonaws.com/doc/2016-11-15/"><requestId>r</requestId>'
                "<reservationSet><item><reservationId>r-1</reservationId><instancesSet><item>"
                "<instanceId>i-0abc</instanceId><instanceState><code>80</code><name>stopped</name></instanceState>"
                "<stateReason><code>Server.InternalError</code><message>Server.InternalError: failed</message>"
                "</stateReason><tagSet><item><key>Name</key><value>web</value></item></tagSet>"
                "</item></instancesSet></item></reservationSet></DescribeInstancesResponse>")
    if service == "ec2" and action == "DescribeInstanceStatus":
        return ('<DescribeInstanceStatusResponse xmlns="http://ec2.amazonaws.com/doc/2016-11-15/">'
                "<requestId>r</requestId><instanceStatusSet/></DescribeInstanceStatusResponse>")
    return None


def commands():
    for line in sys.stdin:
        command = json.loads(line)
        with lock:
            keys.update(command.get("keys", {}))
            failures.extend(command.get("fail", []))
            if "lists" in command:
                aws_fake_lists.lists = command["lists"]
            if "now_ms" in command:
                clock["now_ms"] = command["now_ms"]
        print("ok", flush=True)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
server.socket = context.wrap_socket(server.socket, server_side=True)
print(f"port {server.server_address[1]}", flush=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
commands()
