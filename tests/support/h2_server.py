#!/usr/bin/python3
"""A hostile patch server for the tests: TLS on 127.0.0.1 and a port the OS picks,
HTTP/2 (h2) or HTTP/1.1 by ALPN, serving the files below ROOT with Range answered as a
static server does. It breaks HTTP/2 the ways a bad proxy or CDN does:

  --reset-after N --resets K   the first K HTTP/2 answers with a body longer than N bytes
                               send N bytes, then RST_STREAM (INTERNAL_ERROR)
  --goaway-after N --goaways K the first K HTTP/2 connections send GOAWAY and hang up once
                               N body bytes have gone out on them, answers cut mid-body

Prints "PORT <n>" on stdout once it listens. Every request goes to --log as one line:
"<connection> <protocol> <path> <range or ->".
"""
import argparse
import os
import select
import socket
import ssl
import sys
import threading
import time

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.exceptions

LOCK = threading.Lock()
STATE = {"resets": 0, "goaways": 0, "connections": 0}


def log(args, line):
    with LOCK:
        with open(args.log, "a") as f:
            f.write(line + "\n")


def take(kind, limit):
    with LOCK:
        if STATE[kind] >= limit:
            return False
        STATE[kind] += 1
        return True


def answer(root, path, range_header):
    """(status, headers, body) as a static file server answers."""
    rel = path.split("?", 1)[0].lstrip("/")
    full = os.path.realpath(os.path.join(root, rel))
    if not full.startswith(os.path.realpath(root) + os.sep) or not os.path.isfile(full):
        return 404, [], b"not found\n"
    with open(full, "rb") as f:
        data = f.read()
    if range_header and range_header.startswith("bytes="):
        first_text, _, last_text = range_header[6:].partition("-")
        first = int(first_text)
        last = int(last_text) if last_text else len(data) - 1
        if first >= len(data):
            return 416, [("content-range", "bytes */%d" % len(data))], b""
        last = min(last, len(data) - 1)
        return 206, [("content-range", "bytes %d-%d/%d" % (first, last, len(data)))], data[first:last + 1]
    return 200, [], data


def serve_http1(args, sock, conn_id):
    buf = b""
    while True:
        while b"\r\n\r\n" not in buf:
            chunk = sock.recv(65536)
            if not chunk:
                return
            buf += chunk
        head, buf = buf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        path = lines[0].split(" ")[1]
        fields = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            fields[name.strip().lower()] = value.strip()
        rng = fields.get("range")
        log(args, "%d HTTP/1.1 %s %s" % (conn_id, path, rng or "-"))
        status, headers, body = answer(args.root, path, rng)
        out = "HTTP/1.1 %d X\r\ncontent-length: %d\r\n" % (status, len(body))
        for name, value in headers:
            out += "%s: %s\r\n" % (name, value)
        sock.sendall(out.encode() + b"\r\n" + body)


class Stream:
    def __init__(self, body, cut_at):
        self.body = body
        self.sent = 0
        self.cut_at = cut_at  # reset once this many bytes are out; None: never
        self.reset_at = None


def serve_h2(args, sock, conn_id):
    conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=False))
    conn.initiate_connection()
    sock.sendall(conn.data_to_send())
    streams = {}
    goaway_at = args.goaway_after if take("goaways", args.goaways) else None
    sent_total = 0
    sock.setblocking(False)
    while True:
        want_write = any(s.sent < (len(s.body) if s.cut_at is None else s.cut_at) for s in streams.values())
        waiting = any(s.reset_at is not None or (s.cut_at is not None and s.sent >= s.cut_at)
                      for s in streams.values())
        readable, _, _ = select.select([sock], [], [], 0 if want_write else 0.05 if waiting else 5)
        if readable or sock.pending():
            try:
                data = sock.recv(65536)
            except (ssl.SSLWantReadError, BlockingIOError):
                data = None
            if data == b"":
                return
            if data:
                try:
                    events = conn.receive_data(data)
                except h2.exceptions.ProtocolError:
                    return
                for ev in events:
                    if isinstance(ev, h2.events.RequestReceived):
                        fields = {k.decode() if isinstance(k, bytes) else k: v.decode() if isinstance(v, bytes) else v
                                  for k, v in ev.headers}
                        path = fields.get(":path", "/")
                        rng = fields.get("range")
                        log(args, "%d HTTP/2 %s %s" % (conn_id, path, rng or "-"))
                        status, headers, body = answer(args.root, path, rng)
                        cut = None
                        if args.reset_after is not None and len(body) > args.reset_after and \
                                take("resets", args.resets):
                            cut = args.reset_after
                        conn.send_headers(ev.stream_id, [(":status", str(status)),
                                                         ("content-length", str(len(body)))] + headers,
                                          end_stream=not body)
                        if body:
                            streams[ev.stream_id] = Stream(body, cut)
                    elif isinstance(ev, h2.events.StreamReset):
                        streams.pop(ev.stream_id, None)
                    elif isinstance(ev, h2.events.ConnectionTerminated):
                        return
        # Body bytes, each stream within its flow-control window.
        for sid, s in list(streams.items()):
            while s.sent < len(s.body):
                room = min(conn.local_flow_control_window(sid), conn.max_outbound_frame_size)
                end = len(s.body) if s.cut_at is None else s.cut_at
                room = min(room, end - s.sent)
                if goaway_at is not None:
                    room = min(room, max(goaway_at - sent_total, 0))
                if room <= 0:
                    break
                piece = s.body[s.sent:s.sent + room]
                s.sent += len(piece)
                sent_total += len(piece)
                conn.send_data(sid, piece, end_stream=s.sent == len(s.body))
            if s.cut_at is not None and s.sent >= s.cut_at:
                # Reset a moment later, so the client has taken the bytes before the reset.
                if s.reset_at is None:
                    s.reset_at = time.monotonic() + 0.2
                elif time.monotonic() >= s.reset_at:
                    conn.reset_stream(sid, h2.errors.ErrorCodes.INTERNAL_ERROR)
                    del streams[sid]
            elif s.sent == len(s.body):
                del streams[sid]
        if goaway_at is not None and sent_total >= goaway_at:
            conn.close_connection(error_code=h2.errors.ErrorCodes.NO_ERROR,
                                  last_stream_id=conn.highest_inbound_stream_id)
            flush(sock, conn)
            return
        flush(sock, conn)


def flush(sock, conn):
    out = conn.data_to_send()
    while out:
        try:
            n = sock.send(out)
            out = out[n:]
        except (ssl.SSLWantWriteError, BlockingIOError):
            select.select([], [sock], [], 5)


def handle(args, ctx, raw):
    with LOCK:
        STATE["connections"] += 1
        conn_id = STATE["connections"]
    try:
        sock = ctx.wrap_socket(raw, server_side=True)
        if sock.selected_alpn_protocol() == "h2":
            serve_h2(args, sock, conn_id)
        else:
            serve_http1(args, sock, conn_id)
    except (OSError, ssl.SSLError, ValueError):
        pass
    finally:
        try:
            raw.close()
        except OSError:
            pass


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--root", required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--reset-after", type=int)
    p.add_argument("--resets", type=int, default=0)
    p.add_argument("--goaway-after", type=int)
    p.add_argument("--goaways", type=int, default=0)
    args = p.parse_args()
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    ctx.set_alpn_protocols(["h2", "http/1.1"])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    print("PORT %d" % listener.getsockname()[1], flush=True)
    while True:
        raw, _ = listener.accept()
        threading.Thread(target=handle, args=(args, ctx, raw), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
