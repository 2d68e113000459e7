#!/usr/bin/python3
"""A fake release service, release file host and telemetry service for tests.

One HTTPS listener on 127.0.0.1 answers for every host name: the update check
(POST /v2/updates/check) offers a release signed with the tests' Ed25519 key
and domain prefix, GET /releases/... serves the release file, and
POST /v1/telemetry records each body. Its certificate comes from a test CA
made at start and written to <dir>/ca.pem; the program reaches it through
libcurl's connect-to mapping, so no name resolution or root is needed.

A plain HTTP control listener scripts the answers and reads the log:
  POST /check      {"status", "version", "target", "url", "body", "bad_proof",
                    "digest_upper", "size", "delay_ms"}
  POST /file       {"text" or "size" (pattern bytes), "status", "length"
                    ("exact", "none" or a number), "extra", "short",
                    "corrupt" (first byte changed), "delay_ms", "piece"
                    (bytes per write, 65536), "piece_delay_ms" (between writes)}
  POST /telemetry  {"status", "delay_ms", "body_size" (that many bytes of "x"),
                    "piece", "piece_delay_ms" (as for /file)}
  GET  /log        {"checks": [bodies], "downloads": n, "abandoned": n,
                    "telemetry": [bodies]}
"abandoned" counts the release file and telemetry answers whose client went
away before the whole body was sent.
Run it with Debian's /usr/bin/python3 (python3-cryptography); it prints
"ready <https port> <control port>" once both listen.
"""

import argparse
import datetime
import hashlib
import json
import os
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
import ipaddress

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.x509.oid import NameOID

# Shared with tests/support/release_test_keys.hpp.
SECRET = bytes.fromhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60")
PREFIX = b"torvi release artifact test prefix v1"
SERVICE_HOST = "service.torvi.app"  # the test build's release and telemetry service
DOWNLOAD_HOST = "downloads.torvi.app"  # and its release file host
FILE_NAMES = {
    "windows-x64": "Torvi.exe",
    "macos-arm64": "Torvi-macos-arm64.dmg",
    "macos-x64": "Torvi-macos-x64.dmg",
    "linux-x64": "Torvi-linux-x64",
    "linux-arm64": "Torvi-linux-arm64",
}

lock = threading.Lock()
script = {
    "check": {"status": 204},
    "file": {"text": "torvi release bytes\n"},
    "telemetry": {"status": 204},
}
log = {"checks": [], "downloads": 0, "abandoned": 0, "telemetry": []}


def make_certificates(folder):
    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Torvi test CA")])
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name)
          .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
          .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=2))
          .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
          .add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False, key_encipherment=False,
                                       data_encipherment=False, key_agreement=False, key_cert_sign=True,
                                       crl_sign=True, encipher_only=False, decipher_only=False), critical=True)
          .sign(ca_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())
    names = [x509.DNSName(SERVICE_HOST), x509.DNSName(DOWNLOAD_HOST), x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, SERVICE_HOST)]))
            .issuer_name(ca_name).public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=2))
            .add_extension(x509.SubjectAlternativeName(names), critical=False)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .sign(ca_key, hashes.SHA256()))
    pem = serialization.Encoding.PEM
    with open(os.path.join(folder, "ca.pem"), "wb") as f:
        f.write(ca.public_bytes(pem))
    with open(os.path.join(folder, "server.pem"), "wb") as f:
        f.write(cert.public_bytes(pem))
    with open(os.path.join(folder, "server.key"), "wb") as f:
        f.write(key.private_bytes(pem, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))


pattern_cache = {}


def file_bytes(plan):
    if "size" in plan:
        size = plan["size"]
        if size not in pattern_cache:
            block = bytes((i * 7 + 3) % 251 for i in range(251 * 256))
            pattern_cache[size] = (block * (size // len(block) + 1))[:size]
        return pattern_cache[size]
    return plan.get("text", "").encode()


def offer_body(check, file_plan):
    version = check.get("version", "0.1.3")
    target = check.get("target", "linux-x64")
    data = file_bytes(file_plan)
    digest = hashlib.sha256(data).hexdigest()
    if check.get("digest_upper"):
        digest = digest.upper()
    artifact = {"version": version, "target": target, "digest": digest, "size": check.get("size", len(data))}
    payload = PREFIX + json.dumps(artifact, separators=(",", ":"), ensure_ascii=False).encode()
    proof = Ed25519PrivateKey.from_private_bytes(SECRET).sign(payload).hex()
    if check.get("bad_proof"):
        proof = ("1" if proof[0] == "0" else "0") + proof[1:]
    url = check.get("url", "https://%s/releases/v%s/%s/%s" % (DOWNLOAD_HOST, version, target, FILE_NAMES[target]))
    return json.dumps({"artifact": artifact, "proof": proof, "url": url}, separators=(",", ":"))


class Service(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def read_body(self):
        return self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode("utf-8", "replace")

    def answer(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if not any(name == "Content-Length" for name, _ in headers):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def send_body(self, data, plan):
        """Sends the body in pieces, counting a client that leaves before the end."""
        piece = plan.get("piece", 65536)
        try:
            for start in range(0, len(data), piece):
                if start:
                    time.sleep(plan.get("piece_delay_ms", 0) / 1000)
                self.wfile.write(data[start:start + piece])
        except OSError:
            with lock:
                log["abandoned"] += 1
            self.close_connection = True

    def do_POST(self):
        body = self.read_body()
        if self.path == "/v2/updates/check":
            with lock:
                log["checks"].append(body)
                check = dict(script["check"])
                file_plan = dict(script["file"])
            time.sleep(check.get("delay_ms", 0) / 1000)
            status = check.get("status", 200)
            text = check.get("body") if "body" in check else offer_body(check, file_plan) if status == 200 else ""
            headers = [("Location", "https://elsewhere.example/")] if 300 <= status < 400 else []
            self.answer(status, text.encode(), headers + [("Content-Type", "application/json")])
        elif self.path == "/v1/telemetry":
            with lock:
                log["telemetry"].append(body)
                plan = dict(script["telemetry"])
            time.sleep(plan.get("delay_ms", 0) / 1000)
            body = b"x" * plan.get("body_size", 0)
            self.send_response(plan.get("status", 204))
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.send_body(body, plan)
        else:
            self.answer(404)

    def do_GET(self):
        if not self.path.startswith("/releases/"):
            self.answer(404)
            return
        with lock:
            log["downloads"] += 1
            plan = dict(script["file"])
        time.sleep(plan.get("delay_ms", 0) / 1000)
        data = file_bytes(plan)
        data = data[: len(data) - plan.get("short", 0)] + bytes(plan.get("extra", 0))
        if plan.get("corrupt") and data:
            data = bytes([data[0] ^ 1]) + data[1:]
        length = plan.get("length", "exact")
        self.send_response(plan.get("status", 200))
        self.send_header("Content-Type", "application/octet-stream")
        if length == "none":
            self.send_header("Connection", "close")  # the body ends with the connection
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(len(data) if length == "exact" else length))
        self.end_headers()
        self.send_body(data, plan)


class Control(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, value):
        body = json.dumps(value).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        plan = json.loads(self.rfile.read(int(self.headers.get("Content-Length", "0"))) or b"{}")
        name = self.path.strip("/")
        if name not in script:
            self.send_error(404)
            return
        with lock:
            script[name] = plan
        self.reply({})

    def do_GET(self):
        with lock:
            self.reply(log)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True, help="where ca.pem and the server key go")
    folder = parser.parse_args().dir
    make_certificates(folder)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(folder, "server.pem"), os.path.join(folder, "server.key"))
    service = ThreadingHTTPServer(("127.0.0.1", 0), Service)
    service.daemon_threads = True
    service.socket = context.wrap_socket(service.socket, server_side=True, do_handshake_on_connect=False)
    control = ThreadingHTTPServer(("127.0.0.1", 0), Control)
    control.daemon_threads = True
    for server in (service, control):
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print("ready %d %d" % (service.server_address[1], control.server_address[1]), flush=True)
    try:
        sys.stdin.read()  # ends when the test closes our input or goes away
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
