#!/usr/bin/env python3
"""A syslog collector for the audit tests, on 127.0.0.1.

    audit_collector.py udp|tcp|tls|blackhole [--cert FILE --key FILE]

Prints {"port": N} once it listens, then one JSON line per message
received: {"transport": ..., "frame": <the syslog message, UTF-8>}, or
{"error": ...} for bytes that break the framing (octet counting over TCP
and TLS, one datagram per message over UDP). "blackhole" accepts TCP
connections into its backlog and never reads a byte.
"""
import json
import socket
import ssl
import sys
import threading

lock = threading.Lock()


def emit(record):
    with lock:
        sys.stdout.write(json.dumps(record) + "\n")
        sys.stdout.flush()


def read_frames(stream, transport):
    """Octet-counted frames: MSG-LEN SP SYSLOG-MSG, MSG-LEN without a leading zero."""
    buffer = b""
    while True:
        try:
            chunk = stream.recv(65536)
        except (OSError, ssl.SSLError) as e:
            if buffer:
                emit({"error": "connection failed inside a frame: %s" % e})
            return
        if not chunk:
            if buffer:
                emit({"error": "connection closed inside a frame"})
            return
        buffer += chunk
        while buffer:
            space = buffer.find(b" ")
            if space < 0:
                if len(buffer) > 10:
                    emit({"error": "no octet count: %r" % buffer[:20]})
                    return
                break
            digits = buffer[:space]
            if not digits.isdigit() or digits.startswith(b"0"):
                emit({"error": "bad octet count: %r" % digits[:20]})
                return
            length = int(digits)
            if len(buffer) < space + 1 + length:
                break
            frame = buffer[space + 1:space + 1 + length]
            buffer = buffer[space + 1 + length:]
            emit({"transport": transport, "frame": frame.decode("utf-8")})


def main():
    mode = sys.argv[1]
    options = dict(zip(sys.argv[2::2], sys.argv[3::2]))
    if mode == "udp":
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        sock.bind(("127.0.0.1", 0))
        emit({"port": sock.getsockname()[1]})
        while True:
            data, _ = sock.recvfrom(65536)
            emit({"transport": "udp", "frame": data.decode("utf-8")})
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    emit({"port": listener.getsockname()[1]})
    if mode == "blackhole":
        threading.Event().wait()
    context = None
    if mode == "tls":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(options["--cert"], options["--key"])
    while True:
        connection, _ = listener.accept()

        def serve(connection=connection):
            stream = connection
            if context is not None:
                try:
                    stream = context.wrap_socket(connection, server_side=True)
                except (OSError, ssl.SSLError) as e:
                    emit({"handshake": "failed: %s" % e})
                    connection.close()
                    return
            emit({"connected": mode})
            read_frames(stream, mode)
            stream.close()

        threading.Thread(target=serve, daemon=True).start()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
