#!/usr/bin/env python3
"""A small Amazon ECS on loopback for the node_probe check: TLS with the
certificate given, a SigV4 authorization for the key id given, and one
service whose first answers say revision 1 runs and whose deployment list
then holds a finished deployment of revision 2. Prints its port on the first
line, then serves until killed.
    ecs_peer.py CERT KEY KEY_ID"""
import json
import sys

from tls_peer import JsonHandler, serve

cert, key, key_id = sys.argv[1:4]
PREFIX = "arn:aws:ecs:eu-west-1:111122223333:"
REVISION = PREFIX + "service-revision/prod/web/"
NOW = 1792483200


def revision(arn):
    number = arn.rsplit("/", 1)[-1]
    return {"serviceRevisionArn": arn, "taskDefinition": PREFIX + "task-definition/web:" + number,
            "createdAt": NOW - 3600, "containerImages": [
                {"containerName": "web", "image": "111122223333.dkr.ecr.eu-west-1.amazonaws.com/web:v" + number,
                 "imageDigest": "sha256:" + ("2c26b46b68ffc68f" if number == "1" else "9f86d081884c7d65") * 4}]}


ANSWERS = {
    "DescribeServices": lambda body: {"services": [{"serviceName": "web",
                                                    "currentServiceDeployment": PREFIX + "service-deployment/prod/web/d1"}],
                                      "failures": []},
    "DescribeServiceDeployments": lambda body: {"serviceDeployments": [{
        "serviceDeploymentArn": PREFIX + "service-deployment/prod/web/d1", "status": "SUCCESSFUL",
        "createdAt": NOW - 3600, "targetServiceRevision": {"arn": REVISION + "1"}}], "failures": []},
    "ListServiceDeployments": lambda body: {"serviceDeployments": [{
        "serviceDeploymentArn": PREFIX + "service-deployment/prod/web/d2", "status": "SUCCESSFUL",
        "targetServiceRevisionArn": REVISION + "2", "createdAt": NOW, "finishedAt": NOW + 60}]},
    "DescribeServiceRevisions": lambda body: {"serviceRevisions": [revision(a) for a in body["serviceRevisionArns"]],
                                              "failures": []},
}


class Ecs(JsonHandler):
    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", "0"))) or b"{}")
        signed = self.headers.get("Authorization", "").startswith("AWS4-HMAC-SHA256 Credential=" + key_id + "/")
        if not signed:
            self.answer(400, {"__type": "UnrecognizedClientException", "message": "The security token is invalid."})
            return
        action = self.headers.get("X-Amz-Target", "").rsplit(".", 1)[-1]
        if action not in ANSWERS:
            self.answer(400, {"__type": "UnknownOperationException", "message": action})
            return
        self.answer(200, ANSWERS[action](body))


serve(Ecs, cert, key)
