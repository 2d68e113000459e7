#!/usr/bin/python3
"""A fake Strava for the tests: OAuth pages, token endpoint, REST API, upload
endpoint, the authorization broker and the avatar host, all on one TLS port
on loopback.

At start it makes a test CA and a server certificate for the host names given
with --hosts (python3-cryptography) and writes the CA to DIR/ca.pem. The
program under test reaches it through libcurl's connect-to mapping of each
host's port 443, so URLs keep their real form. A plain-HTTP port records
anything sent in clear (map port 80 to it to catch such leaks).

Control port (plain HTTP on loopback):
  POST /script    one answer or a list of them, queued per method and path;
                  each is used once, in order. Members: method, path (without
                  query), status, headers {name: value}, json (any value) or
                  body (text) or body_size (that many bytes of "x"), chunked
                  (no length announced), stall_s (send half the body, wait,
                  then the rest), redirects (answer 302 to the same path that
                  many times first), delay_s (wait before answering),
                  hold (answer nothing: the request is logged and its
                  connection kept until the client closes it, as a program
                  killed while it waits for the answer does).
  GET  /requests  the request log: [{scheme, method, host, path, query,
                  headers, body}], oldest first; a multipart/form-data
                  request also has "parts": [{name, filename, content_type,
                  data}] as a standard parser reads them.
  POST /reset     forget the scripts and the log.
  POST /activities {"count": N}: the athlete has N rides, one every 6 hours
                  back from now, ids 1 (the oldest) to N.

Without a script: POST /oauth/token and POST /strava/refresh answer a fresh
token, POST /strava/session an authorization address, POST /strava/complete a
finished broker authorization, GET /api/v3/athlete the athlete, GET
/api/v3/athlete/activities those rides as Strava lists them with "after":
oldest first, "per_page" (30 unless given) a page, "page" counting from 1;
anything else is 404. It prints "ready TLS_PORT PLAIN_PORT CONTROL_PORT" once it listens.
"""

import argparse
import datetime
import email.parser
import email.policy
import json
import os
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

ATHLETE_ID = 12345
AVATAR_URL = "https://dgalywyr863hv.cloudfront.net/pictures/athletes/12345/medium.jpg"


def make_certificates(hosts, folder):
    """Writes ca.pem, server.pem and server.key into folder; returns their paths."""
    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Fake Strava test CA")])
    ca_cert = (
        x509.CertificateBuilder()
        .subject_name(ca_name)
        .issuer_name(ca_name)
        .public_key(ca_key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(hours=1))
        .not_valid_after(now + datetime.timedelta(days=2))
        .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
        .add_extension(
            x509.KeyUsage(False, False, False, False, False, True, True, False, False), critical=True
        )
        .sign(ca_key, hashes.SHA256())
    )
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (
        x509.CertificateBuilder()
        .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, hosts[0])]))
        .issuer_name(ca_name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(hours=1))
        .not_valid_after(now + datetime.timedelta(days=2))
        .add_extension(x509.SubjectAlternativeName([x509.DNSName(h) for h in hosts]), critical=False)
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .sign(ca_key, hashes.SHA256())
    )
    paths = {name: os.path.join(folder, name) for name in ("ca.pem", "server.pem", "server.key")}
    with open(paths["ca.pem"], "wb") as f:
        f.write(ca_cert.public_bytes(serialization.Encoding.PEM))
    with open(paths["server.pem"], "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(paths["server.key"], "wb") as f:
        f.write(
            key.private_bytes(
                serialization.Encoding.PEM,
                serialization.PrivateFormat.PKCS8,
                serialization.NoEncryption(),
            )
        )
    return paths


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.scripts = {}  # (method, path) -> [answer, ...]
        self.log = []
        self.tokens = 0
        self.activities = 0

    def reset(self):
        with self.lock:
            self.scripts.clear()
            self.log.clear()

    def add_script(self, answer):
        key = (answer.get("method", "GET"), answer["path"])
        with self.lock:
            self.scripts.setdefault(key, []).append(answer)

    def take_script(self, method, path):
        with self.lock:
            queue = self.scripts.get((method, path))
            return queue.pop(0) if queue else None

    def put_back(self, method, path, answer):
        with self.lock:
            self.scripts.setdefault((method, path), []).insert(0, answer)

    def next_token(self):
        with self.lock:
            self.tokens += 1
            return self.tokens


STATE = State()


def token_answer():
    n = STATE.next_token()
    return {
        "token_type": "Bearer",
        "access_token": "access-%d" % n,
        "refresh_token": "refresh-%d" % n,
        "expires_at": int(time.time()) + 6 * 3600,
        "expires_in": 6 * 3600,
        "athlete": {"id": ATHLETE_ID, "profile_medium": AVATAR_URL},
    }


def activity_page(query):
    """The athlete's rides after query's "after", oldest first, one page of them."""
    def number(name, default):
        return int(query.get(name, [str(default)])[0])

    now = int(time.time())
    with STATE.lock:
        count = STATE.activities
    rides = []
    for ride_id in range(1, count + 1):
        start = now - (count - ride_id + 1) * 6 * 3600
        if start <= number("after", 0):
            continue
        rides.append({
            "id": ride_id,
            "name": "Ride %d" % ride_id,
            "sport_type": "Ride",
            "start_date": datetime.datetime.fromtimestamp(start, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
            "moving_time": 3600,
            "distance": 30000.0,
        })
    per_page = number("per_page", 30)
    first = (number("page", 1) - 1) * per_page
    return rides[first:first + per_page]


def default_answer(method, path, query):
    if method == "POST" and path in ("/oauth/token", "/strava/refresh"):
        return {"status": 200, "json": token_answer()}
    if method == "POST" and path == "/strava/session":
        return {"status": 200, "json": {"url": "https://www.strava.com/oauth/authorize?client_id=999"}}
    if method == "POST" and path == "/strava/complete":
        answer = token_answer()
        answer.update({"result": "ok", "scopes": ["read", "activity:write"], "client_id": "999"})
        return {"status": 200, "json": answer}
    if method == "GET" and path == "/api/v3/athlete":
        return {"status": 200, "json": {"id": ATHLETE_ID, "profile_medium": AVATAR_URL}}
    if method == "GET" and path == "/api/v3/athlete/activities":
        return {"status": 200, "json": activity_page(query)}
    return {"status": 404, "json": {"message": "Record Not Found"}}


class FakeHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    scheme = "https"

    def log_message(self, *args):
        pass

    def setup(self):
        if self.scheme == "https":
            try:
                self.request.do_handshake()
            except (ssl.SSLError, OSError):
                self.request.close()
                raise
        super().setup()

    def form_parts(self, body):
        content_type = self.headers.get("Content-Type", "")
        if not content_type.startswith("multipart/form-data"):
            return None
        head = ("Content-Type: %s\r\n\r\n" % content_type).encode("utf-8")
        message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(head + body)
        if not message.is_multipart():
            return []
        return [
            {
                "name": part.get_param("name", header="content-disposition"),
                "filename": part.get_filename(),
                "content_type": part.get("Content-Type"),
                "data": part.get_payload(decode=True).decode("utf-8", "replace"),
            }
            for part in message.iter_parts()
        ]

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        with STATE.lock:
            STATE.log.append(
                {
                    "scheme": self.scheme,
                    "method": self.command,
                    "host": self.headers.get("Host", ""),
                    "path": url.path,
                    "query": url.query,
                    "headers": {k.lower(): v for k, v in self.headers.items()},
                    "body": body.decode("utf-8", "replace"),
                }
            )
            parts = self.form_parts(body)
            if parts is not None:
                STATE.log[-1]["parts"] = parts
        answer = STATE.take_script(self.command, url.path) or default_answer(self.command, url.path, query)
        if answer.get("hold"):
            self.wait_for_hangup()
            return
        hop = int(query.get("hop", ["0"])[0])
        if answer.get("redirects", 0) > hop:
            STATE.put_back(self.command, url.path, answer)  # for the later hops of the chain
            self.send(302, {"Location": "%s?hop=%d" % (url.path, hop + 1)}, b"")
            return
        if answer.get("delay_s"):
            time.sleep(answer["delay_s"])
        if "json" in answer:
            payload = json.dumps(answer["json"]).encode()
            headers = {"Content-Type": "application/json"}
        elif "body_size" in answer:
            payload = b"x" * answer["body_size"]
            headers = {}
        else:
            payload = answer.get("body", "").encode("utf-8", "surrogateescape")
            headers = {}
        headers.update(answer.get("headers", {}))
        self.send(answer.get("status", 200), headers, payload, answer.get("chunked"), answer.get("stall_s"))

    def wait_for_hangup(self):
        self.close_connection = True
        try:
            while self.connection.recv(4096):
                pass
        except OSError:
            pass

    def send(self, status, headers, payload, chunked=False, stall_s=None):
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, str(value))
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        elif not any(name.lower() == "content-length" for name in headers):
            self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        parts = [payload[: len(payload) // 2], payload[len(payload) // 2 :]] if stall_s else [payload]
        try:
            for i, part in enumerate(parts):
                if i == 1:
                    self.wfile.flush()
                    time.sleep(stall_s)
                if chunked:
                    if part:
                        self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
                else:
                    self.wfile.write(part)
            if chunked:
                self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        except OSError:
            self.close_connection = True

    do_GET = do_POST = do_PUT = do_DELETE = handle_any


class PlainHandler(FakeHandler):
    scheme = "http"


class ControlHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, value):
        payload = json.dumps(value).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    def do_GET(self):
        if self.path == "/requests":
            with STATE.lock:
                self.reply(list(STATE.log))
        else:
            self.send_error(404)

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if self.path == "/script":
            value = json.loads(body)
            for answer in value if isinstance(value, list) else [value]:
                STATE.add_script(answer)
            self.reply({"ok": True})
        elif self.path == "/reset":
            STATE.reset()
            self.reply({"ok": True})
        elif self.path == "/activities":
            with STATE.lock:
                STATE.activities = json.loads(body)["count"]
            self.reply({"ok": True})
        else:
            self.send_error(404)


def serve(server):
    threading.Thread(target=server.serve_forever, daemon=True).start()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True, help="folder for the CA and certificate files")
    parser.add_argument(
        "--hosts",
        default="www.strava.com,dgalywyr863hv.cloudfront.net,broker.torvi.app",
        help="comma-separated host names of the certificate",
    )
    args = parser.parse_args()
    paths = make_certificates(args.hosts.split(","), args.dir)

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(paths["server.pem"], paths["server.key"])
    tls = ThreadingHTTPServer(("127.0.0.1", 0), FakeHandler)
    tls.daemon_threads = True
    tls.socket = context.wrap_socket(tls.socket, server_side=True, do_handshake_on_connect=False)
    plain = ThreadingHTTPServer(("127.0.0.1", 0), PlainHandler)
    plain.daemon_threads = True
    control = ThreadingHTTPServer(("127.0.0.1", 0), ControlHandler)
    control.daemon_threads = True
    for server in (tls, plain, control):
        serve(server)
    print(
        "ready %d %d %d" % (tls.server_address[1], plain.server_address[1], control.server_address[1]),
        flush=True,
    )
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
