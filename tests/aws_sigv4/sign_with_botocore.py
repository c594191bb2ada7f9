# Reads a JSON array of requests on standard input, signs each with botocore's
# SigV4Auth at the request's own time and prints the Authorization and
# X-Amz-Date of each as a JSON array.
import datetime
import json
import sys

from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

from signed_at import SignedAt


def sign(case):
    now = datetime.datetime.fromtimestamp(case["timeMs"] / 1000, tz=datetime.timezone.utc)
    url = f"https://{case['host']}{case['path']}" + (f"?{case['query']}" if case["query"] else "")
    request = AWSRequest(method=case["method"], url=url, headers=dict(case["headers"]),
                         data=case["body"].encode("utf-8"))
    credentials = Credentials(case["accessKeyId"], case["secretAccessKey"], case.get("sessionToken") or None)
    SignedAt(credentials, case["service"], case["region"], now.strftime("%Y%m%dT%H%M%SZ")).add_auth(request)
    return {"authorization": request.headers["Authorization"], "amzDate": request.headers["X-Amz-Date"]}


print(json.dumps([sign(case) for case in json.load(sys.stdin)]))
