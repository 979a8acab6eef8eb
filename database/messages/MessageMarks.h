#pragma once
// A messages row with the marks the message pages decide by.
#include <cstdint>

class CSmtpDB;
struct MessageRecord;

// ReadMessage, then the row's quarantine mark (quarant) and Bayesian
// learning mark (bayes). False when the row cannot be read.
bool ReadMessageWithMarks(MessageRecord& record, CSmtpDB& db, std::int64_t messageId);
