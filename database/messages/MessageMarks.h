#pragma once
// A messages row with the marks the message pages decide by.
#include <cstdint>

class CSmtpDB;
struct MessageRecord;

// What ReadMessage reads, with the row's quarantine mark (quarant) and
// Bayesian learning mark (bayes), in one read. False when the row cannot be
// read.
bool ReadMessageWithMarks(MessageRecord& record, CSmtpDB& db, std::int64_t messageId);
