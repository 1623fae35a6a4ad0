"""Corvane's Python driver: the standard library only.

    from corvane import Client
    with Client("127.0.0.1", 8080) as client:
        users = client.database("shop").collection("users")
        users.insert_one({"name": "Bob", "age": 30})
        print(users.find_one({"name": "Bob"}))

See values.py for how Python values map to stored ones, and errors.py for
what each exception means.
"""

from .client import Client, Collection, Database, Transaction
from .errors import ConnectionError, CorvaneError, InvalidDocument, OperationError
from .values import ObjectID

__all__ = [
    "Client",
    "Collection",
    "ConnectionError",
    "CorvaneError",
    "Database",
    "InvalidDocument",
    "ObjectID",
    "OperationError",
    "Transaction",
]
__version__ = "0.1.0"
