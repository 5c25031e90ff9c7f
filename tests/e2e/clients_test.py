#!/usr/bin/env python3
"""What clients use beyond the plain routes, against a real regtest node:
address paging (limit, after, next) byte for byte against the unpaged reply,
the mirrored height of the block height route, the Python client package
(installed with pip, without network access) and scripts/query's exit
status."""

import json
import os
import subprocess
import sys
import shutil
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(SOURCE, "scripts"))
sys.path.insert(0, os.path.join(SOURCE, "clients", "python"))
import expected  # noqa: E402
import harness  # noqa: E402
import txgleaner_client  # noqa: E402

R45 = expected.error_reply(45, "parments error")
QUERY = os.path.join(SOURCE, "scripts", "query")
PACKAGE = os.path.join(SOURCE, "clients", "python")


def page_reply(txids, more):
    reply = {"cointype": "BTC", "errcode": 0, "txcount": len(txids), "txids": txids}
    if more:
        reply["next"] = txids[-1]
    return expected.go_json(reply).encode("utf-8")


class ClientsTest(unittest.TestCase):
    """One node whose mining address has a few hundred transactions (its
    coinbases and the wallet's spends of them), mirrored by one BTC service."""

    @classmethod
    def setUpClass(cls):
        cls.node, cls.summary = expected.start_chain_node(cls, txs=0)
        cls.busy = cls.summary["mining_address"]
        cls.node.rpc("generatetoaddress", 250, cls.busy)
        w = cls.summary["wallet"]
        cls.node.rpc("sendtoaddress", cls.node.rpc("getnewaddress", wallet=w), 30, wallet=w)
        cls.node.rpc("generatetoaddress", 2, cls.busy)
        cls.count = cls.node.rpc("getblockcount")
        cls.last = cls.count - 1
        files = expected.coin_files(["BTC"], "127.0.0.1", cls.node.rpcport, "./data",
                                    user=expected.USER, password=expected.PASSWORD)
        cls.svc = harness.Service(coins=["BTC"], coin_files=files, loglevel="ERROR").start().wait_listening()
        cls.addClassCleanup(cls.svc.cleanup)
        expected.wait_mirrored(cls.svc, "BTC", cls.last)
        cls.chain = expected.Chain(cls.node, cls.last)
        cls.txids = sorted(cls.chain.addresses[cls.busy])
        cls.url = "http://127.0.0.1:%d" % cls.svc.port

    def post(self, route, **members):
        return self.svc.post_signed(expected.ROUTE + route, "BTC", **members)

    # --- paging --------------------------------------------------------------

    def test_pages_list_what_the_unpaged_reply_does(self):
        self.assertGreater(len(self.txids), 300)
        unpaged = self.post("address", address=self.busy).body
        self.assertEqual(unpaged, self.chain.address_reply(self.busy))
        for limit in (1, 7, 100, len(self.txids), 10000):
            listed, members = [], {"limit": limit}
            while True:
                body = self.post("address", address=self.busy, **members).body
                page = json.loads(body)
                want = self.txids[len(listed):len(listed) + limit]
                more = len(listed) + len(want) < len(self.txids)
                self.assertEqual(body, page_reply(want, more), (limit, len(listed)))
                listed += page["txids"]
                if "next" not in page:
                    break
                members = {"limit": limit, "after": page["next"]}
            self.assertEqual(listed, self.txids, limit)

    def test_page_starts(self):
        t = self.txids
        other = sorted(self.chain.addresses[self.summary["payment"]["address"]])[0]
        cases = [
            ("after the last txid", {"after": t[-1]}, [], False),
            ("after the last txid, with a limit", {"after": t[-1], "limit": 5}, [], False),
            ("a prefix of a txid", {"after": t[40][:30], "limit": 3}, t[40:43], True),
            ("just past a txid", {"after": t[40] + "0", "limit": 3}, t[41:44], True),
            ("a txid of another address", {"after": other, "limit": 2},
             [x for x in t if x > other][:2], len([x for x in t if x > other]) > 2),
            ("the empty text", {"after": "", "limit": 2}, t[:2], True),
            ("above every txid", {"after": "g"}, [], False),
            ("only after: the default limit holds them all", {"after": t[9]}, t[10:], False),
            ("the last page is full", {"after": t[-4], "limit": 3}, t[-3:], False),
            ("nulls count as absent", {"after": None, "limit": None}, None, None),
        ]
        for name, members, want, more in cases:
            body = self.post("address", address=self.busy, **members).body
            expect = self.chain.address_reply(self.busy) if want is None else page_reply(want, more)
            self.assertEqual(body, expect, name)

    def test_bad_paging_values(self):
        for members in ({"limit": 0}, {"limit": 10001}, {"limit": -3}, {"limit": 2.5}, {"limit": "10"},
                        {"limit": True}, {"after": 12}, {"after": ["x"]}, {"after": {"txid": "x"}},
                        {"limit": 5, "after": False}):
            self.assertEqual(self.post("address", address=self.busy, **members).body, R45, members)

    # --- mirrored height -----------------------------------------------------

    def test_block_height_with_the_mirrored_height(self):
        plain = expected.height_reply(self.count)
        self.assertEqual(self.post("blockheight").body, plain)
        self.assertEqual(self.post("blockheight", mirrored=False).body, plain)
        self.assertEqual(self.post("blockheight", mirrored=True).body,
                         ('{"blocknum":%d,"cointype":"BTC","errcode":0,"mirroredheight":%d}'
                          % (self.count, self.last)).encode())
        self.assertEqual(self.post("blockheight", mirrored="yes").body, R45)

    # --- the Python client ---------------------------------------------------

    def test_client_routes(self):
        with txgleaner_client.Client(self.url, self.svc.key, "BTC") as c:
            self.assertEqual(c.blockheight(), json.loads(expected.height_reply(self.count)))
            self.assertEqual(c.blockheight(mirrored=True)["mirroredheight"], self.last)
            h = self.summary["payment"]["height"]
            block = json.loads(self.chain.block_reply(h))
            self.assertEqual(c.block(h), block)
            self.assertEqual(c.block(str(h)), block)
            self.assertEqual(c.block(self.chain.blocks[h]["hash"]), block)
            txid = self.summary["payment"]["txid"]
            self.assertEqual(c.transaction(txid), json.loads(self.chain.trans_reply(txid)))
            self.assertEqual(c.address(self.busy), json.loads(self.chain.address_reply(self.busy)))
            page = c.address(self.busy, limit=10, after=self.txids[4])
            self.assertEqual((page["txids"], page["next"]), (self.txids[5:15], self.txids[14]))
            pages = list(c.address_pages(self.busy, limit=50))
            self.assertEqual(len(pages), -(-len(self.txids) // 50))
            self.assertNotIn("next", pages[-1])
            self.assertEqual(list(c.address_txids(self.busy, limit=37)), self.txids)

    def test_client_errors(self):
        c = txgleaner_client.Client(self.url, self.svc.key, "BTC")
        wrong_key = txgleaner_client.Client(self.url, "wrong key")
        other_coin = txgleaner_client.Client(self.url, self.svc.key, "XYZ")
        for client in (c, wrong_key, other_coin):
            self.addCleanup(client.close)
        cases = [
            (lambda: c.block(self.count), 49, "parsed blockheight %d" % self.last),
            (lambda: c.transaction("00"), 42, "query trans by txid err"),
            (lambda: c.address(self.busy, limit=0), 45, "parments error"),
            (wrong_key.blockheight, 3, "无权限"),
            (other_coin.blockheight, 9, "init driver error"),
        ]
        for call, code, message in cases:
            with self.assertRaises(txgleaner_client.ErrorReply) as raised:
                call()
            self.assertEqual((raised.exception.errcode, raised.exception.message), (code, message))
        # The kept connection still serves after error replies.
        self.assertEqual(c.blockheight()["blocknum"], self.count)
        with self.assertRaises(txgleaner_client.TransportError):
            txgleaner_client.Client("127.0.0.1:%d" % harness.free_port(), "k").blockheight()

    def test_client_installs_with_pip_offline(self):
        for extra in ([], ["--no-build-isolation"]):
            target = tempfile.mkdtemp(prefix="txg-pip-")
            self.addCleanup(shutil.rmtree, target, ignore_errors=True)
            env = dict(os.environ, PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
            env.pop("PIP_FIND_LINKS", None)
            done = subprocess.run([sys.executable, "-m", "pip", "install", "--no-index", "--quiet",
                                   "--target", target] + extra + [PACKAGE],
                                  env=env, capture_output=True, timeout=120)
            self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace"))
            script = ("import sys, txgleaner_client as t\n"
                      "assert t.__file__.startswith(sys.argv[1]), t.__file__\n"
                      "print(t.Client(sys.argv[2], sys.argv[3]).blockheight(mirrored=True)['mirroredheight'])\n")
            run = subprocess.run([sys.executable, "-c", script, target, self.url, self.svc.key],
                                 env=dict(env, PYTHONPATH=target), cwd=target, capture_output=True, timeout=60)
            self.assertEqual((run.returncode, run.stdout), (0, b"%d\n" % self.last), run.stderr)

    def test_the_signature_example_of_the_api_reference(self):
        with open(os.path.join(SOURCE, "docs", "api.md"), encoding="utf-8") as f:
            doc = f.read()
        digest = "213084118837171daf81deceec922d068d758f9a"
        self.assertIn("| signature | `%s` |" % digest, doc)
        with harness.Service(key="txgleaner-demo-key") as svc:
            svc.start().wait_listening()
            body = ('{"timestamp":"1700000000","signature":"%s","cointype":"LTC","address":"x","limit":2}'
                    % digest).encode()
            # Accepted: answered by the coin look-up, as this service runs no coin.
            self.assertEqual(svc.request("POST", "/v1/txdepot/address", body).body,
                             expected.error_reply(9, "init driver error"))
            other_time = body.replace(b"1700000000", b"1700000001")
            self.assertEqual(svc.request("POST", "/v1/txdepot/address", other_time).body,
                             expected.error_reply(3, "无权限"))

    # --- scripts/query -------------------------------------------------------

    def test_query_script_exit_status(self):
        conf = os.path.join(self.svc.tmp, "txgleaner.toml")
        closed = "http://127.0.0.1:%d" % harness.free_port()
        key = self.svc.key
        env_access = {"TXG_URL": self.url, "TXG_KEY": key}
        page = page_reply(self.txids[:5], True)
        cases = [
            ("options", ["--url", self.url, "--key", key, "blockheight"], {}, 0,
             expected.height_reply(self.count) + b"\n"),
            ("environment", ["transid", self.summary["payment"]["txid"]], env_access, 0,
             self.chain.trans_reply(self.summary["payment"]["txid"]) + b"\n"),
            ("service file", ["-f", conf, "address", self.busy, "--limit", "5"], {}, 0, page + b"\n"),
            ("options over environment", ["--key", "wrong", "blockheight"], env_access, 1,
             expected.error_reply(3, "无权限") + b"\n"),
            ("error reply", ["--url", self.url, "--key", key, "transid", "00"], {}, 1,
             expected.error_reply(42, "query trans by txid err") + b"\n"),
            ("bad limit", ["address", self.busy, "--limit", "0"], env_access, 1, R45 + b"\n"),
            ("unknown coin", ["--coin", "XYZ", "blockheight"], env_access, 1,
             expected.error_reply(9, "init driver error") + b"\n"),
            ("mirrored", ["blockheight", "--mirrored"], env_access, 0,
             b'{"blocknum":%d,"cointype":"BTC","errcode":0,"mirroredheight":%d}\n' % (self.count, self.last)),
            ("no connection", ["--url", closed, "--key", key, "blockheight"], {}, 3, b""),
            ("no service file", ["-f", os.path.join(self.svc.tmp, "absent.toml"), "blockheight"], {}, 2, b""),
            ("no value", ["blockid"], env_access, 2, b""),
        ]
        base = {k: v for k, v in os.environ.items() if k not in ("TXG_URL", "TXG_KEY")}
        for name, args, env, status, out in cases:
            run = subprocess.run([sys.executable, QUERY] + args, env=dict(base, **env), cwd=self.svc.tmp,
                                 capture_output=True, timeout=60)
            self.assertEqual((run.returncode, run.stdout), (status, out), (name, run.stderr))


if __name__ == "__main__":
    unittest.main()
