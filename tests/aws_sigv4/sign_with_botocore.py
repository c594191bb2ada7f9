# Reads a JSON array of requests on standard input, signs each with botocore's
# SigV4Auth at the request's own time and prints the Authorization and
# X-Amz-Date of each as a JSON array.
import datetime
import json
import sys

from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials


class SignedAt(SigV4Auth):
    """Signs at the given time: botocore otherwise takes this computer's."""

    def __init__(self, credentials, service, region, amz_date):
        super().__init__(credentials, service, region)
        self.amz_date = amz_date

    # Called by add_auth right after it stamps the request with the clock's time.
    def _modify_request_before_signing(self, request):
        request.context["timestamp"] = self.amz_date
        super()._modify_request_before_signing(request)


def sign(case):
    now = datetime.datetime.fromtimestamp(case["timeMs"] / 1000, tz=datetime.timezone.utc)
    url = f"https://{case['host']}{case['path']}" + (f"?{case['query']}" if case["query"] else "")
    request = AWSRequest(method=case["method"], url=url, headers=dict(case["headers"]),
                         data=case["body"].encode("utf-8"))
    credentials = Credentials(case["accessKeyId"], case["secretAccessKey"], case.get("sessionToken") or None)
    SignedAt(credentials, case["service"], case["region"], now.strftime("%Y%m%dT%H%M%SZ")).add_auth(request)
    return {"authorization": request.headers["Authorization"], "amzDate": request.headers["X-Amz-Date"]}


print(json.dumps([sign(case) for case in json.load(sys.stdin)]))
