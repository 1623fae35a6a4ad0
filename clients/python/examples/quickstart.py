import os
from datetime import datetime, timezone
from corvane import Client

with Client("127.0.0.1", int(os.environ.get("CORVANE_PORT", "8080"))) as client:
    users = client.database("shop").collection("users")
    users.create_index("email", unique=True)
    users.insert_one({"email": "bob@example.com", "name": "Bob", "age": 30,
                      "joined": datetime(2024, 5, 1, tzinfo=timezone.utc)})
    users.update_one({"email": "bob@example.com"}, {"$inc": {"age": 1}})
    print(users.find_one({"age": {"$gt": 30}}, projection={"name": 1, "joined": 1, "_id": 0}))
