# botocore's SigV4 signer at a time of the caller's choosing: botocore
# otherwise signs at this computer's clock, and newer ones read that clock
# where no patch of the datetime module reaches.
from botocore.auth import SigV4Auth


class SignedAt(SigV4Auth):
    """Signs at amz_date (YYYYMMDDTHHMMSSZ)."""

    def __init__(self, credentials, service, region, amz_date):
        super().__init__(credentials, service, region)
        self.amz_date = amz_date

    # Called by add_auth right after it stamps the request with the clock's time.
    def _modify_request_before_signing(self, request):
        request.context["timestamp"] = self.amz_date
        super()._modify_request_before_signing(request)
