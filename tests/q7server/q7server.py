"""Starting the scripted test server from Python, and a frame codec of its own.

    with tempfile.TemporaryDirectory() as d:
        server = q7server.Server(d, {"steps": ["expect func=protocol", "send release"]})
        sock = socket.create_connection(("127.0.0.1", server.port))
        sock.sendall(q7server.encode_frame([("client", "97"), ("func", "protocol")]))
        ...
        assert server.wait() == 0
        frames = server.frames("in")

The codec here uses nothing but struct, so tests can hold the server's own
codec against it.
"""

import json
import os
import struct
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))


def program():
    path = os.environ.get("Q7SERVER_PROGRAM")
    if not path:
        raise RuntimeError("set Q7SERVER_PROGRAM to the built q7server program")
    return path


def _bytes(v):
    return v if isinstance(v, bytes) else v.encode()


def encode_payload(variables):
    """variables: (name, value) pairs; name "" is a positional argument."""
    out = b""
    for name, value in variables:
        value = _bytes(value)
        out += _bytes(name) + b"\0" + struct.pack("<I", len(value)) + value + b"\0"
    return out


def encode_header(length, check=None):
    body = struct.pack("<I", length)
    if check is None:
        check = body[0] ^ body[1] ^ body[2] ^ body[3]
    return bytes([check]) + body


def encode_frame(variables):
    payload = encode_payload(variables)
    return encode_header(len(payload)) + payload


def decode_payload(payload):
    """The (name, value) pairs of a payload, both as bytes; raises ValueError."""
    out = []
    p = 0
    while p < len(payload):
        nul = payload.index(b"\0", p)
        name = payload[p:nul]
        if nul + 5 > len(payload):
            raise ValueError("length field cut off")
        (length,) = struct.unpack_from("<i", payload, nul + 1)
        start = nul + 5
        if length < 0 or start + length + 1 > len(payload) or payload[start + length] != 0:
            raise ValueError("malformed variable %r" % name)
        out.append((name, payload[start:start + length]))
        p = start + length + 1
    return out


def read_frame(read_exact):
    """Reads one frame with read_exact(n) -> bytes; None at the end of the stream."""
    header = read_exact(5)
    if len(header) < 5:
        return None
    (length,) = struct.unpack("<I", header[1:])
    if header[0] != header[1] ^ header[2] ^ header[3] ^ header[4]:
        raise ValueError("bad check byte")
    return decode_payload(read_exact(length))


def func_of(variables):
    for name, value in variables:
        if name == b"func":
            return value.decode()
    return ""


def make_certs(folder):
    subprocess.run(["sh", os.path.join(HERE, "make-certs"), folder], check=True)

    def fingerprint(name):
        with open(os.path.join(folder, name)) as f:
            return f.read().strip()

    return {
        "self_fingerprint": fingerprint("self.fp"),
        "fingerprint": fingerprint("server.fp"),
        "self_cert": os.path.join(folder, "self.pem"),
        "self_key": os.path.join(folder, "self.key"),
        "ca_cert": os.path.join(folder, "ca.pem"),
        "cert": os.path.join(folder, "server.pem"),
        "key": os.path.join(folder, "server.key"),
    }


class Server:
    """One run of the server with a script (a dict, written to the folder).

    transport: "tcp", "tcp6", "tls", "tls6" or "stdio". For TLS pass
    tls_args, e.g. ["--cert", c, "--key", k, "--tls-max", "1.3"]; extra_args
    are passed as they are (for instance ["--depot", fixture]).
    """

    def __init__(self, folder, script, transport="tcp", tls_args=(), extra_args=()):
        self.script_path = os.path.join(folder, "script.json")
        self.log_path = os.path.join(folder, "q7server.log")
        with open(self.script_path, "w") as f:
            json.dump(script, f)
        args = [program(), "--script", self.script_path, "--log", self.log_path]
        if transport == "stdio":
            args.append("--stdio")
        if transport.endswith("6"):
            args.append("--ipv6")
        if transport.startswith("tls"):
            # Until asked otherwise ("--tls-profile", "modern" in tls_args),
            # TLS 1.2 without session tickets, as the launcher does.
            args += ["--tls", "--tls-profile", "legacy"] + list(tls_args)
        args += list(extra_args)
        stdio = transport == "stdio"
        self.process = subprocess.Popen(args, stdin=subprocess.PIPE if stdio else subprocess.DEVNULL,
                                        stdout=subprocess.PIPE)
        self.port = None
        if not stdio:
            line = self.process.stdout.readline()
            if not line.strip().isdigit():
                self.process.kill()
                raise RuntimeError("q7server printed no port: %r" % line)
            self.port = int(line)

    def wait(self):
        """The exit status; the server always ends within its script's limit."""
        if self.process.stdin:
            self.process.stdin.close()
        status = self.process.wait()
        self.process.stdout.close()
        return status

    def log(self):
        with open(self.log_path) as f:
            return [json.loads(line) for line in f if line.strip()]

    def frames(self, direction):
        return [line for line in self.log() if line.get("dir") == direction]

    def errors(self):
        return [line["what"] for line in self.log() if line.get("event") == "error"]


def logged_value(var):
    """The bytes of one logged variable."""
    if "value" in var:
        return var["value"].encode()
    if "hex" in var:
        return bytes.fromhex(var["hex"])
    raise ValueError("value logged by size only")
