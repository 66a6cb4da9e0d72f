"""The test server's sync throughput: see bench/q7server-sync."""

import json
import os
import socket
import struct
import sys
import tempfile
import threading
import time

import q7server


def consume(sock, command):
    """Sends the command, reads every frame to the release, answers every
    acknowledgement; returns (data bytes, files acknowledged). Frames are
    read into one buffer and walked in place, so the client costs little
    beside what it measures."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    buf = bytearray(8 << 20)
    view = memoryview(buf)

    def read_into(n):
        got = 0
        while got < n:
            r = sock.recv_into(view[got:n], n - got)
            if r == 0:
                raise EOFError("the server closed the connection")
            got += r

    def walk(n):
        """name -> (offset, length) of each variable of the payload in buf."""
        out, p = {}, 0
        while p < n:
            nul = buf.index(0, p, n)
            (length,) = struct.unpack_from("<i", buf, nul + 1)
            out[bytes(buf[p:nul])] = (nul + 5, length)
            p = nul + 5 + length + 1
        return out

    send = lambda variables: sock.sendall(q7server.encode_frame(variables))
    send([("client", "97"), ("func", "protocol")])
    send(command)
    received = files = 0
    while True:
        read_into(5)
        (length,) = struct.unpack_from("<I", buf, 1)
        read_into(length)
        spans = walk(length)
        value = lambda name: bytes(view[spans[name][0]:spans[name][0] + spans[name][1]])
        func = value(b"func")
        if func == b"release":
            return received, files
        if func == b"client-WriteFile":
            received += spans[b"data"][1]
        elif func == b"client-Ack":
            files += 1
            reply = [(name, value(name)) for name in spans if name != b"func"]
            send(reply + [(b"func", value(b"confirm"))])


def baseline(mib):
    """The same client fed by Python itself from one frame held in memory:
    how fast this client can take 1 MiB messages at all."""
    listener = socket.create_server(("127.0.0.1", 0))
    frame = q7server.encode_frame([("handle", "sync"), ("data", b"x" * (1 << 20)), ("func", "client-WriteFile")])

    def serve():
        conn, _ = listener.accept()
        conn.recv(65536)
        for _ in range(mib):
            conn.sendall(frame)
        conn.sendall(q7server.encode_frame([("func", "release")]))
        conn.shutdown(socket.SHUT_WR)
        while conn.recv(65536):
            pass
        conn.close()

    t = threading.Thread(target=serve)
    t.start()
    sock = socket.create_connection(listener.getsockname())
    start = time.monotonic()
    received, _ = consume(sock, [("func", "user-sync")])
    seconds = time.monotonic() - start
    sock.close()
    t.join()
    print("%-28s %6d files %8.1f MiB  %6.2f s  %8.1f MiB/s" %
          ("client fed by Python", 0, received / 2**20, seconds, received / 2**20 / seconds))


def run(folder, fixture, label, total_bytes):
    path = os.path.join(folder, "fixture.json")
    with open(path, "w") as f:
        json.dump(fixture, f)
    # Values are logged by their size alone, so the log costs what a real
    # run's would.
    server = q7server.Server(folder, {"limit_seconds": 600, "log_value_limit": 64}, extra_args=["--depot", path])
    sock = socket.create_connection(("127.0.0.1", server.port))
    start = time.monotonic()
    received, files = consume(sock, [("client", "ws"), ("user", "bench"), ("cwd", "/nowhere"), ("func", "user-sync")])
    seconds = time.monotonic() - start
    sock.sendall(q7server.encode_frame([("func", "release2")]))
    sock.close()
    status = server.wait()
    assert status == 0 and received == total_bytes, (status, received, server.errors())
    print("%-28s %6d files %8.1f MiB  %6.2f s  %8.1f MiB/s  %8.0f files/s" %
          (label, files, received / 2**20, seconds, received / 2**20 / seconds, files / seconds))


def base(root):
    return {"users": [{"User": "bench"}], "depots": [{"Depot": "depot"}],
            "clients": [{"Client": "ws", "Root": root, "View": ["//depot/... //ws/..."]}]}


def main():
    mib = int(sys.argv[1]) if len(sys.argv) > 1 else 1024
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    baseline(mib)
    with tempfile.TemporaryDirectory() as d:
        big = base(d)
        big["files"] = [{"depotFile": "//depot/big.bin", "type": "binary", "repeat": "0123456789abcdef",
                         "size": mib << 20}]
        run(d, big, "one file of %d MiB" % mib, mib << 20)
    with tempfile.TemporaryDirectory() as d:
        small = base(d)
        small["files"] = [{"depotFile": "//depot/f%03d/%05d.txt" % (i // 100, i), "content": "%05d" % i * 204 + "\n"}
                          for i in range(count)]
        run(d, small, "%d files of 1 KiB" % count, count * 1021)


if __name__ == "__main__":
    main()
