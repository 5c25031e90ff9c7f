#!/usr/bin/env python3
"""The service core seen from outside: start-up, the request front end and
its error replies, the redirect, the service log and the exit statuses."""

import os
import re
import socket
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

R1 = '{"errcode":1,"msg":"网络超时"}'.encode("utf-8")
R3 = '{"errcode":3,"msg":"无权限"}'.encode("utf-8")
R4 = '{"errcode":4,"msg":"格式错误"}'.encode("utf-8")
R7 = '{"errcode":7,"msg":"内部错误"}'.encode("utf-8")
R9 = b'{"errcode":9,"msg":"init driver error"}'
HEIGHT = "/v1/txdepot/blockheight"
STAMP = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}"


class RunningServiceTest(unittest.TestCase):
    """One service with no coin started; every request ends in an error reply."""

    @classmethod
    def setUpClass(cls):
        cls.svc = harness.Service(coins=[]).start().wait_listening()

    @classmethod
    def tearDownClass(cls):
        cls.svc.cleanup()

    def assertReply(self, reply, status, body, name=""):
        self.assertEqual((reply.status, reply.body), (status, body), name)
        self.assertEqual(reply.header("Content-Length"), str(len(body)), name)
        self.assertEqual(reply.header("Content-Type"), "text/plain; charset=utf-8", name)
        self.assertIsNotNone(reply.header("Date"), name)

    def test_signature_refusals(self):
        svc = self.svc
        good = harness.sign(HEIGHT, "t", svc.key)
        cases = [
            ("wrong signature", HEIGHT, b'{"timestamp":"t","signature":"%s","cointype":"BTC"}' % ("0" * 40).encode()),
            ("upper-case digits", HEIGHT, b'{"timestamp":"t","signature":"%s"}' % good.upper().encode()),
            ("no signature", HEIGHT, b'{"timestamp":"t"}'),
            ("array body", HEIGHT, b"[1,2,3]"),
            ("numeric timestamp counts as empty", HEIGHT, b'{"timestamp":1,"signature":"%s"}' %
             harness.sign(HEIGHT, "1", svc.key).encode()),
            ("query string is not signed", HEIGHT + "?a=b", b'{"timestamp":"t","signature":"%s"}' %
             harness.sign(HEIGHT + "?a=b", "t", svc.key).encode()),
            ("bad signature on an unknown path is not a 404", "/no/such/path", b'{"timestamp":"t","signature":"x"}'),
        ]
        for name, target, body in cases:
            self.assertReply(svc.request("POST", target, body), 200, R3, name)

    def test_signed_unknown_path_is_404(self):
        for path in ("/v1/txdepot/transid/", "/V1/txdepot/transid", "/v1/txdepot/other"):
            self.assertReply(self.svc.post_signed(path, "BTC"), 404, R3, path)

    def test_unparsable_bodies(self):
        for method, body in (("GET", b""), ("POST", b""), ("PUT", b""), ("POST", b"not json"), ("POST", b"{")):
            self.assertReply(self.svc.request(method, HEIGHT, body), 200, R4, (method, body))

    def test_body_over_one_mebibyte(self):
        self.assertReply(self.svc.request("POST", HEIGHT, b" " * (1 << 20)), 200, R4, "exactly the limit")
        self.assertReply(self.svc.request("POST", HEIGHT, b" " * ((1 << 20) + 1)), 200, R7, "one byte more")

    def test_requests_that_reach_the_workers(self):
        svc = self.svc
        cases = [
            ("unknown coin", svc.post_signed(HEIGHT, "DOGE")),
            ("missing cointype", svc.post_signed(HEIGHT)),
            ("lower-case coin name", svc.post_signed(HEIGHT, "btc")),
            ("registered coin not started", svc.post_signed(HEIGHT, "BTC")),
            ("query string neither signed nor routed", svc.post_signed(HEIGHT, "LTC", query="x=/v1/y&cointype=1")),
            ("valid object followed by other text",
             svc.request("POST", HEIGHT, harness.signed_body(HEIGHT, "BCC", key=svc.key) + b" {tail")),
        ]
        cases += [(route, svc.post_signed("/v1/txdepot/" + route, "BTC")) for route in harness.ROUTES]
        for name, reply in cases:
            self.assertReply(reply, 200, R9, name)

    def test_non_canonical_path_is_redirected(self):
        r = self.svc.request("GET", "/v1//txdepot/./x/../blockheight?a=1&b=2")
        self.assertEqual(r.status, 301)
        self.assertEqual(r.header("Location"), "/v1/txdepot/blockheight?a=1&b=2")
        self.assertEqual(r.header("Content-Type"), "text/html; charset=utf-8")
        self.assertEqual(r.body, b'<a href="/v1/txdepot/blockheight?a=1&amp;b=2">Moved Permanently</a>.\n\n')

        r = self.svc.request("POST", "//v1/txdepot/transid/", harness.signed_body("//v1/txdepot/transid/"))
        self.assertEqual((r.status, r.header("Location"), r.body), (301, "/v1/txdepot/transid/", b""))

    def test_options_asterisk_goes_through_the_checks(self):
        # Not a bare 200: the request is checked as any other, signature first.
        svc = self.svc
        cases = [
            ("unsigned", b'{"timestamp":"t"}', 200, R3),
            ("bad signature", b'{"timestamp":"t","signature":"x"}', 200, R3),
            ("empty body", b"", 200, R4),
            ("signed for the asterisk, no such path", harness.signed_body("*", "BTC", key=svc.key), 404, R3),
        ]
        for name, body, status, want in cases:
            headers = None if body else {"Content-Length": "0"}
            self.assertReply(svc.request("OPTIONS", "*", body, headers=headers), status, want, name)
        self.assertIn("check signature err", svc.log())

    def test_invalid_escape_is_bad_request(self):
        self.assertEqual(self.svc.request("POST", "/v1/txdepot/%G0", b"{}").status, 400)

    def test_keep_alive(self):
        import http.client
        conn = http.client.HTTPConnection("127.0.0.1", self.svc.port, timeout=30)
        try:
            for body, want in ((b"", R4), (harness.signed_body(HEIGHT, "BTC", key=self.svc.key), R9)):
                conn.request("POST", HEIGHT, body)
                resp = conn.getresponse()
                self.assertEqual(resp.read(), want)
                self.assertFalse(resp.will_close)
        finally:
            conn.close()

    def test_log_lines(self):
        svc = self.svc
        svc.request("POST", "/v1/txdepot/address", b'{"timestamp":"tsX","signature":"bad"}')
        log = svc.wait_log('send resp:{"errcode":3')
        self.assertRegex(log, re.compile(r"^%s \[ERROR\] [\w.]+\.cpp:\d+ check signature err$" % STAMP, re.M))
        self.assertIn('[DEBUG] ', log)
        self.assertIn('read body:{"timestamp":"tsX","signature":"bad"}\n', log)

        svc.post_signed("/v1/txdepot/unrouted", "BTC")
        log = svc.wait_log("no path,invalid path:/v1/txdepot/unrouted")
        self.assertRegex(log, re.compile(r"^%s \[ERROR\] [\w.]+\.cpp:\d+ no path,invalid path:/v1/txdepot/unrouted$"
                                         % STAMP, re.M))

        svc.post_signed("/v1/txdepot/transinfo", "NONE")
        log = svc.wait_log("sendstr:")
        self.assertRegex(log, re.compile(r"\[ERROR\] [\w.]+\.cpp:\d+ sendstr:%s$" % re.escape(R9.decode()), re.M))
        self.assertIn("path:/v1/txdepot/transinfo\n", log)
        self.assertRegex(log, re.compile(r"\[DEBUG\] [\w.]+\.cpp:\d+ resp write:%s$" % re.escape(R9.decode()), re.M))
        self.assertRegex(log, re.compile(r"\[DEBUG\] [\w.]+\.cpp:\d+ ininit taskChan$", re.M))
        # The expected signatures are never written anywhere.
        for text in (log, svc.stdout()):
            self.assertNotIn(harness.sign("/v1/txdepot/address", "tsX", svc.key), text)
            self.assertNotIn(svc.key, text)

    def test_start_up_output(self):
        self.assertEqual(self.svc.stderr().splitlines()[:2],
                         ["  -f string", '    \tconfigfile (default "./txgleaner.toml")'])
        self.assertEqual(self.svc.stdout().splitlines()[0],
                         "{Title:e2e Log:{Loglevel:DEBUG Logpath:./service.log} DB:{DbPath:./data} "
                         "HttpServer:{HttpBindAddr:%s} CoinType:{Type:[]}}" % self.svc.bind)


class StartUpTest(unittest.TestCase):
    def run_service(self, **kw):
        svc = harness.Service(**kw)
        self.addCleanup(svc.cleanup)
        return svc, svc.run_to_exit()

    # Every start-up failure ends with status 1 (a supervisor tells it from a
    # clean stop, which is 0) after its one line.
    def test_missing_configuration(self):
        svc, rc = self.run_service(config=None)
        self.assertEqual(rc, 1)
        self.assertEqual(len(svc.stdout().splitlines()), 1, svc.stdout())
        self.assertEqual(svc.log(), "")

    def test_undefined_option(self):
        # -h is no option of the service either.
        for option in ("-x", "-h"):
            svc, rc = self.run_service(args=[option])
            self.assertEqual(rc, 2, option)
            self.assertIn("flag provided but not defined: " + option, svc.stderr())
            self.assertIn("Usage of ", svc.stderr())
            self.assertEqual(svc.stdout(), "")

    def test_version(self):
        # The version is printed without reading any configuration.
        svc, rc = self.run_service(config=None, args=["-version"])
        self.assertEqual(rc, 0)
        self.assertRegex(svc.stdout(), r"^txgleaner \d+\.\d+\.\d+(\+[0-9a-f]+(-dirty)?)?\n$")
        self.assertIn("  -version\n", svc.stderr())

    def test_unknown_coin(self):
        # Without -f the configuration comes from ./txgleaner.toml.
        svc, rc = self.run_service(coins=["DOGE"], args=[])
        self.assertEqual(rc, 1)
        self.assertRegex(svc.log(), re.compile(r'^%s \[ERROR\] [\w.]+\.cpp:\d+ unknown driver "DOGE"$' % STAMP, re.M))
        self.assertIn("CoinType:{Type:[DOGE]}", svc.stdout())

    def test_address_in_use(self):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as busy:
            busy.bind(("127.0.0.1", 0))
            busy.listen(1)
            svc, rc = self.run_service(bind="127.0.0.1:%d" % busy.getsockname()[1])
        self.assertEqual(rc, 1)
        self.assertRegex(svc.log(), re.compile(r"\[ERROR\] [\w.]+\.cpp:\d+ .*address already in use$", re.M))

    def test_missing_or_empty_signature_key(self):
        for key in ("", None):
            svc, rc = self.run_service(key=key)
            self.assertEqual(rc, 1, key)
            self.assertEqual(len(svc.log().splitlines()), 1, svc.log())
            self.assertIn("[ERROR]", svc.log())

    def test_log_file_cannot_be_opened(self):
        svc, rc = self.run_service(logpath="./no/such/dir/service.log")
        self.assertEqual(rc, 1)
        lines = svc.stdout().splitlines()
        self.assertEqual(len(lines), 2, lines)  # the dump, then the fallback logger's line
        self.assertRegex(lines[1], r"^%s \[ERROR\] " % STAMP)


if __name__ == "__main__":
    unittest.main()
