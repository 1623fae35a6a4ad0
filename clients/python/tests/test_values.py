"""The value mapping on its own: what is refused, and how replies read back."""

from __future__ import annotations

import base64
import json
import math
import random
import unittest
from datetime import datetime, timedelta, timezone

from corvane import InvalidDocument, ObjectID
from corvane.values import decode_document, encode_document


class RefusedValuesTest(unittest.TestCase):
    def test_unrepresentable_values_are_refused_with_their_place(self) -> None:
        cyclic_dict: dict = {"a": 1}
        cyclic_dict["self"] = cyclic_dict
        cyclic_list: list = [1]
        cyclic_list.append(cyclic_list)
        cases = [
            ({"x": math.nan}, "x", "finite"),
            ({"x": {"y": [1, -math.inf]}}, "x.y.1", "finite"),
            ({"n": 2**53 + 1}, "n", "integer"),
            ({"n": -(2**63)}, "n", "integer"),
            ({"s": {1, 2}}, "s", "set"),
            ({"o": object()}, "o", "object"),
            ({"d": {3: "three"}}, "d", "field names"),
            (cyclic_dict, "self", "cycle"),
            ({"l": cyclic_list}, "l.1", "cycle"),
        ]
        for document, path, words in cases:
            with self.subTest(path=path, words=words):
                with self.assertRaises(InvalidDocument) as caught:
                    encode_document(document)
                self.assertEqual(caught.exception.path, path)
                self.assertIn(words, str(caught.exception))
        with self.assertRaises(InvalidDocument):
            encode_document([{"a": 1}])  # type: ignore[arg-type]

    def test_shared_subdocuments_are_not_cycles(self) -> None:
        shared = {"k": 1}
        text = encode_document({"a": shared, "b": [shared, shared]})
        self.assertEqual(json.loads(text), {"a": {"k": 1}, "b": [{"k": 1}, {"k": 1}]})

    def test_extended_forms_sent(self) -> None:
        oid = ObjectID("0123456789abcdef01234567")
        moment = datetime(2024, 5, 1, 10, 20, 30, 123999, tzinfo=timezone(timedelta(hours=2)))
        naive = datetime(999, 1, 2, 3, 4, 5)
        text = encode_document({"id": oid, "at": moment, "naive": naive, "t": (1, 2.5),
                                "b": b"\x00\xff", "ba": [bytearray(b"ab"), memoryview(b"")]})
        self.assertEqual(json.loads(text), {
            "id": {"$oid": "0123456789abcdef01234567"},
            "at": {"$date": "2024-05-01T08:20:30.123Z"},  # UTC, whole milliseconds
            "naive": {"$date": "0999-01-02T03:04:05.000Z"},  # naive is UTC
            "t": [1, 2.5],
            "b": {"$binary": "AP8="},
            "ba": [{"$binary": "YWI="}, {"$binary": ""}],
        })


class ReplyReadingTest(unittest.TestCase):
    def test_numbers(self) -> None:
        # Whole numbers within 2**53 read as int, all others as float.
        cases = [("30", 30, int), ("-7", -7, int), ("9007199254740992", 2**53, int),
                 ("9007199254740994", 9007199254740994.0, float), ("1.5", 1.5, float),
                 ("1e+21", 1e21, float), ("100000000000000000000", 1e20, float),
                 ("-0", -0.0, float)]
        for text, value, kind in cases:
            with self.subTest(text=text):
                got = decode_document('{"v":' + text + '}')["v"]
                self.assertEqual(got, value)
                self.assertIs(type(got), kind)
        self.assertEqual(math.copysign(1, decode_document('{"v":-0}')["v"]), -1)

    def test_typed_forms(self) -> None:
        # Typed values become their types; strings stay strings, and ordinary
        # documents of a typed shape come out of their {"$doc"} wrapping.
        doc = decode_document(
            '{"_id":{"$oid":"6b20bd479ce11be5f9d05804"},"at":{"$date":"2024-05-01T10:20:30.5Z"},'
            '"whole":{"$date":"2024-05-01T10:20:30Z"},"list":[[{"$date":"1999-12-31T23:59:59.999Z"}]],'
            '"text":"2024-05-01T10:20:30.5Z","bin":{"$binary":"AP8="},"empty":{"$binary":""},'
            '"look":{"$doc":{"$oid":"6b20bd479ce11be5f9d05804"}},"deep":{"$doc":{"$doc":{"q":{"$binary":"AA=="}}}},'
            '"two":{"$oid":"x","b":1},"one":{"a":{"$binary":"AA=="}}}')
        self.assertEqual(doc, {
            "_id": ObjectID("6b20bd479ce11be5f9d05804"),
            "at": datetime(2024, 5, 1, 10, 20, 30, 500000, tzinfo=timezone.utc),
            "whole": datetime(2024, 5, 1, 10, 20, 30, tzinfo=timezone.utc),
            "list": [[datetime(1999, 12, 31, 23, 59, 59, 999000, tzinfo=timezone.utc)]],
            "text": "2024-05-01T10:20:30.5Z",
            "bin": b"\x00\xff", "empty": b"",
            "look": {"$oid": "6b20bd479ce11be5f9d05804"},
            "deep": {"$doc": {"q": b"\x00"}},
            "two": {"$oid": "x", "b": 1}, "one": {"a": b"\x00"},
        })
        self.assertIs(type(doc["bin"]), bytes)
        # A whole document of a typed shape comes wrapped too.
        self.assertEqual(decode_document('{"$doc":{"$date":"x"}}'), {"$date": "x"})

    def test_escapes_nest(self) -> None:
        # Each ordinary document with a single field named "$doc" (or like a
        # typed form) comes wrapped once more.
        cases = [
            ('{"a":{"$doc":{"$doc":{"$doc":{"$doc":{"q":1}}}}}}', {"a": {"$doc": {"$doc": {"q": 1}}}}),
            ('{"a":{"$doc":{"$doc":{"$doc":{"$oid":"ABCDEFABCDEFABCDEFABCDEF"}}}}}',
             {"a": {"$doc": {"$oid": "ABCDEFABCDEFABCDEFABCDEF"}}}),
            ('{"a":[{"$doc":{"$date":"2024-05-01T10:20:30Z"}},{"$date":"2024-05-01T10:20:30Z"}]}',
             {"a": [{"$date": "2024-05-01T10:20:30Z"},
                    datetime(2024, 5, 1, 10, 20, 30, tzinfo=timezone.utc)]}),
            ('{"$doc":{"$doc":{"$binary":"AA=="}}}', {"$doc": b"\x00"}),
            ('{"$doc":{"$doc":{"$doc":{"$binary":"AA=="}}}}', {"$doc": {"$binary": "AA=="}}),
        ]
        for text, document in cases:
            with self.subTest(text=text):
                self.assertEqual(decode_document(text), document)

    def test_random_documents_read_back_from_the_typed_form(self) -> None:
        # The server's typed form, written here as the server writes it: the
        # reader must give back every document, however look-alikes nest.
        names = ["$oid", "$date", "$binary", "$doc", "a", "b"]
        hex_text = "6b20bd479ce11be5f9d05804"
        moment = datetime(2024, 5, 1, 10, 20, 30, 500000, tzinfo=timezone.utc)
        leaves = [hex_text, "2024-05-01T10:20:30.5Z", "AA==", "x", 7, None,
                  ObjectID(hex_text), moment, b"\x00", b""]

        def text(value: object) -> str:
            if isinstance(value, dict):
                fields = "{" + ",".join(f"{json.dumps(k)}:{text(v)}" for k, v in value.items()) + "}"
                return '{"$doc":' + fields + "}" if len(value) == 1 and next(iter(value)) in names[:4] else fields
            if isinstance(value, list):
                return "[" + ",".join(text(v) for v in value) + "]"
            if isinstance(value, ObjectID):
                return f'{{"$oid":"{value}"}}'
            if isinstance(value, datetime):
                return '{"$date":"2024-05-01T10:20:30.5Z"}'
            if isinstance(value, bytes):
                return '{"$binary":"%s"}' % base64.b64encode(value).decode()
            return json.dumps(value)

        def document(depth: int) -> dict:
            return {random.choice(names): value(depth) for _ in range(random.choice([1, 1, 2]))}

        def value(depth: int) -> object:
            roll = random.random()
            if depth < 5 and roll < 0.4:
                return document(depth + 1)
            if depth < 5 and roll < 0.5:
                return [value(depth + 1) for _ in range(random.randrange(3))]
            return random.choice(leaves)

        random.seed(23)
        for _ in range(3000):
            doc = document(0)
            with self.subTest(text=text(doc)):
                self.assertEqual(decode_document(text(doc)), doc)

    def test_unreadable_typed_forms_stay_objects(self) -> None:
        # The server writes none of these; a date of year 0 is valid there
        # but no datetime holds it.
        for text in ('{"v":{"$oid":"xyz"}}', '{"v":{"$date":"2024-05-01"}}',
                     '{"v":{"$date":"0000-01-01T00:00:00Z"}}', '{"v":{"$binary":"A"}}',
                     '{"v":{"$binary":7}}', '{"v":{"$doc":7}}'):
            with self.subTest(text=text):
                self.assertEqual(decode_document(text), json.loads(text))
        with self.assertRaises(ValueError):
            decode_document('[1]')


class ObjectIDTest(unittest.TestCase):
    def test_fresh_ids_are_distinct_and_carry_the_time(self) -> None:
        ids = [ObjectID() for _ in range(1000)]
        self.assertEqual(len(set(ids)), 1000)
        age = datetime.now(timezone.utc) - ids[0].generation_time
        self.assertLess(abs(age.total_seconds()), 5)
        self.assertEqual(ObjectID(str(ids[0])), ids[0])
        self.assertEqual(ObjectID(ids[0].binary), ids[0])
        for bad in ("0123", "zz23456789abcdef01234567", b"short"):
            with self.subTest(bad=bad), self.assertRaises(InvalidDocument):
                ObjectID(bad)


if __name__ == "__main__":
    unittest.main()
