#pragma once
// Statistics of the database's indices: the refresh of the messages table's
// unique index, which also yields the estimate of its number of rows, and
// the nightly refresh of every index. Database errors are reported.

class CSmtpDB;

// Recomputes the selectivity of the messages table's unique index and sets
// MessageRowEstimate from it; on an error the estimate keeps its value.
void RefreshMessageIndexStatistics(CSmtpDB& db);
// Recomputes the statistics of every index.
bool RunMaintenanceSelectivity(CSmtpDB& db);
