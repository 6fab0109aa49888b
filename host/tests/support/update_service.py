"""The local update service of the updater's tests: HTTPS on 127.0.0.1 with a certificate
authority made at test time, scripted answers per path, and a record of every request as it
arrived (method, path, HTTP version, header lines with their names as sent).

Used in two ways:
  - imported (the end-to-end tests): Authority, UpdateService, ConnectProxy;
  - as a program (the integration tests, the benchmark):

        update_service.py serve --folder DIR --routes ROUTES.json [--port N]
                                [--certificate good|expired|other-host] [--proxy]

    makes the authority in DIR (DIR/ca.pem) unless it is there, prints "port <n>" (and
    "proxy <n>" with --proxy) on standard output once it listens, appends every request as one
    JSON line to DIR/requests.jsonl (and every CONNECT of the proxy to DIR/proxy.jsonl) and runs
    until it is killed or its standard input closes.

Routes map a path to a list of answers, given in turn; the last one repeats. An answer is a JSON
object, one of:
    {"status": 200, "body": "text", "headers": [["Name", "value"], ...]}
    {"status": 200, "json": <value>}                  the value written as the body
    {"redirect": "/other", "status": 302}             Location: /other
    {"cut": "text", "length": 100}                    announces 100 bytes, sends the text, closes
    {"stall": "text", "length": 100}                  announces 100 bytes, sends the text, then
                                                      nothing more while the connection stays open
    {"drip": "text", "count": 100, "every_ms": 50}    announces count times the text's length, then
                                                      sends the text once every every_ms
                                                      milliseconds, until all is sent or the
                                                      service stops
    {"hang": true}                                    reads the request and never answers
    {"close": true}                                   reads the request and closes without a word
    {"chunked": ["part", ...]}                        the body in chunks
    {"file": "/path/to/package"}                      the file's bytes, with their Content-Length
Answers with a body ("body", "json", "file") may also carry:
    "length": "12a"        sent as the Content-Length header in place of the true one; the
                           connection closes after the body
    "length": null         no Content-Length at all; the connection closes after the body
    "chunk_size": 16384    the body in chunks of that size (Transfer-Encoding: chunked)
Any answer may also carry "delay_ms": 3000, a wait before it starts.
A path without a route answers 404.
"""

import argparse
import datetime
import ipaddress
import json
import os
import select
import socket
import ssl
import sys
import threading
import http.server

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

CERTIFICATE_KINDS = ("good", "expired", "other-host")


def _name(common_name):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])


def _write_key(path, key):
    with open(path, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM,
                                  serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))


def _write_certificate(path, certificate):
    with open(path, "wb") as f:
        f.write(certificate.public_bytes(serialization.Encoding.PEM))


class Authority:
    """A certificate authority of the tests and the server certificates it signs, in a folder:
    ca.pem (the root the tests trust) and, per kind, <kind>.pem with <kind>.key."""

    def __init__(self, folder):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        self.ca_path = os.path.join(folder, "ca.pem")
        key_path = os.path.join(folder, "ca.key")
        if os.path.exists(self.ca_path) and os.path.exists(key_path):
            with open(key_path, "rb") as f:
                self._key = serialization.load_pem_private_key(f.read(), None)
            with open(self.ca_path, "rb") as f:
                self._certificate = x509.load_pem_x509_certificate(f.read())
            return
        now = datetime.datetime.now(datetime.timezone.utc)
        self._key = ec.generate_private_key(ec.SECP256R1())
        self._certificate = (
            x509.CertificateBuilder()
            .subject_name(_name("Orlavie test root"))
            .issuer_name(_name("Orlavie test root"))
            .public_key(self._key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                         content_commitment=False, key_encipherment=False,
                                         data_encipherment=False, key_agreement=False,
                                         encipher_only=False, decipher_only=False), critical=True)
            .sign(self._key, hashes.SHA256()))
        _write_key(key_path, self._key)
        _write_certificate(self.ca_path, self._certificate)

    def write_root(self, path):
        """Copies the root certificate to path (a test build's fixed place for its roots)."""
        os.makedirs(os.path.dirname(path), exist_ok=True)
        _write_certificate(path, self._certificate)

    def server_certificate(self, kind="good"):
        """(certificate path, key path) for 127.0.0.1: "good"; "expired" (ended yesterday);
        "other-host" (valid, for another host name only)."""
        if kind not in CERTIFICATE_KINDS:
            raise ValueError("unknown certificate kind %r" % kind)
        cert_path = os.path.join(self.folder, kind + ".pem")
        key_path = os.path.join(self.folder, kind + ".key")
        if os.path.exists(cert_path) and os.path.exists(key_path):
            return cert_path, key_path
        now = datetime.datetime.now(datetime.timezone.utc)
        if kind == "expired":
            begins, ends = now - datetime.timedelta(days=10), now - datetime.timedelta(days=1)
        else:
            begins, ends = now - datetime.timedelta(days=1), now + datetime.timedelta(days=30)
        if kind == "other-host":
            names = [x509.DNSName("updates.example.invalid")]
        else:
            names = [x509.IPAddress(ipaddress.ip_address("127.0.0.1")), x509.DNSName("localhost")]
        key = ec.generate_private_key(ec.SECP256R1())
        certificate = (
            x509.CertificateBuilder()
            .subject_name(_name("Orlavie test update service"))
            .issuer_name(self._certificate.subject)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(begins)
            .not_valid_after(ends)
            .add_extension(x509.SubjectAlternativeName(names), critical=False)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]),
                           critical=False)
            .sign(self._key, hashes.SHA256()))
        _write_key(key_path, key)
        _write_certificate(cert_path, certificate)
        return cert_path, key_path


class _Server(http.server.ThreadingHTTPServer):
    # Many clients may connect at once (checks that wait on a silent answer); the default queue
    # of 5 pending connections would reset the rest.
    request_queue_size = 1024
    daemon_threads = True


class UpdateService:
    """The HTTPS server. Requests are recorded before they are answered."""

    def __init__(self, authority, port=0, certificate="good", routes=None, log_path=None):
        self._routes = {}
        self._served = {}
        self._requests = []
        self._lock = threading.Lock()
        self._stopping = threading.Event()
        self._log_path = log_path
        self.set_routes(routes or {})
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def setup(self):
                # The handshake runs here, on the connection's own thread, so a client that
                # refuses the certificate fails only its own connection.
                try:
                    self.request.do_handshake()
                except (ssl.SSLError, OSError):
                    self.handshake_failed = True
                else:
                    self.handshake_failed = False
                super().setup()

            def handle(self):
                if not self.handshake_failed:
                    try:
                        super().handle()
                    except (ssl.SSLError, ConnectionError, BrokenPipeError):
                        pass

            def do_GET(self):  # noqa: N802 (the handler's naming)
                service._record(self)
                service._answer(self)

            def log_message(self, *args):
                pass

        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(*authority.server_certificate(certificate))
        self._server = _Server(("127.0.0.1", port), Handler)
        self._server.socket = context.wrap_socket(self._server.socket, server_side=True,
                                                  do_handshake_on_connect=False)
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    def url(self, path="/"):
        return "https://127.0.0.1:%d%s" % (self.port, path)

    def set_routes(self, routes):
        with self._lock:
            self._routes = {path: list(answers) for path, answers in routes.items()}
            self._served = {}

    def requests(self):
        with self._lock:
            return list(self._requests)

    def clear(self):
        with self._lock:
            self._requests.clear()

    def stop(self):
        self._stopping.set()
        self._server.shutdown()
        self._server.server_close()

    def _record(self, handler):
        request = {
            "method": handler.command,
            "path": handler.path,
            "version": handler.request_version,
            "headers": [[name, value] for name, value in handler.headers.items()],
        }
        with self._lock:
            self._requests.append(request)
            if self._log_path:
                with open(self._log_path, "a") as log:
                    log.write(json.dumps(request) + "\n")

    def _next_answer(self, path):
        with self._lock:
            answers = self._routes.get(path)
            if not answers:
                return {"status": 404, "body": ""}
            index = self._served.get(path, 0)
            self._served[path] = index + 1
            return answers[min(index, len(answers) - 1)]

    def _answer(self, handler):
        answer = self._next_answer(handler.path.split("?", 1)[0])
        if "delay_ms" in answer and self._stopping.wait(answer["delay_ms"] / 1000.0):
            handler.close_connection = True
            return
        if answer.get("hang"):
            self._stopping.wait()
            handler.close_connection = True
            return
        if answer.get("close"):
            handler.close_connection = True
            return
        status = answer.get("status", 200)
        headers = [tuple(h) for h in answer.get("headers", [])]
        if "redirect" in answer:
            status = answer.get("status", 302)
            headers.append(("Location", answer["redirect"]))
        if "chunked" in answer:
            handler.send_response(status)
            for name, value in headers + [("Transfer-Encoding", "chunked")]:
                handler.send_header(name, value)
            handler.end_headers()
            for part in answer["chunked"]:
                data = part.encode("utf-8")
                handler.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
            handler.wfile.write(b"0\r\n\r\n")
            return
        if "cut" in answer or "stall" in answer:
            body = answer.get("cut", answer.get("stall", "")).encode("utf-8")
            handler.send_response(status)
            for name, value in headers:
                handler.send_header(name, value)
            handler.send_header("Content-Length", str(answer["length"]))
            handler.end_headers()
            handler.wfile.write(body)
            handler.wfile.flush()
            if "stall" in answer:
                self._stopping.wait()
            handler.close_connection = True
            return
        if "drip" in answer:
            piece = answer["drip"].encode("utf-8")
            handler.send_response(status)
            for name, value in headers:
                handler.send_header(name, value)
            handler.send_header("Content-Length", str(len(piece) * answer["count"]))
            handler.end_headers()
            for _ in range(answer["count"]):
                handler.wfile.write(piece)
                handler.wfile.flush()
                if self._stopping.wait(answer["every_ms"] / 1000.0):
                    break
            handler.close_connection = True
            return
        if "json" in answer:
            body = json.dumps(answer["json"]).encode("utf-8")
        elif "file" in answer:
            with open(answer["file"], "rb") as f:
                body = f.read()
        else:
            body = answer.get("body", "").encode("utf-8")
        handler.send_response(status)
        for name, value in headers:
            handler.send_header(name, value)
        chunk_size = answer.get("chunk_size")
        if chunk_size:
            handler.send_header("Transfer-Encoding", "chunked")
            handler.end_headers()
            view = memoryview(body)
            for start in range(0, len(body), chunk_size):
                part = view[start:start + chunk_size]
                handler.wfile.write(b"%x\r\n" % len(part))
                handler.wfile.write(part)
                handler.wfile.write(b"\r\n")
            handler.wfile.write(b"0\r\n\r\n")
            return
        if "length" in answer:
            if answer["length"] is not None:
                handler.send_header("Content-Length", str(answer["length"]))
            handler.send_header("Connection", "close")
            handler.end_headers()
            handler.wfile.write(body)
            handler.wfile.flush()
            handler.close_connection = True
            return
        if status != 204 and not (100 <= status < 200) and status != 304:
            handler.send_header("Content-Length", str(len(body)))
        handler.end_headers()
        if status != 204:
            handler.wfile.write(body)


class ConnectProxy:
    """A plain HTTP proxy that tunnels CONNECT requests, recording each target."""

    def __init__(self, port=0, log_path=None):
        self.targets = []
        self._log_path = log_path
        proxy = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_CONNECT(self):  # noqa: N802
                proxy.targets.append(self.path)
                if proxy._log_path:
                    with open(proxy._log_path, "a") as log:
                        log.write(json.dumps({"connect": self.path}) + "\n")
                host, _, port = self.path.rpartition(":")
                try:
                    upstream = socket.create_connection((host, int(port)), timeout=10)
                except OSError:
                    self.send_error(502)
                    return
                self.send_response(200, "Connection established")
                self.end_headers()
                self.close_connection = True
                sockets = [self.connection, upstream]
                try:
                    while True:
                        readable, _, _ = select.select(sockets, [], [], 30)
                        if not readable:
                            break
                        for s in readable:
                            data = s.recv(65536)
                            if not data:
                                return
                            (upstream if s is self.connection else self.connection).sendall(data)
                except OSError:
                    pass
                finally:
                    upstream.close()

            def log_message(self, *args):
                pass

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self._server.daemon_threads = True
        self.port = self._server.server_address[1]
        threading.Thread(target=self._server.serve_forever, daemon=True).start()

    def stop(self):
        self._server.shutdown()
        self._server.server_close()


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    serve = sub.add_parser("serve")
    serve.add_argument("--folder", required=True)
    serve.add_argument("--routes", required=True)
    serve.add_argument("--port", type=int, default=0)
    serve.add_argument("--certificate", choices=CERTIFICATE_KINDS, default="good")
    serve.add_argument("--proxy", action="store_true")
    args = parser.parse_args()

    authority = Authority(args.folder)
    with open(args.routes) as f:
        routes = json.load(f)
    service = UpdateService(authority, args.port, args.certificate, routes,
                            os.path.join(args.folder, "requests.jsonl"))
    print("port %d" % service.port, flush=True)
    if args.proxy:
        proxy = ConnectProxy(log_path=os.path.join(args.folder, "proxy.jsonl"))
        print("proxy %d" % proxy.port, flush=True)
    # Runs until killed, or until whoever started it goes away.
    sys.stdin.read()
    service.stop()


if __name__ == "__main__":
    main()
