#!/usr/bin/env python3
"""The benchmarks' own helpers where a fault would give a wrong figure
rather than a failure: the memory cap (bench/memcap.py) holds a process
to its limit and leaves nothing behind, a run's coin settings land in the
tables the coin file already has, bench/scale reads its settings lists, and
bench/query finds the chain of an index bench/scale kept."""

import importlib.machinery
import importlib.util
import json
import os
import shutil
import subprocess
import sys
import tempfile
import types
import unittest
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True
import benchlib  # noqa: E402
import memcap  # noqa: E402


def load_script(name):
    loader = importlib.machinery.SourceFileLoader("bench_" + name, os.path.join(HERE, name))
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader("bench_" + name, loader))
    loader.exec_module(module)
    return module


class MemoryCapTest(unittest.TestCase):
    def setUp(self):
        why = memcap.MemoryCap.check()
        if why:
            self.skipTest(f"no memory group can be made here: {why}")

    def run_capped(self, limit_mib, touch_mib):
        cap = memcap.MemoryCap(limit_mib << 20, f"txg-helpers-test-{os.getpid()}").create()
        try:
            code = ("import sys\nx = bytearray(%d << 20)\nfor i in range(0, len(x), 4096): x[i] = 1\n"
                    "print(open('/proc/self/cgroup').read())" % touch_mib)
            proc = subprocess.run(cap.wrap([sys.executable, "-c", code]), stdout=subprocess.PIPE, text=True)
            return proc, cap.stats(), cap.dir
        finally:
            cap.remove()

    def test_a_process_is_held_to_its_limit_and_the_group_is_removed(self):
        for limit, touch, killed in ((128, 32, False), (64, 160, True)):
            with self.subTest(limit=limit, touch=touch):
                proc, stats, group = self.run_capped(limit, touch)
                self.assertEqual(proc.returncode != 0, killed, proc)
                if not killed:  # it ran inside the group, from its start
                    self.assertIn(os.path.basename(group), proc.stdout)
                self.assertEqual(stats["limit_bytes"], limit << 20)
                self.assertGreater(stats["peak_bytes"], 0)
                self.assertFalse(os.path.exists(group))


class MemoryCapRefusalTest(unittest.TestCase):
    def test_neither_cgroup_version_is_refused_with_the_reason(self):
        with mock.patch.object(memcap, "V2_ROOT", "/nonexistent"), \
                mock.patch.object(memcap, "_v1_memory_dir", lambda: None):
            why = memcap.MemoryCap.check()
        self.assertIn("no cgroup v2", why)
        self.assertIn("no cgroup v1 memory hierarchy", why)


class CoinSettingsTest(unittest.TestCase):
    def coin_file(self, **kw):
        node = types.SimpleNamespace(rpcuser="u", rpcpassword="p", rpcport=1)
        run = benchlib.ServiceRun("/bin/true", node, **kw)
        try:
            with open(os.path.join(run.tmp, "src", "bitcoin", "bitcoin.toml")) as f:
                return f.read()
        finally:
            shutil.rmtree(run.tmp)

    def test_settings_join_the_tables_the_file_has_or_add_their_own(self):
        text = self.coin_file(fetch_mode="block", coin_settings={
            "sync": {"OutputCacheMiB": 32}, "db": {"WriteBufferMiB": 64}, "query": {"NodeCallsInFlight": 2}})
        tables = [line for line in text.splitlines() if line.startswith("[")]
        self.assertEqual(len(tables), len(set(tables)), text)  # no table twice: TOML refuses that
        for table, line in (("[sync]", "OutputCacheMiB = 32"), ("[db]", "WriteBufferMiB = 64"),
                            ("[query]", "NodeCallsInFlight = 2")):
            section = text.split(table + "\n", 1)[1].split("\n[", 1)[0]
            self.assertIn(line, section, text)
        self.assertIn('FetchMode = "block"', text.split("[sync]\n", 1)[1])


class ScaleArgumentsTest(unittest.TestCase):
    scale = load_script("scale")

    def test_settings_lists(self):
        ok = [("", {}), ("db.WriteBufferMiB=64", {"db": {"WriteBufferMiB": 64}}),
              ("db.WriteBufferMiB=64,sync.OutputCacheMiB=32,sync.FetchMode=block,outputs.Enabled=false",
               {"db": {"WriteBufferMiB": 64}, "sync": {"OutputCacheMiB": 32, "FetchMode": "block"},
                "outputs": {"Enabled": False}})]
        for text, want in ok:
            with self.subTest(text=text):
                self.assertEqual(self.scale.parse_settings(text), want)
        for text in ("WriteBufferMiB=64", "db.WriteBufferMiB", ".x=1", "db.=1"):
            with self.subTest(text=text), self.assertRaises(ValueError):
                self.scale.parse_settings(text)

    def test_capped_runs_are_builds_of_their_own(self):
        with mock.patch.object(self.scale.os, "access", lambda *a: True):
            args = self.scale.parse_args(["--binary", "/x/build/txgleaner", "--memory-cap", "1024",
                                          "--memory-cap", "1024:db.WriteBufferMiB=64",
                                          "--settings", "db.WriteBufferMiB=128,outputs.Enabled=false"])
        self.assertEqual([b.label for b in args.builds],
                         ["build", "build+cap1024M", "build+cap1024M-WriteBufferMiB=64"])
        # The common settings for every build, a capped run's own over them.
        self.assertEqual(args.builds[0].settings, {"db": {"WriteBufferMiB": 128}, "outputs": {"Enabled": False}})
        self.assertEqual(args.builds[2].settings, {"db": {"WriteBufferMiB": 64}, "outputs": {"Enabled": False}})
        self.assertEqual(args.spread_keys, 2000)


class KeptIndexTest(unittest.TestCase):
    query = load_script("query")

    def test_the_chain_of_a_kept_index(self):
        chain = {"transactions": 999000, "block_size": 2000, "seed": 1}
        with tempfile.TemporaryDirectory() as tmp:
            for name, recorded, want in (("index-1000000-build", {"size": 1000000}, 1000000),
                                         ("index-1000000-build-system-leveldb", {}, 1000000),
                                         ("anything", {"size": 3000000}, 3000000)):
                with self.subTest(name=name):
                    parent = os.path.join(tmp, name)
                    os.makedirs(parent)
                    with open(os.path.join(parent, "sync.json"), "w") as f:
                        json.dump({"chain": chain, "sync": {}, **recorded}, f)
                    self.assertEqual(self.query.kept_chain(parent), (want, chain))


if __name__ == "__main__":
    unittest.main()
