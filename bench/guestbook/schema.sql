-- The guestbook's tables as the store creates them (its first migration, so
-- user_version 1), for the databases the benchmark fills itself and for the
-- peers, which run against their own copy of the same schema.
PRAGMA journal_mode = WAL;
CREATE TABLE entries (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    created INTEGER NOT NULL,
    name TEXT NOT NULL,
    email TEXT NOT NULL,
    homepage TEXT NOT NULL,
    town TEXT NOT NULL,
    message TEXT NOT NULL,
    network TEXT NOT NULL,
    state TEXT NOT NULL CHECK (state IN ('published', 'held', 'hidden'))
) STRICT;
CREATE INDEX entries_by_state ON entries (state, id);
CREATE INDEX entries_by_network ON entries (network, created);
CREATE INDEX entries_by_email ON entries (email COLLATE NOCASE);
CREATE TABLE changes (
    only_row INTEGER PRIMARY KEY CHECK (only_row = 1),
    serial INTEGER NOT NULL,
    time INTEGER NOT NULL
) STRICT;
INSERT INTO changes VALUES (1, 0, 0);
PRAGMA user_version = 1;
