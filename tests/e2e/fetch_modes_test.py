#!/usr/bin/env python3
"""The two fetch modes against a real regtest node, past MWEB activation: the
block mode stores exactly what the transaction mode stores, and a block-mode
sync killed in the middle resumes to the same index."""

import os
import signal
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "scripts"))
import expected  # noqa: E402
import harness  # noqa: E402


class FetchModes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.node, cls.chain = expected.start_chain_node(cls, txs=600, per_block=60, threads=4, mweb=True)
        cls.last = cls.chain["tip"] - 1

    def service(self, mode, dbpath):
        files = expected.coin_files(["BTC"], "127.0.0.1", self.node.rpcport, dbpath, user=expected.USER,
                                    password=expected.PASSWORD)
        files = {d: text + '\n[sync]\nFetchMode = "%s"\n' % mode for d, text in files.items()}
        svc = harness.Service(coins=["BTC"], coin_files=files, loglevel="ERROR")
        self.addCleanup(svc.cleanup)
        return svc

    def mirror(self, mode, dbpath):
        """Syncs the whole chain into a fresh index; returns its entries."""
        svc = self.service(mode, dbpath).start().wait_listening()
        expected.wait_mirrored(svc, "BTC", self.last)
        svc.stop()
        self.assertIn("sync config: FetchMode:%s FetchConcurrency:8" % mode, svc.stdout())
        return expected.read_dump(os.path.join(svc.tmp, dbpath, "bitcoindb"))

    def assertSameIndex(self, got, want):
        self.assertEqual(expected.entry_differences(got, want), ([], [], []))
        self.assertEqual(got, want)

    def test_block_mode_stores_what_transaction_mode_stores(self):
        per_transaction = self.mirror("transaction", "./data")
        per_block = self.mirror("block", "./data")
        self.assertEqual(per_transaction["backupblockcount"], str(self.last))
        self.assertSameIndex(per_block, per_transaction)

    def test_killed_block_mode_sync_resumes_to_the_same_index(self):
        want = self.mirror("block", "./data")
        svc = self.service("block", "./data").start()
        deadline = time.monotonic() + 60
        while "Parse Blockheight:" not in svc.stdout():
            self.assertIsNone(svc.proc.poll(), "the service ended")
            self.assertLess(time.monotonic(), deadline, "no block mirrored")
            time.sleep(0.002)
        os.kill(svc.proc.pid, signal.SIGKILL)
        svc.proc.wait()
        svc._close_files()
        mirrored_before_kill = svc.stdout().count("Parse Blockheight:")

        # The same working directory, so the same index, started again.
        svc.start().wait_listening()
        expected.wait_mirrored(svc, "BTC", self.last)
        svc.stop()
        got = expected.read_dump(os.path.join(svc.tmp, "data", "bitcoindb"))
        self.assertSameIndex(got, want)
        self.assertGreater(mirrored_before_kill, 0)


if __name__ == "__main__":
    unittest.main()
