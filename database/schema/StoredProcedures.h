#pragma once
// The stored procedures of the database, in creation order.

struct StoredProcedure {
    const char* name;
    const char* createSql; // "create procedure ..."
};

// All 28 procedures; *count receives their number.
const StoredProcedure* StoredProcedures(int* count);
// One procedure by name (compared exactly, lower case); nullptr when unknown.
const StoredProcedure* FindStoredProcedure(const char* name);
