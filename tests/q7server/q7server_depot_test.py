"""Scenarios of the test server's depot: a fixture is loaded, a tiny client of
its own (q7client, struct and hashlib only) runs commands, and each test
asserts on the answers, the frame log and the state the server dumps.

Run by ctest with Q7SERVER_PROGRAM set to the built program."""

import hashlib
import json
import os
import tempfile
import unittest

import q7client
import q7server

PASSWORD = "s3cret"


def fixture(root):
    return {
        "users": [
            {"User": "alice", "Password": PASSWORD},
            {"User": "bob"},
            {"User": "carol", "tickets": [{"ticket": "0123456789ABCDEF0123456789ABCDEF", "expires": 1000}]},
        ],
        "depots": [{"Depot": "depot"}],
        "clients": [{"Client": "ws", "Root": root, "Owner": "alice", "View": ["//depot/... //ws/..."]}],
        "changes": [{"change": 1, "user": "alice", "client": "ws", "desc": "first"},
                    {"change": 2, "user": "alice", "client": "ws", "desc": "second"}],
        "files": [
            {"depotFile": "//depot/a.txt", "change": 1, "content": "alpha\n"},
            {"depotFile": "//depot/dir/b.bin", "change": 1, "type": "binary", "hex": "00ff10"},
            {"depotFile": "//depot/c.txt", "change": 1, "content": "one\n"},
            {"depotFile": "//depot/c.txt", "change": 2, "content": "one\ntwo\n"},
        ],
    }


def md5(data):
    return hashlib.md5(data).hexdigest().upper()


class DepotCase(unittest.TestCase):
    def start(self, script=None, accept=None, fixture_change=None):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.root = os.path.join(self.tmp.name, "ws")
        os.makedirs(self.root)
        doc = fixture(self.root)
        if fixture_change:
            fixture_change(doc)
        path = os.path.join(self.tmp.name, "fixture.json")
        with open(path, "w") as f:
            json.dump(doc, f)
        self.dump_path = os.path.join(self.tmp.name, "state.json")
        args = ["--depot", path, "--dump-state", self.dump_path]
        if accept is not None:
            args += ["--accept", str(accept)]
        self.server = q7server.Server(self.tmp.name, script or {"limit_seconds": 60}, extra_args=args)
        return self.server

    def client(self, **kw):
        kw.setdefault("password", PASSWORD)
        c = q7client.Client(self.server.port, self.root, **kw)
        self.addCleanup(c.sock.close)
        return c

    def dump(self):
        with open(self.dump_path) as f:
            return json.load(f)

    def finish(self, client, status=0):
        client.close()
        self.assertEqual(self.server.wait(), status, self.server.errors())
        if status == 0:
            self.assertEqual(self.server.errors(), [])

    def user(self, name):
        return next(u for u in self.dump()["users"] if u["User"] == name)

    def have(self):
        return self.dump()["clients"][0]["have"]


class LoginTest(DepotCase):
    def test_password_login_issues_a_ticket_that_later_connections_use(self):
        self.start(accept=2)
        first = self.client()
        result = first.run("login")
        self.assertEqual(result.records[0]["User"], "alice")
        self.assertEqual(result.records[0]["TicketExpiration"], "43200")
        tickets = self.user("alice")["tickets"]
        self.assertEqual([t["ticket"] for t in tickets], [first.ticket])
        # The password never crossed the connection, only digests of it.
        prompt = [f for f in self.server.frames("out") if f["func"] == "client-Prompt"][0]
        challenge = q7server.logged_value(next(v for v in prompt["vars"] if v["name"] == "digest")).decode()
        answer = [f for f in self.server.frames("in") if f["func"] == "dm-Login"][0]
        sent = q7server.logged_value(next(v for v in answer["vars"] if v["name"] == "data")).decode()
        self.assertEqual(sent, md5((md5((md5(PASSWORD.encode()) + challenge).encode()) + first.address).encode()))
        first.close()

        second = self.client(password="", ticket=first.ticket)
        info = second.run("opened")
        self.assertEqual(info.messages, [])
        self.assertIn("client-Crypto", [f["func"] for f in self.server.frames("out")])
        self.finish(second)

    def test_refusals_carry_the_message_codes_clients_tell_apart(self):
        cases = [
            # name, user, password, ticket, command, (sub-code, unique code)
            ("wrong password at login", "alice", "wrong", "", "login", (38, 7206)),
            ("no password for a command", "alice", "", "", "opened", (21, 7189)),
            ("wrong password for a command", "alice", "wrong", "", "opened", (21, 7189)),
            ("expired ticket", "carol", "", "0123456789ABCDEF0123456789ABCDEF", "opened", (312, 7480)),
        ]
        for name, user, password, ticket, command, codes in cases:
            with self.subTest(name):
                self.start()
                c = self.client(user=user, password=password, ticket=ticket)
                result = c.run(command)
                self.assertEqual(result.codes(), [codes])
                self.assertEqual(result.records, [])
                self.finish(c)

    def test_logout_removes_the_tickets(self):
        self.start()
        c = self.client()
        c.run("login")
        self.assertEqual(len(self.user("alice")["tickets"]), 1)
        c.run("logout")
        self.assertEqual(self.user("alice")["tickets"], [])
        self.finish(c)


class InfoTest(DepotCase):
    def test_info_answers_tagged_without_a_login(self):
        self.start()
        c = self.client(password="")
        result = c.run("info")
        self.assertEqual(len(result.records), 1)
        info = result.records[0]
        self.assertEqual(info["userName"], "alice")
        self.assertEqual(info["clientName"], "ws")
        self.assertEqual(info["clientRoot"], self.root)
        self.assertEqual(info["serverAddress"], c.address)
        self.finish(c)

    def test_unknown_command_and_discover(self):
        self.start()
        c = self.client(password="")
        self.assertEqual(c.run("frobnicate").codes(), [(1023, 8191)])
        self.assertEqual(c.run("discover").messages, [])
        self.finish(c)


class SyncTest(DepotCase):
    def test_sync_writes_three_files_and_the_have_list(self):
        self.start()
        c = self.client()
        preview = c.run("sync", ["-n"])
        self.assertEqual(preview.records[0], {"change": "2", "totalFileCount": "3", "totalFileSize": "17"})
        self.assertEqual(os.listdir(self.root), [])
        self.assertEqual(self.have(), {})

        result = c.run("sync")
        self.assertEqual(sorted(r["depotFile"] for r in result.records[1:]),
                         ["//depot/a.txt", "//depot/c.txt", "//depot/dir/b.bin"])
        with open(os.path.join(self.root, "c.txt"), "rb") as f:
            self.assertEqual(f.read(), b"one\ntwo\n")
        with open(os.path.join(self.root, "dir", "b.bin"), "rb") as f:
            self.assertEqual(f.read(), b"\x00\xff\x10")
        self.assertEqual(self.have(), {"//depot/a.txt": 1, "//depot/c.txt": 2, "//depot/dir/b.bin": 1})
        # Every file went out with the digest the client checks.
        opens = [f for f in self.server.frames("out") if f["func"] == "client-OpenFile"]
        digests = {q7server.logged_value(v).decode() for f in opens for v in f["vars"] if v["name"] == "digest"}
        self.assertEqual(digests, {md5(b"alpha\n"), md5(b"one\ntwo\n"), md5(b"\x00\xff\x10")})

        self.assertEqual(c.run("sync").codes(), [(354, 6498)])
        back = c.run("sync", ["//depot/c.txt@1"])
        self.assertEqual(back.records[1]["action"], "updated")
        self.assertEqual(self.have()["//depot/c.txt"], 1)
        self.finish(c)

    def test_a_wrong_digest_is_declined_and_not_recorded(self):
        self.start(script={"faults": {"wrong_digest": True}})
        c = self.client()
        result = c.run("sync")
        self.assertEqual(len(result.declined), 1)
        self.assertEqual(len(self.have()), 2)
        self.assertIn("declined", [line.get("event") for line in self.server.log()])
        self.finish(c)


class SubmitTest(DepotCase):
    def synced_client(self):
        self.start()
        c = self.client()
        c.run("sync")
        return c

    def test_submit_accepted(self):
        c = self.synced_client()
        opened = c.run("edit", [os.path.join(self.root, "a.txt")])
        self.assertEqual(opened.records[0]["action"], "edit")
        with open(os.path.join(self.root, "a.txt"), "wb") as f:
            f.write(b"alpha\nbeta\n")
        with open(os.path.join(self.root, "d.txt"), "wb") as f:
            f.write(b"new\n")
        self.assertEqual(c.run("add", ["d.txt"]).records[0]["depotFile"], "//depot/d.txt")
        self.assertEqual(c.run("add", ["c.txt"]).codes(), [(294, 6438)])
        self.assertEqual(len(self.dump()["opened"]), 2)

        result = c.run("submit", ["-d", "two files"])
        self.assertEqual(result.records[-1], {"submittedChange": "3"})
        state = self.dump()
        self.assertEqual(state["opened"], [])
        change = next(ch for ch in state["changes"] if ch["change"] == 3)
        self.assertEqual(change["status"], "submitted")
        self.assertEqual(change["desc"], "two files\n")
        self.assertEqual(sorted(change["files"]), ["//depot/a.txt#2", "//depot/d.txt#1"])
        a2 = next(f for f in state["files"] if f["depotFile"] == "//depot/a.txt" and f["rev"] == 2)
        self.assertEqual(a2["digest"], md5(b"alpha\nbeta\n"))
        self.assertEqual(self.have()["//depot/d.txt"], 1)
        self.assertEqual(c.run("changes", ["-m", "1"]).records[0]["change"], "3")
        self.finish(c)

    def test_submit_declined_keeps_the_files_open_in_a_pending_change(self):
        c = self.synced_client()
        c.run("edit", ["a.txt"])
        c.decline_sends = True
        result = c.run("submit", ["-d", "refused"])
        self.assertEqual(result.codes(), [(42, 7210)])
        state = self.dump()
        self.assertEqual([(o["depotFile"], o["change"]) for o in state["opened"]], [("//depot/a.txt", 3)])
        self.assertEqual(next(ch for ch in state["changes"] if ch["change"] == 3)["status"], "pending")
        self.assertEqual(len([f for f in state["files"] if f["depotFile"] == "//depot/a.txt"]), 1)
        self.finish(c)

    def test_a_digest_that_does_not_match_the_content_fails_the_run(self):
        c = self.synced_client()
        c.run("edit", ["a.txt"])
        c.corrupt_next_send = True
        result = c.run("submit", ["-d", "corrupt"])
        self.assertIn((42, 7210), result.codes())
        self.assertEqual(self.dump()["opened"][0]["change"], 3)
        c.close()
        self.assertEqual(self.server.wait(), 1)
        self.assertTrue(any("does not match" in e for e in self.server.errors()))

    def test_nothing_to_submit(self):
        c = self.synced_client()
        self.assertEqual(c.run("submit", ["-d", "empty"]).codes(), [(46, 7214)])
        self.finish(c)


class WorkspaceTest(DepotCase):
    def synced(self):
        self.start()
        c = self.client()
        c.run("sync")
        return c

    def test_reconcile_finds_edits_deletions_and_new_files(self):
        c = self.synced()
        os.chmod(os.path.join(self.root, "a.txt"), 0o644)
        with open(os.path.join(self.root, "a.txt"), "ab") as f:
            f.write(b"more\n")
        os.unlink(os.path.join(self.root, "c.txt"))
        with open(os.path.join(self.root, "new.txt"), "wb") as f:
            f.write(b"new\n")
        expected = [("//depot/a.txt", "edit"), ("//depot/c.txt", "delete"), ("//depot/new.txt", "add")]
        status = c.run("status", ["-m"])
        self.assertEqual(sorted((r["depotFile"], r["action"]) for r in status.records), expected)
        self.assertEqual(next(r for r in status.records if r["action"] == "add")["localFile"],
                         os.path.join(self.root, "new.txt"))
        self.assertEqual(self.dump()["opened"], [])
        c.run("reconcile")
        self.assertEqual(sorted((o["depotFile"], o["action"]) for o in self.dump()["opened"]), expected)
        self.finish(c)

    def test_a_newer_revision_of_an_open_file_must_be_resolved(self):
        def older_have(doc):
            doc["clients"][0]["have"] = {"//depot/c.txt": 1}
            doc["opened"] = [{"client": "ws", "depotFile": "//depot/c.txt", "action": "edit", "rev": 1,
                              "user": "alice"}]
        self.start(fixture_change=older_have)
        c = self.client()
        with open(os.path.join(self.root, "c.txt"), "wb") as f:
            f.write(b"mine\n")
        self.assertEqual(c.run("sync", ["//depot/c.txt"]).codes(), [(351, 6495)])
        refused = c.run("submit", ["-d", "early"])
        self.assertEqual(refused.messages[-1][1].split("\n")[1], "Merges still pending -- use 'resolve' to merge files.")
        self.assertEqual(refused.codes()[-1], (42, 7210))
        pending = c.run("resolve", ["-n"]).records
        self.assertEqual((pending[0]["fromFile"], pending[0]["startFromRev"], pending[0]["endFromRev"]),
                         ("//depot/c.txt", "1", "2"))
        taken = c.run("resolve", ["-at"])
        self.assertEqual(taken.records[0]["how"], "copy from")
        with open(os.path.join(self.root, "c.txt"), "rb") as f:
            self.assertEqual(f.read(), b"one\ntwo\n")
        self.assertEqual(c.run("resolve", ["-n"]).codes(), [(1016, 8184)])
        self.assertEqual(c.run("submit", ["-c", "3"]).records[-1], {"submittedChange": "3"})
        self.finish(c)

    def test_passwd_then_login_with_the_new_password(self):
        self.start(accept=2)
        c = self.client()
        c.run("opened")
        c.password = "new-one"
        # The old password is asked first: the prompt answers with "new-one" too, so it is refused.
        self.assertEqual(c.run("passwd").codes(), [(38, 7206)])
        answers = iter([PASSWORD, "new-one", "new-one"])
        original = c.on_client_Prompt

        def prompt(frame, v, result):
            c.password = next(answers)
            original(frame, v, result)
        c.on_client_Prompt = prompt
        self.assertEqual(c.run("passwd").messages[0][1], "Password updated.")
        self.assertEqual(self.user("alice")["Password"], md5(b"new-one"))
        fresh = self.client(password="new-one")
        self.assertEqual(fresh.run("login").records[0]["User"], "alice")
        fresh.close()
        c.close()
        self.assertEqual(self.server.wait(), 0, self.server.errors())


class ListingTest(DepotCase):
    def test_listings_carry_the_keys_records_read(self):
        def with_stream(doc):
            doc["streams"] = [{"Stream": "//streams/main", "Owner": "alice"},
                              {"Stream": "//streams/dev", "Type": "development", "Parent": "//streams/main"}]
            doc["depots"].append({"Depot": "streams", "Type": "stream"})
        self.start(fixture_change=with_stream)
        c = self.client()
        c.run("sync")
        c.run("edit", ["-t", "+l", "a.txt"])
        cases = [
            # command, arguments, the keys of the first record
            ("fstat", ["//depot/a.txt"], ["depotFile", "clientFile", "isMapped", "headAction", "headType", "headTime",
                                          "headRev", "headChange", "headModTime", "fileSize", "digest", "haveRev",
                                          "action", "actionOwner", "change", "type", "workRev", "ourLock"]),
            ("files", ["//depot/..."], ["depotFile", "rev", "change", "action", "type", "time"]),
            ("opened", [], ["depotFile", "clientFile", "rev", "haveRev", "action", "change", "type", "user", "client",
                            "ourLock"]),
            ("changes", ["-l"], ["change", "time", "user", "client", "status", "changeType", "path", "desc"]),
            ("describe", ["2"], ["change", "user", "client", "time", "desc", "status", "changeType", "depotFile0",
                                 "action0", "type0", "rev0", "fileSize0", "digest0"]),
            ("depots", [], ["name", "time", "type", "map", "desc", "depth"]),
            ("users", [], ["User", "Email", "Update", "Access", "FullName", "Type", "Password"]),
            ("clients", [], ["client", "Update", "Access", "Owner", "Host", "Description", "Root", "Options",
                             "SubmitOptions", "LineEnd", "Type"]),
        ]
        for command, args, keys in cases:
            with self.subTest(command):
                result = c.run(command, args)
                self.assertEqual(result.messages, [])
                self.assertEqual(list(result.records[0]), keys)
        self.assertEqual(c.run("opened").records[0]["type"], "text+l")
        streams = c.run("streams").records
        self.assertEqual([(r["Stream"], r["Type"], r["Parent"]) for r in streams],
                         [("//streams/dev", "development", "//streams/main"), ("//streams/main", "mainline", "none")])
        self.assertEqual(c.run("stream", ["-o", "//streams/nope"]).codes(), [(508, 6652)])
        self.assertEqual(c.run("fstat", ["//depot/nope"]).codes(), [(375, 6519)])
        self.assertEqual(c.run("lock", ["c.txt"]).codes(), [(382, 6526)])
        self.assertEqual(c.run("unlock", ["a.txt"]).records[0]["depotFile"], "//depot/a.txt")
        self.assertFalse(self.dump()["opened"][0]["locked"])
        self.assertEqual(c.run("reopen", ["-t", "+l", "a.txt"]).records[0]["type"], "text+l")
        self.assertTrue(self.dump()["opened"][0]["locked"])
        reverted = c.run("revert", ["a.txt"]).records[0]
        self.assertEqual((reverted["action"], reverted["oldAction"]), ("reverted", "edit"))
        self.assertIn("unlocked", reverted)
        self.assertEqual(self.dump()["opened"], [])
        self.finish(c)

    def test_login_status_and_untagged_output(self):
        self.start()
        c = self.client()
        c.run("login")
        status = c.run("login", ["-s"]).records[0]
        self.assertEqual(status["User"], "alice")
        self.assertLessEqual(int(status["TicketExpiration"]), 43200)
        plain = c.run("info", tag=False)
        self.assertIn("userName: alice", plain.lines)
        # A twelve-hour ticket reads "12 hours 0 minutes" or "11 hours 59 minutes", by the second.
        self.assertRegex(c.run("login", ["-s"], tag=False).messages[0][1],
                         r"^User alice ticket expires in (12 hours 0|11 hours 59) minutes")
        self.finish(c)


class SessionTest(DepotCase):
    def test_pipelined_commands_are_answered_in_order(self):
        self.start()
        c = self.client()
        # Three commands sent before any answer is read; the first needs the
        # client's answers (the login challenge, the file acknowledgements)
        # while the other two already wait behind it.
        c.start("sync")
        c.start("info")
        c.start("opened", ["//depot/..."])
        synced, info, opened = c.finish(), c.finish(), c.finish()
        self.assertEqual(len(synced.records), 4)
        self.assertEqual(info.records[0]["userName"], "alice")
        self.assertEqual(opened.codes(), [(382, 6526)])
        commands = [line["name"] for line in self.server.log() if line.get("event") == "command"]
        self.assertEqual(commands, ["sync", "info", "opened"])
        self.assertEqual(len(self.have()), 3)
        self.finish(c)

    def test_a_script_takes_over_a_command_and_the_rest_falls_through(self):
        script = {"commands": [{"command": "info", "steps": [
            {"op": "send", "func": "client-FstatInfo", "vars": {"scripted": "yes"}}]}]}
        self.start(script=script)
        c = self.client()
        self.assertEqual(c.run("info").records, [{"scripted": "yes"}])
        self.assertEqual(len(c.run("sync").records), 4)
        self.finish(c)

    def test_specs_round_trip(self):
        self.start()
        c = self.client()
        spec = c.run("client", ["-o"]).records[0]
        self.assertEqual((spec["Client"], spec["Root"], spec["View0"]), ("ws", self.root, "//depot/... //ws/..."))
        c.input = "Client:\tws2\n\nRoot:\t%s/other\n\nView:\n\t//depot/dir/... //ws2/...\n" % self.tmp.name
        self.assertEqual(c.run("client", ["-i"]).messages[0][1], "Client ws2 saved.")
        self.assertEqual([r["client"] for r in c.run("clients").records], ["ws", "ws2"])
        c.input = "Change:\tnew\n\nDescription:\n\tpending work\n"
        self.assertEqual(c.run("change", ["-i"]).messages[0][1], "Change 3 created.")
        self.assertEqual(c.run("changes", ["-s", "pending"]).records[0]["desc"], "pending work\n")
        self.finish(c)


class BoundsTest(DepotCase):
    def start_with(self, *switches):
        self.start()
        # start() ran a server already: replace it by one with the switches.
        self.server.process.kill()
        self.server.wait()
        args = ["--depot", os.path.join(self.tmp.name, "fixture.json"), "--dump-state", self.dump_path]
        self.server = q7server.Server(self.tmp.name, {"limit_seconds": 60}, extra_args=args + list(switches))

    def test_a_silent_client_is_given_up_at_the_idle_limit(self):
        self.start_with("--idle-seconds", "1")
        c = self.client()
        self.assertEqual(self.server.wait(), 1)
        self.assertTrue(any("idle limit" in e for e in self.server.errors()), self.server.errors())
        c.sock.close()

    def test_serving_until_idle_takes_several_connections_at_once(self):
        self.start_with("--accept", "0", "--idle-seconds", "1")
        first = self.client()
        first.run("login")
        second = self.client(password="", ticket=first.ticket)
        self.assertEqual(second.run("info").records[0]["userName"], "alice")
        first.run("sync")
        first.close()
        second.close()
        self.assertEqual(self.server.wait(), 0, self.server.errors())
        conns = {line["conn"] for line in self.server.log() if line.get("event") == "accepted"}
        self.assertEqual(conns, {0, 1})

    def test_the_connection_cap_ends_the_run(self):
        self.start_with("--accept", "0", "--max-connections", "1")
        c = self.client()
        c.run("info")
        c.close()
        self.assertEqual(self.server.wait(), 0, self.server.errors())


class FaultTest(DepotCase):
    def sync_with(self, faults):
        self.start(script={"limit_seconds": 20, "faults": faults})
        c = self.client()
        c.sock.settimeout(5)
        return c

    def out_funcs(self):
        return [f["func"] for f in self.server.frames("out")]

    def test_drop_mid_file(self):
        c = self.sync_with({"drop_mid_file": True})
        with self.assertRaises(EOFError):
            c.run("sync")
        self.assertEqual(self.server.wait(), 0, self.server.errors())
        self.assertNotIn("client-CloseFile", self.out_funcs())
        self.assertEqual(self.have(), {})

    def test_never_answer(self):
        c = self.sync_with({"never_answer": True})
        c.start("info")
        with self.assertRaises(OSError):
            c.finish()
        c.sock.close()
        self.server.wait()
        self.assertIn("never-answer", [line.get("event") for line in self.server.log()])

    def test_sent_file_faults(self):
        cases = [
            # fault, what the first file-writing frames look like
            ("outside_path", lambda frames: not frames[0]["path"].startswith(self.root + "/")),
            ("link_out", lambda frames: frames[0]["type"] == "4"),
            ("too_many_handles", lambda frames: len({f["handle"] for f in frames}) == 12),
        ]
        for fault, check in cases:
            with self.subTest(fault):
                c = self.sync_with({fault: True})
                c.run("sync")
                c.close()
                self.server.wait()
                frames = [{v["name"]: v.get("value", "") for v in f["vars"]} for f in self.server.frames("out")
                          if f["func"] == "client-OpenFile"]
                self.assertTrue(check(frames), frames)

    def test_oversized_var_partial(self):
        c = self.sync_with({"oversized_var_partial": True})
        with self.assertRaises(ValueError):
            c.run("sync")
        c.sock.close()
        self.server.wait()
        self.assertIn("client-WriteVarPartial", self.out_funcs())


if __name__ == "__main__":
    unittest.main()
