#!/usr/bin/env python3
"""The regtest node tooling builds the chain the other end-to-end tests rely on."""

import contextlib
import hashlib
import http.server
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

SOURCE_DIR = os.environ.get("TXG_SOURCE_DIR",
                            os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
sys.path.insert(0, os.path.join(SOURCE_DIR, "scripts"))
import regtest_node  # noqa: E402


class BuiltChainTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="txg-node-")
        cls.node = regtest_node.start_node(cls.tmp, regtest_node.free_port(), "u", "pw")
        try:
            cls.s = regtest_node.build_chain(cls.node, txs=60, per_block=25, threads=3,
                                                 mweb=True)
        except BaseException:
            cls.node.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.node.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def tx(self, txid):
        return self.node.rpc("getrawtransaction", txid, 1)

    def block_txids(self, height):
        return self.node.rpc("getblock", self.node.rpc("getblockhash", height))["tx"]

    def height_of(self, txid):
        return self.node.rpc("getblock", self.tx(txid)["blockhash"])["height"]

    def test_chain_is_still_and_below_the_tip(self):
        self.assertEqual(self.node.rpc("getblockcount"), self.s["tip"])
        self.assertEqual(self.node.rpc("getmempoolinfo")["size"], 0)
        # A mirror stops one below the tip; every payment must be mirrorable.
        # Past MWEB activation a block holds its coinbase and its HogEx.
        self.assertEqual(len(self.block_txids(self.s["tip"])), 2)
        for txid in self.s["txids"]:
            self.assertLess(self.height_of(txid), self.s["tip"])
        self.assertEqual(len(self.s["bulk"]["txids"]), 60)
        self.assertEqual(len(set(self.s["txids"])), len(self.s["txids"]))

    def test_mweb_blocks_end_with_hogex(self):
        mw = self.s["mweb"]
        first = self.block_txids(mw["activation_height"])
        self.assertIn(mw["pegin_txid"], first)
        hogex = self.tx(first[-1])
        self.assertIn(mw["pegin_txid"], [v["txid"] for v in hogex["vin"]])
        later = self.tx(self.block_txids(self.s["tip"])[-1])
        self.assertEqual([o["scriptPubKey"]["type"] for o in later["vout"]],
                         ["witness_mweb_hogaddr"])
        self.assertIn(self.block_txids(self.s["tip"] - 1)[-1], [v["txid"] for v in later["vin"]])
        self.assertGreater(self.s["mweb_payment"]["height"], mw["activation_height"])

    def test_one_wallet_answers_the_default_endpoint(self):
        self.assertEqual(self.node.rpc("listwallets"), ["miner"])
        self.assertEqual(self.node.rpc("getwalletinfo")["walletname"], "miner")

    def test_same_block_spends(self):
        sb = self.s["same_block"]
        self.assertEqual(self.height_of(sb["parent"]), sb["height"])
        self.assertIn(sb["parent"], [v["txid"] for v in self.tx(sb["child"])["vin"]])
        # The bulk payments chain their change inside each block as well.
        found = 0
        for h in self.s["bulk"]["heights"]:
            ids = set(self.block_txids(h))
            found += sum(1 for t in ids for v in self.tx(t)["vin"] if v.get("txid") in ids)
        self.assertGreater(found, 0)

    def test_data_output(self):
        outs = self.tx(self.s["op_return"]["txid"])["vout"]
        data = [o for o in outs if o["scriptPubKey"]["type"] == "nulldata"]
        self.assertEqual(len(data), 1)
        self.assertIn(self.s["op_return"]["data"], data[0]["scriptPubKey"]["asm"])
        self.assertNotIn("addresses", data[0]["scriptPubKey"])

    def test_multi_output_payment(self):
        outs = self.tx(self.s["sendmany"]["txid"])["vout"]
        paid = {a for o in outs for a in o["scriptPubKey"].get("addresses", [])}
        self.assertTrue(set(self.s["sendmany"]["addresses"]) <= paid)
        self.assertGreaterEqual(len(outs), len(self.s["sendmany"]["addresses"]))

    def test_address_receiving_in_several_transactions(self):
        mr = self.s["multi_receive"]
        self.assertGreaterEqual(len(mr["txids"]), 3)
        heights = set()
        for txid in mr["txids"]:
            outs = self.tx(txid)["vout"]
            self.assertTrue(any(mr["address"] in o["scriptPubKey"].get("addresses", [])
                                for o in outs), txid)
            heights.add(self.height_of(txid))
        self.assertGreater(len(heights), 1)

    def test_bare_multisig_created_and_spent(self):
        ms = self.s["multisig"]
        out = self.tx(ms["txid"])["vout"][ms["vout"]]["scriptPubKey"]
        self.assertEqual(out["type"], "multisig")
        self.assertEqual(sorted(out["addresses"]), sorted(ms["addresses"]))
        self.assertIsNotNone(ms["spend_txid"])
        vin = self.tx(ms["spend_txid"])["vin"]
        self.assertEqual([(v["txid"], v["vout"]) for v in vin], [(ms["txid"], ms["vout"])])


class CommandLineTest(unittest.TestCase):
    """start/stop as scripts/run uses them, including a restart on old data."""

    def run_cli(self, *args):
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            self.assertEqual(regtest_node.main(list(args)), 0)
        return out.getvalue()

    def test_start_stop_restart(self):
        tmp = tempfile.mkdtemp(prefix="txg-cli-")
        self.addCleanup(shutil.rmtree, tmp, True)
        port = regtest_node.free_port()
        common = ["--datadir", tmp, "--port", str(port), "--user", "u", "--password", "pw"]
        node = regtest_node.Node(tmp, port, "u", "pw")
        self.addCleanup(lambda: regtest_node.read_pid(tmp) and node.stop())

        out = self.run_cli("start", *common, "--chain", "small", "--txs", "4")
        self.assertIn("payment", out)
        tip = node.rpc("getblockcount")
        self.assertIn("already running", self.run_cli("start", *common, "--chain", "small"))
        self.assertEqual(node.rpc("getblockcount"), tip)

        pid = regtest_node.read_pid(tmp)
        node.close()
        self.run_cli("stop", *common)
        self.assertFalse(regtest_node.pid_alive(pid))

        self.run_cli("start", *common, "--chain", "small")
        self.assertEqual(node.rpc("getblockcount"), tip)
        self.assertEqual(node.rpc("getwalletinfo")["walletname"], "miner")
        node.close()
        self.run_cli("stop", *common)
        self.assertIn("not running", self.run_cli("stop", *common))


class QueryScriptTest(unittest.TestCase):
    """scripts/query signs and shapes requests as the service expects."""

    def test_requests(self):
        seen = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"]))
                seen.append((self.path, json.loads(body)))
                self.send_response(200)
                self.end_headers()
                self.wfile.write(b'{"errcode":0}')

            def log_message(self, *args):
                pass

        server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        tmp = tempfile.mkdtemp(prefix="txg-query-")
        self.addCleanup(shutil.rmtree, tmp, True)
        conf = os.path.join(tmp, "svc.toml")
        with open(conf, "w") as f:
            f.write(f'[HttpServer]\nhttpbindaddr = ":{server.server_port}"\n'
                    'SignatureKey = "k3y"\n')

        cases = [
            (["blockheight"], "blockheight", None, "BTC"),
            (["--coin", "LTC", "blockid", "0012"], "blockid", ("blockid", "0012"), "LTC"),
            (["transid", "ab" * 32], "transid", ("transcationid", "ab" * 32), "BTC"),
            (["address", "mfoo"], "address", ("address", "mfoo"), "BTC"),
        ]
        for args, route, member, coin in cases:
            out = subprocess.run([sys.executable, os.path.join(SOURCE_DIR, "scripts", "query"),
                                  "-f", conf, *args], capture_output=True, text=True, check=True)
            self.assertEqual(out.stdout, '{"errcode":0}\n')
            path, body = seen.pop()
            self.assertEqual(path, "/v1/txdepot/" + route)
            expected = {"timestamp", "signature", "cointype"} | ({member[0]} if member else set())
            self.assertEqual(set(body), expected)
            self.assertEqual(body["cointype"], coin)
            if member:
                self.assertEqual(body[member[0]], member[1])
            self.assertEqual(body["signature"],
                             hashlib.sha1((path + body["timestamp"] + "k3y").encode()).hexdigest())


if __name__ == "__main__":
    unittest.main()
