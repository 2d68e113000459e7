#!/usr/bin/python3
"""Writes the fuzz targets' large seeds into OUT/<target>/: inputs at and just
past each size limit the code under a target guards (header, trailer and
chunk line of a request, request bodies, files read with a limit, datagrams,
points of a GPX import). They are made here rather than kept in the
repository; `make fuzz` runs this before the targets and gives each target
OUT/<target> beside fuzz/corpus/<target>.

Usage: make_seeds.py OUT
"""

import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
KIB = 1024

# The limits, as the program sets them.
HEADER_LIMIT = 64 * KIB  # request line and fields; the trailer has the same
READ_BUFFER = 2 * HEADER_LIMIT  # bounds one chunk line
FUZZ_BODY_LIMIT = 4096  # the fuzz target's own route reads bodies under it
JSON_BODY_LIMIT = 128 * KIB
FILE_LIMIT = 64 * KIB  # profile, remembered devices, pending ride, Strava connection
NETWORK_PORT_LIMIT = 4096
UPDATE_REPLY_LIMIT = 64 * KIB
CSV_BLOCK = 64 * KIB  # the ride CSV is read in blocks of this size
CSV_RECORD = 64 * KIB  # a longer record was not written by the recorder
MIIO_DATAGRAM = 2048  # the receive buffer is one byte more, to see a longer one
MIIO_TEXT = 2015
MIIO_PAYLOAD = 2016
GATT_VALUE = 512  # the longest attribute value
GPX_POINTS = 1000  # more are thinned to this many
GPX_NAME = 80


def base(target, name):
    with open(os.path.join(HERE, "corpus", target, name), "rb") as f:
        return f.read()


def padded_json(document, size, prefix=b""):
    """`prefix` and the JSON object `document` with a member "_" padded so that
    the whole is `size` bytes."""
    text = json.dumps(document, ensure_ascii=False, separators=(",", ":")).encode()
    empty = len(prefix) + len(text) + len(b'"_":"",')
    if size < empty:
        raise ValueError("%d bytes cannot hold the document" % size)
    return prefix + b'{"_":"' + b"x" * (size - empty) + b'",' + text[1:]


def at_and_past(make, limit):
    """The input of `limit` bytes and the one of a byte more."""
    return {"at": make(limit), "past": make(limit + 1)}


def http_connection():
    seeds = {}
    piece = b"?"  # 6 112 bytes a read: a big seed stays quick to run

    def header(size):
        head = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: "
        return piece + head + b"p" * (size - len(head) - 4) + b"\r\n\r\n"

    def trailer(size):
        # Counted as name, value and four bytes (": " and the line end).
        head = b"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n"
        return piece + head + b"X-Pad: " + b"t" * (size - len(b"X-Pad") - 4) + b"\r\n\r\n"

    def chunk_line(size):
        head = b"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
        line = b"2;ext=" + b"e" * (size - len(b"2;ext=") - 2) + b"\r\n"
        return piece + head + line + b"{}\r\n0\r\n\r\n"

    def body(size):
        return piece + b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: %d\r\n\r\n" % size + b"b" * size

    def chunked_body(size):
        head = b"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
        return piece + head + b"%x\r\n" % size + b"c" * size + b"\r\n0\r\n\r\n"

    for name, make, limit in (
        ("header", header, HEADER_LIMIT),
        ("trailer", trailer, HEADER_LIMIT),
        ("chunk_line", chunk_line, READ_BUFFER),
        ("body", body, FUZZ_BODY_LIMIT),
        ("chunked_body", chunked_body, FUZZ_BODY_LIMIT),
    ):
        for edge, data in at_and_past(make, limit).items():
            seeds["%s_%s_limit" % (name, edge)] = data
    # One trailer field longer than Beast keeps: the one that used to throw.
    seeds["trailer_field_of_64k"] = trailer(HEADER_LIMIT + 4 + len(b"X-Pad"))
    return seeds


def gpx_document(points, name_chars):
    track = "".join(
        '<trkpt lat="%.5f" lon="116.30000"><ele>%d</ele></trkpt>' % (39.9 + i * 0.0001, 50 + i % 7)
        for i in range(points)
    )
    return (
        '<?xml version="1.0"?><gpx version="1.1" creator="seed"><trk><name>%s</name><trkseg>%s</trkseg></trk></gpx>'
        % ("骑" * name_chars, track)
    ).encode()


def gpx_import():
    return {
        "points_at_limit": gpx_document(GPX_POINTS, GPX_NAME),
        "points_past_limit": gpx_document(GPX_POINTS + 1, GPX_NAME + 1),
    }


def request_bodies():
    events = [{"replayAt": 1740788130000 + i, "type": "hr", "bpm": 120} for i in range(100)]
    replay = {"replayStartTick": 0, "events": events, "replayThrough": 1740788131000}
    gpx = {"gpx": gpx_document(GPX_POINTS + 1, GPX_NAME).decode(), "filename": "a.gpx"}
    seeds = {}
    for edge, size in (("at", JSON_BODY_LIMIT), ("past", JSON_BODY_LIMIT + 1)):
        seeds["replay_batch_%s_limit" % edge] = padded_json(replay, size)
        seeds["gpx_form_%s_limit" % edge] = padded_json(gpx, size)
    return seeds


def strict_json():
    members = b",".join(b'"k":%d' % (i % 10) for i in range(JSON_BODY_LIMIT // 8))
    return {
        "body_at_limit": padded_json({"ftp": 250, "title": "骑手"}, JSON_BODY_LIMIT),
        "many_duplicates": b"{" + members[: JSON_BODY_LIMIT - 2].rsplit(b",", 1)[0] + b"}",
        "deep_arrays": b"[" * 1000 + b"]" * 1000,
    }


def request_text():
    pair = b"a=x+y%21&%E9%AA%91=%FF&"
    query = (pair * (HEADER_LIMIT // len(pair) + 1))[: HEADER_LIMIT + 1]
    host = b"h" * (HEADER_LIMIT - 6) + b":8765"
    return {"query_at_limit": query[:HEADER_LIMIT], "query_past_limit": query, "long_host": host}


def pairing_cookie():
    live = base("pairing_cookie", "live")

    def header(size):
        filler = b"other=value; "
        head = (filler * (size // len(filler) + 1))[: size - len(live) - 2]
        return head + b"; " + live

    return at_and_past(header, HEADER_LIMIT)


def ride_csv():
    recorded = base("ride_csv", "recorded")
    head, _, rows = recorded.partition(b"\n")

    def csv(size):
        text = head + b"\n"
        while len(text) < size:
            text += rows
        return text[:size]

    seeds = {"block_%s" % edge: data for edge, data in at_and_past(csv, CSV_BLOCK).items()}
    # A row across the boundary of the first two blocks.
    seeds["row_across_blocks"] = csv(CSV_BLOCK + len(rows) // 2)
    seeds["two_blocks_and_more"] = csv(2 * CSV_BLOCK + 7)

    def long_record(size):  # a row of `size` bytes before its line end, its power all digits
        start, end = b"1740787200000,0,", b",0,90,30,120,100,0,,\n"
        return head + b"\n" + rows + start + b"1" * (size - len(start) - len(end) + 1) + end + rows

    for edge, data in at_and_past(long_record, CSV_RECORD).items():
        seeds["record_%s_limit" % edge] = data

    def long_header(size):  # a header of `size` bytes before its line end, its last column name padded
        return head + b"," + b"x" * (size - len(head) - 1) + b"\n" + rows

    for edge, data in at_and_past(long_header, CSV_RECORD).items():
        seeds["header_%s_limit" % edge] = data
    return seeds


def sensor_packet():
    def packet(size):
        event = {"type": "packet", "sensor": "heart", "service": "180d", "characteristic": "2a37",
                 "data": "10" + "78" + "0004" * ((size - 2) // 2), "origin": "notify"}
        return json.dumps(event).encode() + b"\n"

    return {"value_at_limit": packet(GATT_VALUE), "value_past_limit": packet(GATT_VALUE + 2)}


def gatt():
    # A heart rate with RR intervals to the end: flags, rate, then pairs.
    def heart(size):
        return bytes([0x10, 0x78]) + bytes([0x00, 0x04]) * ((size - 2) // 2) + b"\x01" * (size % 2)

    return at_and_past(heart, GATT_VALUE)


def fec():
    frame = base("fec", "speed_absent")  # one whole 13-byte frame
    return {"frame_and_one_more": frame + b"\x00", "two_frames": frame * 2}


def miio_reply():
    def text(size):  # a reply's JSON text, to be encrypted (selector 1)
        return padded_json({"id": 1, "result": ["ok"]}, size + 1, prefix=b"\x01")

    def ciphertext(size):  # selector 2
        return b"\x02" + bytes((i * 7) & 0xFF for i in range(size))

    def datagram(size):  # selector 0
        return b"\x00" + base("miio_reply", "datagram-golden")[1:33] + b"\x00" * (size - 32)

    seeds = {}
    for name, make, limit in (("text", text, MIIO_TEXT), ("ciphertext", ciphertext, MIIO_PAYLOAD),
                              ("datagram", datagram, MIIO_DATAGRAM)):
        for edge, data in at_and_past(make, limit).items():
            seeds["%s_%s_limit" % (name, edge)] = data
    return seeds


def stored_json():
    # The first byte picks the file.
    profile = {"ftp": 250, "weightKg": 72.5, "title": "骑手"}
    devices = {"heart": "F0:00:00:00:00:01", "trainer": "F0:00:00:00:00:03"}
    pending = json.loads(base("stored_json", "pending_ride")[1:])
    seeds = {}
    for name, selector, document, limit in (
        ("profile", b"\x00", profile, FILE_LIMIT),
        ("devices", b"\x01", devices, FILE_LIMIT),
        ("network_port", b"\x02", {"port": 8766}, NETWORK_PORT_LIMIT),
        ("pending_ride", b"\x03", pending, FILE_LIMIT),
    ):
        for edge, data in at_and_past(lambda size: padded_json(document, size + 1, selector), limit).items():
            seeds["%s_%s_limit" % (name, edge)] = data
    route = json.loads(base("stored_json", "route")[1:])
    point = route["track"][-1] if route.get("track") else None
    if point is not None:
        route["track"] = [point] * 2000
        seeds["route_of_2000_points"] = b"\x04" + json.dumps(route).encode()
    return seeds


def strava_records():
    connection = json.loads(base("strava_records", "connection-full")[1:])
    ledger = json.loads(base("strava_records", "uploads-full")[1:])
    return {
        "connection_at_limit": padded_json(connection, FILE_LIMIT + 1, b"0"),
        "connection_past_limit": padded_json(connection, FILE_LIMIT + 2, b"0"),
        "uploads_at_64k": padded_json(ledger, FILE_LIMIT + 1, b"1"),
    }


def strava_answers():
    athlete = json.loads(base("strava_answers", "athlete")[3:])
    return {"athlete_of_64k": padded_json(athlete, FILE_LIMIT, base("strava_answers", "athlete")[:3])}


def update_check():
    offer = json.loads(base("update_check", "offer-signed")[1:])
    seeds = {}
    for edge, data in at_and_past(lambda size: padded_json(offer, size + 1, b"\x00"), UPDATE_REPLY_LIMIT).items():
        seeds["reply_%s_limit" % edge] = data
    return seeds


TARGETS = {
    "fec": fec,
    "gatt": gatt,
    "gpx_import": gpx_import,
    "http_connection": http_connection,
    "miio_reply": miio_reply,
    "pairing_cookie": pairing_cookie,
    "request_bodies": request_bodies,
    "request_text": request_text,
    "ride_csv": ride_csv,
    "sensor_packet": sensor_packet,
    "stored_json": stored_json,
    "strava_answers": strava_answers,
    "strava_records": strava_records,
    "strict_json": strict_json,
    "update_check": update_check,
}


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    for target, make in TARGETS.items():
        folder = os.path.join(sys.argv[1], target)
        os.makedirs(folder, exist_ok=True)
        for name, data in make().items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
