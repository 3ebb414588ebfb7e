"""Loopback HTTPS server for the driver installer tests.

Arguments: the folder of files to serve, the certificate chain and its key. Prints
its port, then "GET <path>" for each request as it begins. Paths:
  /file/<name>                 the file, with its length
  /status/<code>               that status, with a short body starting "MZ"
  /redirect/<n>/<name>         n redirects (302), then the file
  /announced/<length>          200 announcing that length, then zeros until cut off
  /unannounced/<length>        200 without a length: "MZ" and zeros, closed after it
  /hold/<name>                 the file, once a line arrives on standard input
"""
import http.server
import os
import ssl
import sys
import threading

root, cert, key = sys.argv[1:4]
released = threading.Event()


def wait_for_release():
    for _ in sys.stdin:
        released.set()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_body(self, code, body):
        self.send_response(code)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def send_file(self, name):
        with open(os.path.join(root, name), "rb") as f:
            self.send_body(200, f.read())

    def stream(self, first, length):
        sent = 0
        chunk = bytes(65536)
        try:
            if first:
                self.wfile.write(first)
                sent = len(first)
            while sent < length:
                part = chunk[: min(len(chunk), length - sent)]
                self.wfile.write(part)
                sent += len(part)
        except OSError:
            pass
        self.close_connection = True

    def do_GET(self):
        print("GET " + self.path, flush=True)
        parts = self.path.strip("/").split("/")
        kind = parts[0]
        if kind == "file":
            self.send_file(parts[1])
        elif kind == "status":
            self.send_body(int(parts[1]), b"MZ status body")
        elif kind == "redirect":
            left = int(parts[1])
            if left == 0:
                self.send_file(parts[2])
            else:
                self.send_response(302)
                self.send_header("Location", "/redirect/%d/%s" % (left - 1, parts[2]))
                self.send_header("Content-Length", "0")
                self.end_headers()
        elif kind == "announced":
            length = int(parts[1])
            self.send_response(200)
            self.send_header("Content-Length", str(length))
            self.end_headers()
            self.stream(b"MZ", length)
        elif kind == "unannounced":
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.stream(b"MZ", int(parts[1]))
        elif kind == "hold":
            released.wait()
            self.send_file(parts[1])
        else:
            self.send_body(404, b"")


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass


server = Server(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
threading.Thread(target=wait_for_release, daemon=True).start()
print(server.server_address[1], flush=True)
server.serve_forever()
