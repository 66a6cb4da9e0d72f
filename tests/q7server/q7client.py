"""A tiny client of the test server, built from struct, zlib and hashlib
only (it shares nothing with the client library): it runs commands and
answers the client functions the server drives, the way a client does, so the
server's depot can be tested on its own.

    client = q7client.Client(port, root="/tmp/ws", user="alice", client="ws")
    result = client.run("sync", ["//depot/..."])
    result.records, result.messages, result.lines
"""

import hashlib
import os
import socket

import q7server


def md5(data):
    return hashlib.md5(data).hexdigest().upper()


class Result:
    def __init__(self):
        self.records = []    # tagged output, one dict (str -> str) each
        self.messages = []   # (code, text with arguments put in)
        self.lines = []      # untagged output
        self.declined = []   # what the client declined (paths)

    def codes(self):
        """(sub-code, unique code) of every message."""
        return [(c & 0x3FF, c & 0xFFFF) for c, _ in self.messages]


def expand(fmt, args):
    out = fmt
    for name, value in args.items():
        out = out.replace("%" + name + "%", value)
    return out


class Client:
    def __init__(self, port, root, user="alice", client="ws", password="", ticket="", level=None):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.address = "127.0.0.1:%d" % port
        self.buf = b""
        self.root = root
        self.user = user
        self.client = client
        self.password = password   # typed at a prompt, or used for a crypto answer
        self.ticket = ticket       # a stored ticket, used before the password
        self.level = level
        self.input = ""            # the answer to client-InputData
        self.handles = {}
        self.corrupt_next_send = False  # send a wrong digest in the next submit
        self.decline_sends = False      # decline every client-SendFile
        self.sock.sendall(q7server.encode_frame([("cmpfile", ""), ("client", "97"), ("func", "protocol")]))

    def close(self):
        self.sock.sendall(q7server.encode_frame([("func", "release2")]))
        self.sock.close()

    def read_exact(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                break
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def send(self, variables):
        self.sock.sendall(q7server.encode_frame(variables))

    def confirm(self, received, func, **extra):
        """Answers as a client's Confirm does: every received variable, the
        new ones set over them, then "func"."""
        out = [(n, v) for n, v in received if n != b"func" and n.decode() not in extra]
        out += [(k.encode(), v if isinstance(v, bytes) else v.encode()) for k, v in extra.items()]
        self.send(out + [(b"func", func.encode())])

    def start(self, command, args=(), tag=True):
        """Sends a command without waiting for its end (see finish)."""
        variables = [("", a) for a in args]
        variables += [("prog", "q7client"), ("client", self.client), ("cwd", self.root), ("host", "testhost"),
                      ("user", self.user)]
        if tag:
            variables.append(("tag", ""))
        self.send(variables + [("func", "user-" + command)])

    def finish(self):
        """Answers the server until the oldest command outstanding ends."""
        result = Result()
        while True:
            frame = q7server.read_frame(self.read_exact)
            if frame is None:
                raise EOFError("the server closed the connection during a command")
            func = q7server.func_of(frame)
            v = {n.decode(): val for n, val in frame}
            if func == "release":
                return result
            handler = getattr(self, "on_" + func.replace("-", "_"), None)
            if handler is None:
                raise ValueError("no handler for %s" % func)
            handler(frame, v, result)

    def run(self, command, args=(), tag=True):
        self.start(command, args, tag)
        return self.finish()

    # --- output ---
    def on_protocol(self, frame, v, result):
        if "server2" in v:
            self.level = self.level or int(v["server2"])

    def on_client_FstatInfo(self, frame, v, result):
        result.records.append({k: val.decode("utf-8", "replace") for k, val in v.items() if k != "func"})

    def on_client_OutputInfo(self, frame, v, result):
        result.lines.append(v["data"].decode())

    on_client_OutputData = on_client_OutputInfo

    def on_client_Message(self, frame, v, result):
        """One message: the first line's code, the lines' texts joined by line feeds."""
        lines = []
        while "code%d" % len(lines) in v:
            lines.append(v["fmt%d" % len(lines)].decode())
        args = {k: val.decode() for k, val in v.items() if not k.startswith(("code", "fmt")) and k != "func"}
        result.messages.append((int(v["code0"]), "\n".join(expand(line, args) for line in lines)))

    # --- authentication ---
    def digest_answer(self, secret, challenge, daddr, challenge_first):
        secret_digest = secret if len(secret) == 32 else md5(secret.encode())
        token = md5((challenge + secret_digest if challenge_first else secret_digest + challenge).encode())
        if self.level and self.level >= 29:
            token = md5((token + daddr).encode())
        return token

    def on_client_Crypto(self, frame, v, result):
        secret = self.ticket or self.password
        token = self.digest_answer(secret, v["token"].decode(), self.address, True) if secret else ""
        self.confirm(frame, v["confirm"].decode(), token=token, daddr=self.address)

    def on_client_Prompt(self, frame, v, result):
        answer = self.password
        if "digest" in v and answer:
            answer = self.digest_answer(answer, v["digest"].decode(), self.address, False)
        elif answer and ("noecho" in v or "pass" in v.get("data", b"").decode().lower()):
            answer = md5(answer.encode())
        self.confirm(frame, v["confirm"].decode(), data=answer, daddr=self.address)

    def on_client_SetPassword(self, frame, v, result):
        if "output" in v:
            result.lines.append(v["data"].decode())
        else:
            self.ticket = v["data"].decode()

    # --- files ---
    def on_client_OpenFile(self, frame, v, result):
        self.handles[v["handle"]] = {"path": v["path"].decode(), "data": b"", "digest": v.get("digest", b"").decode(),
                                     "failed": False}

    def on_client_WriteFile(self, frame, v, result):
        self.handles[v["handle"]]["data"] += v["data"]

    def on_client_CloseFile(self, frame, v, result):
        h = self.handles[v["handle"]]
        if "commit" not in v:
            return
        if h["digest"] and md5(h["data"]) != h["digest"]:
            h["failed"] = True
            return
        os.makedirs(os.path.dirname(h["path"]), exist_ok=True)
        with open(h["path"], "wb") as f:
            f.write(h["data"])

    def on_client_Ack(self, frame, v, result):
        h = self.handles.pop(v.get("handle"), None)
        if h and h["failed"]:
            result.declined.append(h["path"])
            self.confirm(frame, v["decline"].decode())
        else:
            self.confirm(frame, v["confirm"].decode())

    def on_client_DeleteFile(self, frame, v, result):
        path = v["path"].decode()
        if os.path.exists(path):
            os.unlink(path)
        if "confirm" in v:
            self.confirm(frame, v["confirm"].decode())

    def on_client_ChmodFile(self, frame, v, result):
        path = v["path"].decode()
        if os.path.exists(path):
            os.chmod(path, 0o644 if v.get("perms") == b"rw" else 0o444)

    # --- file checks: the type of a new file (text unless it holds a NUL) ---
    def on_client_CheckFile(self, frame, v, result):
        path = v["path"].decode()
        kind = "text"
        if os.path.exists(path):
            with open(path, "rb") as f:
                kind = "binary" if b"\0" in f.read() else "text"
        self.confirm(frame, v["confirm"].decode(), type=kind, status="exists")

    def on_client_InputData(self, frame, v, result):
        self.confirm(frame, v["confirm"].decode(), data=self.input)

    def on_client_SendFile(self, frame, v, result):
        path = v["path"].decode()
        if self.decline_sends or not os.path.exists(path):
            result.declined.append(path)
            self.confirm(frame, v["open"].decode())
            self.confirm(frame, v["decline"].decode())
            return
        with open(path, "rb") as f:
            data = f.read()
        self.confirm(frame, v["open"].decode(), fileSize=str(len(data)))
        for off in range(0, len(data), 65536):
            self.send([(b"handle", v["handle"]), (b"data", data[off:off + 65536]), (b"func", v["write"])])
        digest = md5(data)
        if self.corrupt_next_send:
            self.corrupt_next_send = False
            digest = md5(b"something else")
        self.confirm(frame, v["confirm"].decode(), digest=digest, fileSize=str(len(data)))

    # --- reconcile ---
    def on_client_ReconcileEdit(self, frame, v, result):
        path = v["path"].decode()
        if not os.path.exists(path):
            status = "missing"
        else:
            with open(path, "rb") as f:
                status = "same" if md5(f.read()) == v.get("digest", b"").decode() else "exists"
        self.known = getattr(self, "known", set()) | {path}
        self.confirm(frame, v["confirm"].decode(), status=status)

    def on_client_ReconcileAdd(self, frame, v, result):
        found = []
        for top, _, names in os.walk(v["dir"].decode()):
            found += [os.path.join(top, n) for n in names]
        new = sorted(set(found) - getattr(self, "known", set()))
        extra = {"file%d" % i: p for i, p in enumerate(new)}
        self.confirm([(n, val) for n, val in frame if n in (b"confirm",)], v["confirm"].decode(), **extra)

    def on_client_ReconcileFlush(self, frame, v, result):
        self.known = set()
