# Reads a JSON array of requests on standard input, signs each with botocore's
# SigV4Auth at the request's own time and prints the Authorization and
# X-Amz-Date of each as a JSON array.
import datetime
import json
import sys
import types

import botocore.auth
from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials


def sign(case):
    now = datetime.datetime.fromtimestamp(case["timeMs"] / 1000, tz=datetime.timezone.utc).replace(tzinfo=None)

    class Clock(datetime.datetime):
        @classmethod
        def utcnow(cls):
            return now

    botocore.auth.datetime = types.SimpleNamespace(datetime=Clock)
    url = f"https://{case['host']}{case['path']}" + (f"?{case['query']}" if case["query"] else "")
    request = AWSRequest(method=case["method"], url=url, headers=dict(case["headers"]),
                         data=case["body"].encode("utf-8"))
    credentials = Credentials(case["accessKeyId"], case["secretAccessKey"], case.get("sessionToken") or None)
    SigV4Auth(credentials, case["service"], case["region"]).add_auth(request)
    return {"authorization": request.headers["Authorization"], "amzDate": request.headers["X-Amz-Date"]}


print(json.dumps([sign(case) for case in json.load(sys.stdin)]))
