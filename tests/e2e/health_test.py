#!/usr/bin/env python3
"""What /health says when the node misbehaves, against a real regtest node:
a node whose chain became shorter than the index, and a node that fails for
a while and then answers again."""

import json
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "scripts"))
import expected  # noqa: E402
import harness  # noqa: E402
from admin_test import health, start_service, wait_for  # noqa: E402


def status_of(svc, want):
    """The (status, doc) of /health once its BTC state is `want`."""
    return wait_for(lambda: (lambda r: r if r[1]["coins"]["BTC"]["state"] == want else None)(health(svc)),
                    30, "BTC " + want)


class ShortenedChainTest(unittest.TestCase):
    """The node's chain is cut 12 blocks below the mirrored height."""

    @classmethod
    def setUpClass(cls):
        cls.node, _ = expected.start_chain_node(cls, txs=20, per_block=20)
        cls.count = cls.node.rpc("getblockcount")
        cls.svc = start_service(cls.node.rpcport)
        cls.addClassCleanup(cls.svc.cleanup)
        expected.wait_mirrored(cls.svc, "BTC", cls.count - 1)

    def test_an_index_above_the_node_is_not_ready_and_says_why(self):
        mirrored = self.count - 1
        cut = self.node.rpc("getblockhash", mirrored - 11)
        self.node.rpc("invalidateblock", cut)  # the node's count is now mirrored - 12
        self.addCleanup(self.node.rpc, "reconsiderblock", cut)
        shorter = self.node.rpc("getblockcount")
        self.assertEqual(shorter, mirrored - 12)
        status, doc = status_of(self.svc, "ahead of the node")
        btc = doc["coins"]["BTC"]
        self.assertEqual((status, doc["ready"]), (503, False), doc)
        self.assertEqual((btc["mirrored_height"], btc["node_count"]), (mirrored, shorter), doc)
        self.assertEqual(btc["reason"], "the index stands at height %d, above the node's block count %d"
                         % (mirrored, shorter), doc)
        # Nothing was undone: the blocks above the node's tip are still served.
        reply = expected.blockid(self.svc, "BTC", str(mirrored))
        self.assertEqual((reply.status, json.loads(reply.body)["errcode"]), (200, 0))

        self.node.rpc("reconsiderblock", cut)
        status, doc = status_of(self.svc, "in sync")
        self.assertEqual((status, doc["ready"], doc["coins"]["BTC"]["reason"]), (200, True, ""), doc)



class NodeOutageTest(unittest.TestCase):
    """The node cannot be reached for a while, then answers again."""

    @classmethod
    def setUpClass(cls):
        cls.node, _ = expected.start_chain_node(cls, txs=0, per_block=20)
        cls.count = cls.node.rpc("getblockcount")
        cls.relay = harness.NodeRelay(cls.node.rpcport)
        cls.addClassCleanup(cls.relay.close)
        cls.svc = start_service(cls.relay.port)
        cls.addClassCleanup(cls.svc.cleanup)
        expected.wait_mirrored(cls.svc, "BTC", cls.count - 1)

    def test_the_error_is_shown_while_it_holds_and_kept_with_its_time_after(self):
        _, doc = status_of(self.svc, "in sync")
        self.assertEqual((doc["coins"]["BTC"]["error"], doc["coins"]["BTC"]["last_error"]), ("", ""), doc)
        self.assertIsNotNone(doc["coins"]["BTC"]["last_pass_time"], doc)
        self.relay.set_cut(True)
        status, doc = status_of(self.svc, "waiting for the node")
        btc = doc["coins"]["BTC"]
        self.assertEqual(status, 503)
        self.assertIn("127.0.0.1:%d" % self.relay.port, btc["error"], doc)
        self.assertEqual(btc["last_error"], btc["error"], doc)
        self.assertRegex(btc["last_error_time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")

        self.relay.set_cut(False)
        status, doc = status_of(self.svc, "in sync")
        btc = doc["coins"]["BTC"]
        self.assertEqual((status, btc["error"]), (200, ""), doc)
        self.assertIn("127.0.0.1:%d" % self.relay.port, btc["last_error"], doc)
        self.assertIsNotNone(btc["last_error_time"], doc)
        self.assertGreaterEqual(btc["last_pass_time"], btc["last_error_time"], doc)


if __name__ == "__main__":
    unittest.main()
