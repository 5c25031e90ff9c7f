"""The client against a small loopback server that records what it is sent:
what is signed, how pages are followed, how replies are told apart, and a
kept connection that the server closed."""

import hashlib
import http.server
import json
import os
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import txgleaner_client  # noqa: E402
from txgleaner_client import Client, ErrorReply, TransportError  # noqa: E402


class FakeService(http.server.ThreadingHTTPServer):
    """Answers every POST with answer(path, request document) -> (status,
    body); records the requests and the connections made."""

    daemon_threads = True

    def __init__(self, answer, close_each=False):
        self.answer = answer
        self.close_each = close_each
        self.requests = []
        self.connections = 0
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def setup(self):
                super().setup()
                service.connections += 1

            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"]))
                doc = json.loads(body)
                service.requests.append((self.path, doc))
                status, reply = service.answer(self.path, doc)
                self.send_response(status)
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)
                # Closes without saying so, as a server does with an idle
                # kept connection.
                self.close_connection = service.close_each

            def log_message(self, *args):
                pass

        super().__init__(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.serve_forever)
        self.thread.start()

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.server_address[1]

    def stop(self):
        self.shutdown()
        self.server_close()
        self.thread.join()


def ok(**members):
    return 200, json.dumps(dict(cointype="BTC", errcode=0, **members)).encode()


class ClientTest(unittest.TestCase):
    def serve(self, answer, **kw):
        service = FakeService(answer, **kw)
        self.addCleanup(service.stop)
        return service

    def test_signature_of_the_api_reference_example(self):
        self.assertEqual(txgleaner_client.signature("/v1/txdepot/address", "1700000000", "txgleaner-demo-key"),
                         "213084118837171daf81deceec922d068d758f9a")

    def test_requests_are_signed_over_the_path_served(self):
        service = self.serve(lambda path, doc: ok(blocknum=5))
        for base, path in (("", "/v1/txdepot/blockheight"), ("/txg/", "/txg/v1/txdepot/blockheight")):
            with Client(service.url + base, "k", "LTC") as c:
                self.assertEqual(c.blockheight(), {"blocknum": 5, "cointype": "BTC", "errcode": 0})
            got_path, doc = service.requests[-1]
            self.assertEqual(got_path, path)
            want = hashlib.sha1((path + doc["timestamp"] + "k").encode()).hexdigest()
            self.assertEqual((doc["signature"], doc["cointype"]), (want, "LTC"))
            self.assertNotIn("mirrored", doc)
        with Client(service.url, "k") as c:
            c.blockheight(mirrored=True)
            c.block(7)
            c.transaction("ab")
            c.address("addr", limit=3)
        self.assertEqual([{k: v for k, v in doc.items() if k not in ("timestamp", "signature", "cointype")}
                          for _, doc in service.requests[-4:]],
                         [{"mirrored": True}, {"blockid": "7"}, {"transcationid": "ab"},
                          {"address": "addr", "limit": 3}])

    def test_pages_are_followed_until_no_next(self):
        txids = ["%064x" % i for i in range(7)]

        def answer(path, doc):
            start = txids.index(doc["after"]) + 1 if "after" in doc else 0
            page = txids[start:start + doc["limit"]]
            more = {"next": page[-1]} if start + len(page) < len(txids) else {}
            return ok(txcount=len(page), txids=page, **more)

        service = self.serve(answer)
        with Client(service.url, "k") as c:
            self.assertEqual(list(c.address_txids("a", limit=3)), txids)
            self.assertEqual([p["txids"] for p in c.address_pages("a", limit=7)], [txids])
            self.assertEqual([len(p["txids"]) for p in c.address_pages("a", limit=2, after=txids[0])], [2, 2, 2])
        afters = [doc.get("after") for _, doc in service.requests[:3]]
        self.assertEqual(afters, [None, txids[2], txids[5]])

    def test_unconfirmed_members_and_mempool_pages(self):
        txids = ["%064x" % i for i in range(5)]

        def answer(path, doc):
            if path.endswith("/mempool"):
                start = txids.index(doc["after"]) + 1 if "after" in doc else 0
                page = txids[start:start + doc.get("limit", len(txids))]
                more = {"next": page[-1]} if start + len(page) < len(txids) else {}
                return ok(count=len(page), txids=page, **more)
            return ok()

        service = self.serve(answer)
        with Client(service.url, "k") as c:
            self.assertEqual(list(c.mempool_txids(limit=2)), txids)
            c.transaction("ab", unconfirmed=True)
            c.transaction("ab")
            c.address("a", unconfirmed=True)
            c.mempool()
            c.balance("a", unconfirmed=True)
            c.utxo("a", unconfirmed=True)
        self.assertEqual([(path, {k: v for k, v in doc.items() if k not in ("timestamp", "signature", "cointype")})
                          for path, doc in service.requests[-6:-2]],
                         [("/v1/txdepot/transid", {"transcationid": "ab", "unconfirmed": True}),
                          ("/v1/txdepot/transid", {"transcationid": "ab"}),
                          ("/v1/txdepot/address", {"address": "a", "unconfirmed": True}),
                          ("/v1/txdepot/mempool", {})])
        self.assertEqual([(path, doc.get("unconfirmed")) for path, doc in service.requests[-2:]],
                         [("/v1/txdepot/balance", True), ("/v1/txdepot/utxo", True)])

    def test_outputs_routes_and_unspent_pages(self):
        utxos = [{"height": 1, "n": i, "sat": 1, "txid": "%064x" % i, "value": 1e-8} for i in range(5)]

        def answer(path, doc):
            if path.endswith("/utxo"):
                start = int(doc["after"]) + 1 if doc.get("after") else 0
                page = utxos[start:start + doc["limit"]]
                more = str(start + len(page) - 1) if start + len(page) < len(utxos) else ""
                return ok(address=doc["address"], height=1, next=more, utxos=page)
            return ok(height=1)

        service = self.serve(answer)
        with Client(service.url, "k") as c:
            self.assertEqual(list(c.utxos("a", limit=2)), utxos)
            c.balance("a")
            c.outspend("ab", 3)
            with self.assertRaises(ValueError):
                c.outspend("ab", -1)
        self.assertEqual([(path, doc.get("after")) for path, doc in service.requests[:3]],
                         [("/v1/txdepot/utxo", None), ("/v1/txdepot/utxo", "1"), ("/v1/txdepot/utxo", "3")])
        self.assertEqual([(path, {k: v for k, v in doc.items() if k not in ("timestamp", "signature", "cointype")})
                          for path, doc in service.requests[3:]],
                         [("/v1/txdepot/balance", {"address": "a"}),
                          ("/v1/txdepot/outspend", {"transcationid": "ab", "n": 3})])

    def test_replies_told_apart(self):
        replies = {
            "/v1/txdepot/transid": (200, b'{"errcode":42,"msg":"query trans by txid err"}'),
            "/v1/txdepot/blockid": (404, '{"errcode":3,"msg":"无权限"}'.encode()),
            "/v1/txdepot/address": (200, b"<html>proxy error</html>"),
            "/v1/txdepot/blockheight": (200, b'{"blocknum":1}'),
            "/v1/txdepot/blockinfo": (200, b""),
        }
        service = self.serve(lambda path, doc: replies[path])
        with Client(service.url, "k") as c:
            with self.assertRaises(ErrorReply) as e:
                c.transaction("00")
            self.assertEqual((e.exception.errcode, e.exception.message, e.exception.status), (42, "query trans by txid err", 200))
            with self.assertRaises(ErrorReply) as e:
                c.block("1")
            self.assertEqual((e.exception.errcode, e.exception.message, e.exception.status), (3, "无权限", 404))
            for call in (lambda: c.address("a"), c.blockheight):
                with self.assertRaises(TransportError):
                    call()
            self.assertEqual(c.call("blockinfo"), {})

    def test_a_kept_connection_closed_by_the_server_is_replaced(self):
        service = self.serve(lambda path, doc: ok(blocknum=len(service.requests)), close_each=True)
        with Client(service.url, "k") as c:
            self.assertEqual([c.blockheight()["blocknum"] for _ in range(3)], [1, 2, 3])
        self.assertEqual((len(service.requests), service.connections), (3, 3))

    def test_arguments_refused_before_sending(self):
        for url in ("ftp://host/", "http://"):
            with self.assertRaises(ValueError):
                Client(url, "k")
        c = Client("127.0.0.1:1", "k")
        for bad, kind in ((True, TypeError), (1.5, TypeError), (-1, ValueError)):
            with self.assertRaises(kind):
                c.block(bad)


if __name__ == "__main__":
    unittest.main()
