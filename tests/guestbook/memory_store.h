#pragma once

// Controls of the in-memory store that the guestbook's web tests link in
// place of a database engine.

#include "store.h"

// While set to anything but `none`, every operation fails with it, as a
// database that is locked, full or read-only would.
void make_memory_store_fail(store_failure failure);
