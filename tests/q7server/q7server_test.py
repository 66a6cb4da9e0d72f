"""The test server held against a codec that shares nothing with it (struct,
zlib and ssl from Python): what Python encodes the server logs unchanged, and
what the server sends Python decodes unchanged, plain, compressed and over TLS.

Run by ctest with Q7SERVER_PROGRAM set to the built program."""

import os
import socket
import ssl
import tempfile
import unittest
import zlib

import q7server

# Values that trip a careless codec: empty, NUL inside, high bytes, a
# positional argument, a repeated name, and one larger than a socket buffer.
TRICKY = [
    ("", b"-s"),
    ("empty", b""),
    ("nul", b"a\0b"),
    ("binary", bytes(range(256))),
    ("dup", b"one"),
    ("dup", b"two"),
    ("", b""),
    ("big", b"0123456789" * 20000),
]


class Reader:
    def __init__(self, recv):
        self.recv = recv
        self.buf = b""
        self.inflater = None

    def read_exact(self, n):
        while len(self.buf) < n:
            chunk = self.recv(65536)
            if not chunk:
                break
            self.buf += self.inflater.decompress(chunk) if self.inflater else chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def frame(self):
        return q7server.read_frame(self.read_exact)


class Codec(unittest.TestCase):
    def test_release_frame_is_the_known_bytes(self):
        self.assertEqual(q7server.encode_frame([("func", "release")]).hex(),
                         "111100000066756e63000700000072656c6561736500")

    def test_round_trip_over_stdio(self):
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, "blob"), "wb") as f:
                f.write(bytes(range(255, -1, -1)) * 3)
            script = {
                "send_protocol": False,
                "steps": [
                    {"op": "expect", "func": "user-tricky",
                     "vars": {"nul": {"hex": "610062"}, "empty": "", "big": None}},
                    {"op": "send", "func": "client-Tricky",
                     "vars": {"": "pos", "text": "a b  c", "hex": {"hex": "00ff00"},
                              "file": {"file": "blob"}, "dup": "x"}},
                    "send client-Words one=1 two:hex=0001 dup=y",
                ],
            }
            server = q7server.Server(d, script, transport="stdio")
            server.process.stdin.write(q7server.encode_frame(TRICKY + [("func", "user-tricky")]))
            server.process.stdin.flush()
            reader = Reader(server.process.stdout.read1)
            tricky = reader.frame()
            words = reader.frame()
            self.assertEqual(server.wait(), 0, server.errors())

            self.assertEqual(tricky, [(b"", b"pos"), (b"text", b"a b  c"), (b"hex", b"\0\xff\0"),
                                      (b"file", bytes(range(255, -1, -1)) * 3), (b"dup", b"x"),
                                      (b"func", b"client-Tricky")])
            self.assertEqual(words, [(b"one", b"1"), (b"two", b"\0\x01"), (b"dup", b"y"),
                                     (b"func", b"client-Words")])

            [logged] = server.frames("in")
            self.assertEqual(logged["func"], "user-tricky")
            self.assertEqual(logged["size"], len(q7server.encode_payload(TRICKY + [("func", "user-tricky")])))
            got = [(v["name"], q7server.logged_value(v)) for v in logged["vars"]]
            self.assertEqual(got, [(n, v) for n, v in TRICKY] + [("func", b"user-tricky")])

    def test_malformed_input_is_logged_not_crashed_on(self):
        cases = {
            "check": (q7server.encode_header(17, check=0) + b"x" * 17, "bad check byte"),
            "negative": (q7server.encode_header(11) + b"f\0\xff\xff\xff\xff" + b"\0" * 5, "negative value length"),
            "nul": (q7server.encode_header(11) + b"f\0\x04\0\0\0xxxx!", "no terminating NUL"),
            "cut": (q7server.encode_frame([("func", "release")])[:10], "inside a payload after 5 of 17"),
        }
        for name, (data, error) in cases.items():
            with self.subTest(name), tempfile.TemporaryDirectory() as d:
                server = q7server.Server(d, {"steps": ["expect func=release"]}, transport="stdio")
                server.process.stdin.write(data)
                self.assertEqual(server.wait(), 1)
                self.assertEqual(len(server.errors()), 1)
                self.assertIn(error, server.errors()[0])


class Compression(unittest.TestCase):
    def test_both_directions_raw_deflate(self):
        with tempfile.TemporaryDirectory() as d:
            script = {"steps": ["expect func=user-info",
                                {"op": "send", "func": "client-OutputText",
                                 "vars": {"data": {"repeat": "art ", "size": 300000}}},
                                "send release"]}
            server = q7server.Server(d, script)
            sock = socket.create_connection(("127.0.0.1", server.port))
            sock.sendall(q7server.encode_frame([("client", "97"), ("func", "protocol")]) +
                         q7server.encode_frame([("func", "compress1")]))
            deflater = zlib.compressobj(wbits=-15)
            sock.sendall(deflater.compress(q7server.encode_frame(TRICKY + [("func", "user-info")])) +
                         deflater.flush(zlib.Z_FULL_FLUSH))
            reader = Reader(sock.recv)
            self.assertEqual(q7server.func_of(reader.frame()), "protocol")
            self.assertEqual(q7server.func_of(reader.frame()), "compress2")
            # Everything after compress2 is one raw-deflate stream.
            reader.inflater = zlib.decompressobj(wbits=-15)
            reader.buf = reader.inflater.decompress(reader.buf)
            text = reader.frame()
            self.assertEqual(text[0], (b"data", b"art " * 75000))
            self.assertEqual(q7server.func_of(reader.frame()), "release")
            sock.close()
            self.assertEqual(server.wait(), 0, server.errors())
            [_, _, info] = server.frames("in")
            self.assertEqual([(v["name"], q7server.logged_value(v)) for v in info["vars"]],
                             [(n, v) for n, v in TRICKY] + [("func", b"user-info")])
            events = [(l["event"], l.get("direction")) for l in server.log() if l.get("event") == "compress"]
            self.assertEqual(events, [("compress", "receive"), ("compress", "send")])


class Tls(unittest.TestCase):
    # Making the keys takes more processor time than the cases: one set
    # serves them all, which only read it.
    @classmethod
    def setUpClass(cls):
        cls.keys = tempfile.TemporaryDirectory()
        cls.certs = q7server.make_certs(os.path.join(cls.keys.name, "keys"))

    @classmethod
    def tearDownClass(cls):
        cls.keys.cleanup()

    def run_tls(self, transport, max_version, cert_kind):
        with tempfile.TemporaryDirectory() as d:
            certs = self.certs
            if cert_kind == "ca":
                args = ["--cert", certs["cert"], "--key", certs["key"], "--chain", certs["ca_cert"]]
                trust = certs["ca_cert"]
            else:
                args = ["--cert", certs["self_cert"], "--key", certs["self_key"]]
                trust = certs["self_cert"]
            args += ["--tls-max", max_version, "--cipher", "ECDHE-RSA-AES256-GCM-SHA384:AES256-SHA"]
            server = q7server.Server(d, {"steps": ["expect func=protocol sndbuf=1000", "send release"]},
                                     transport=transport, tls_args=args)
            context = ssl.create_default_context(cafile=trust)
            host = "::1" if transport.endswith("6") else "127.0.0.1"
            with socket.create_connection((host, server.port)) as raw:
                with context.wrap_socket(raw, server_hostname="localhost") as tls:
                    self.assertEqual(tls.version(), "TLSv1." + max_version[-1])
                    tls.sendall(q7server.encode_frame([("sndbuf", "1000"), ("func", "protocol")]))
                    reader = Reader(tls.recv)
                    self.assertEqual(q7server.func_of(reader.frame()), "protocol")
                    self.assertEqual(q7server.func_of(reader.frame()), "release")
                    tls.unwrap()
            self.assertEqual(server.wait(), 0, server.errors())

    def test_ca_signed_tls13(self):
        self.run_tls("tls", "1.3", "ca")

    def test_self_signed_tls12_over_ipv6(self):
        self.run_tls("tls6", "1.2", "self")

    def test_profiles(self):
        # name, profile switches, TLS version, whether a session ticket arrives
        cases = [
            ("modern: what a server does by default", ["--tls-profile", "modern"], "TLSv1.3", True),
            ("modern without tickets", ["--tls-profile", "modern", "--tls-tickets", "0"], "TLSv1.3", False),
            ("legacy: TLS 1.2, no tickets", ["--tls-profile", "legacy"], "TLSv1.2", None),
        ]
        for name, switches, version, ticket in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as d:
                certs = self.certs
                args = ["--cert", certs["self_cert"], "--key", certs["self_key"]] + switches
                server = q7server.Server(d, {"steps": ["expect func=protocol", "send release"]}, transport="tls",
                                         tls_args=args)
                context = ssl.create_default_context(cafile=certs["self_cert"])
                if version == "TLSv1.2":
                    # AES256-SHA is what the legacy profile offers.
                    context.set_ciphers("AES256-SHA:@SECLEVEL=0")
                with socket.create_connection(("127.0.0.1", server.port)) as raw:
                    with context.wrap_socket(raw, server_hostname="localhost") as tls:
                        self.assertEqual(tls.version(), version)
                        tls.sendall(q7server.encode_frame([("func", "protocol")]))
                        reader = Reader(tls.recv)
                        self.assertEqual(q7server.func_of(reader.frame()), "protocol")
                        self.assertEqual(q7server.func_of(reader.frame()), "release")
                        # TLS 1.3 tickets come after the handshake, with the data.
                        if ticket is not None:
                            self.assertEqual(tls.session.has_ticket, ticket)
                        tls.unwrap()
                self.assertEqual(server.wait(), 0, server.errors())


if __name__ == "__main__":
    unittest.main()
