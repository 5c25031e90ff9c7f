#!/usr/bin/env python3
"""The sample node configuration for real nodes (packaging/nodes/) against a
real litecoind: the RPC user it limits with rpcwhitelist can make every call
the service makes, in both fetch modes and for the queries, and no other."""

import hashlib
import hmac
import os
import re
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(SOURCE, "scripts"))
import expected  # noqa: E402
import harness  # noqa: E402
import regtest_node  # noqa: E402

SAMPLES = os.path.join(SOURCE, "packaging", "nodes")
SERVICE_USER, SERVICE_PASSWORD = "txgleaner", "sample-user-password"


def sample_settings(name):
    """{option: value} of the sample's active lines, and its commented ones."""
    active, commented = {}, {}
    with open(os.path.join(SAMPLES, name)) as f:
        for line in f:
            m = re.match(r"^(#?)([a-z]+)=(.*)$", line.strip())
            if m:
                (commented if m.group(1) else active)[m.group(2)] = m.group(3)
    return active, commented


def rpcauth(user, password, salt="5f3c0e8a9b1d2c4e6f708192a3b4c5d6"):
    """The rpcauth value the node's rpcauth.py makes: user:salt$HMAC-SHA256(salt, password)."""
    digest = hmac.new(salt.encode(), password.encode(), hashlib.sha256).hexdigest()
    return "%s:%s$%s" % (user, salt, digest)


class LitecoinSample(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        active, _ = sample_settings("litecoin.conf")
        cls.whitelist = active["rpcwhitelist"]
        # The sample's RPC settings as command-line options; the rpcauth line
        # made for a known password. The test's own user (of litecoin.conf)
        # stays unrestricted through rpcwhitelistdefault=0 and builds the chain.
        args = ["-%s=%s" % (k, active[k]) for k in ("rpcwhitelist", "rpcwhitelistdefault",
                                                    "rpcthreads", "rpcworkqueue")]
        args.append("-rpcauth=" + rpcauth(SERVICE_USER, SERVICE_PASSWORD))
        nodedir = tempfile.mkdtemp(prefix="txg-node-")
        cls.addClassCleanup(shutil.rmtree, nodedir, ignore_errors=True)
        cls.node = regtest_node.start_node(nodedir, regtest_node.free_port(), expected.USER, expected.PASSWORD,
                                           extra_args=args)
        cls.addClassCleanup(cls.node.stop)
        cls.chain = regtest_node.build_chain(cls.node, txs=40, per_block=20)
        cls.debug_log = os.path.join(nodedir, "regtest", "debug.log")

    def test_the_limited_user_serves_both_fetch_modes_and_the_queries(self):
        last = self.chain["tip"] - 1
        log_start = os.path.getsize(self.debug_log)
        for mode in ("block", "transaction"):
            with self.subTest(mode=mode):
                files = expected.coin_files(["LTC"], "127.0.0.1", self.node.rpcport, "./data",
                                            user=SERVICE_USER, password=SERVICE_PASSWORD)
                files = {d: text + '[sync]\nFetchMode = "%s"\n' % mode for d, text in files.items()}
                svc = harness.Service(coins=["LTC"], coin_files=files, loglevel="ERROR")
                self.addCleanup(svc.cleanup)
                svc.start().wait_listening()
                expected.wait_mirrored(svc, "LTC", last)
                tip_hash = self.node.rpc("getblockhash", last)
                self.assertIn(b'"errcode":0', expected.blockid(svc, "LTC", tip_hash).body)
                reply = svc.post_signed(expected.ROUTE + "blockheight", "LTC")
                self.assertEqual(reply.body, expected.height_reply(self.chain["tip"], "LTC"))
                svc.stop()
                self.assertIn("FetchMode:%s" % mode, svc.stdout())
        # The node logs every call the whitelist refuses.
        with open(self.debug_log, errors="replace") as f:
            f.seek(log_start)
            self.assertEqual(re.findall(r"not allowed to call method \S+", f.read()), [])

    def test_the_limited_user_is_refused_other_calls(self):
        client = regtest_node.Rpc(self.node.rpcport, SERVICE_USER, SERVICE_PASSWORD)
        self.addCleanup(client.close)
        self.assertIsInstance(client.call("getblockcount"), int)
        with self.assertRaises(regtest_node.RpcError) as refused:
            client.call("getnetworkinfo")
        self.assertEqual(refused.exception.code, 403)


class AllSamples(unittest.TestCase):
    def test_each_node_sample_limits_the_user_to_the_same_calls(self):
        calls = "txgleaner:getwalletinfo,getblockcount,getblockhash,getblock,getrawtransaction,getrawmempool"
        for name in ("bitcoin.conf", "bitcoin-cash.conf", "litecoin.conf"):
            active, commented = sample_settings(name)
            self.assertEqual(active.get("rpcwhitelist", commented.get("rpcwhitelist")), calls, name)
            self.assertEqual(int(active["rpcthreads"]), 8, name)
            self.assertGreaterEqual(int(active["rpcworkqueue"]), 64, name)
            self.assertEqual(active["rpcbind"], "127.0.0.1", name)


if __name__ == "__main__":
    unittest.main()
