#pragma once
// The process-wide lock under which verification and log-on look a domain
// or user up again and create it, so two threads verifying one new address
// make one row.
#include <mutex>

std::mutex& AccountCreationLock();
