#!/usr/bin/env python3
"""A loopback HTTP(S) server for the HTTP client's and the updater's tests.

Usage: http_fixture_server.py ADDRESS [--root DIR] [--cert PEM --key PEM]

Binds ADDRESS on a free port, prints the port on its first line, then one line per
request ("GET <path>") with the request's headers as "H <name>: <value>" lines before
it. Files under --root are served as Python's http.server serves them; the paths
below are answered by rule instead:

  /status/<code>                 that status, body "status <code>"
  /redirect/<n>?to=<url>         302 to /redirect/<n-1> (to=<url> once n is 0; else /body)
  /absolute?to=<url>             302 to <url>
  /body?size=<n>[&chunked=1][&nolength=1]
                                 n bytes of "x"; chunked; or without a length, the
                                 end of the body being the connection's close
  /silent?seconds=<s>            sends nothing for s seconds, then closes
  /headers                       200 with the request's headers as the body
"""
import argparse
import http.server
import socketserver
import ssl
import sys
import time
import urllib.parse


class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def report(self):
        lines = [f"H {name}: {value}" for name, value in self.headers.items()]
        lines.append(f"{self.command} {self.path}")
        sys.stdout.write("\n".join(lines) + "\n")
        sys.stdout.flush()

    def send_plain(self, status, body=b"", extra=()):
        self.send_response(status)
        for name, value in extra:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        self.report()
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query))
        parts = url.path.strip("/").split("/")
        if parts[0] == "status" and len(parts) == 2:
            code = int(parts[1])
            if code == 304:
                self.send_response(304)
                self.end_headers()
            else:
                self.send_plain(code, f"status {code}".encode())
        elif parts[0] == "redirect" and len(parts) == 2:
            left = int(parts[1])
            if left > 0:
                target = f"/redirect/{left - 1}" + (f"?{url.query}" if url.query else "")
            else:
                target = query.get("to", "/body?size=4")
            self.send_plain(302, b"moved", [("Location", target)])
        elif parts[0] == "absolute":
            self.send_plain(302, b"moved", [("Location", query["to"])])
        elif parts[0] == "body":
            size = int(query.get("size", "0"))
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            if query.get("chunked") == "1":
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                sent = 0
                while sent < size:
                    piece = min(65536, size - sent)
                    self.wfile.write(f"{piece:x}\r\n".encode() + b"x" * piece + b"\r\n")
                    sent += piece
                self.wfile.write(b"0\r\n\r\n")
            else:
                if query.get("nolength") != "1":
                    self.send_header("Content-Length", str(size))
                self.end_headers()
                sent = 0
                while sent < size:
                    piece = min(65536, size - sent)
                    self.wfile.write(b"x" * piece)
                    sent += piece
            self.close_connection = True
        elif parts[0] == "silent":
            time.sleep(float(query.get("seconds", "6")))
            self.close_connection = True
        elif parts[0] == "headers":
            body = "".join(f"{name}: {value}\n" for name, value in self.headers.items()).encode()
            self.send_plain(200, body)
        else:
            super().do_GET()


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("address")
    parser.add_argument("--root", default=".")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    options = parser.parse_args()

    def handler(*args, **kwargs):
        return Handler(*args, directory=options.root, **kwargs)

    server = Server((options.address, 0), handler)
    if options.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(options.cert, options.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    sys.stdout.write(f"{server.server_address[1]}\n")
    sys.stdout.flush()
    server.serve_forever()


if __name__ == "__main__":
    main()
