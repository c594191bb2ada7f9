"""What the loopback peers of the node_probe check share: JSON answers, and a
TLS server on 127.0.0.1 that prints its port on the first line and then
serves until killed."""
import json
import ssl
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def answer_json(handler, status, body):
    data = json.dumps(body).encode()
    handler.send_response(status)
    handler.send_header("Content-Type", "application/json")
    handler.send_header("Content-Length", str(len(data)))
    handler.end_headers()
    handler.wfile.write(data)


class JsonHandler(BaseHTTPRequestHandler):
    def answer(self, status, body):
        answer_json(self, status, body)

    def log_message(self, *args):
        pass


def serve(handler_class, cert, key):
    server = ThreadingHTTPServer(("127.0.0.1", 0), handler_class)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()
