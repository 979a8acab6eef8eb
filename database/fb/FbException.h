#pragma once
// Errors of the Firebird client layer.
#include <stdexcept>
#include <string>

namespace fb {

// Base of every error this layer throws.
class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& message) : std::runtime_error(message) {}
};

// An error reported by the client library or the server: carries the engine
// (gds) code from the status vector and the SQLCODE derived from it.
class SqlException : public Exception {
public:
    SqlException(const std::string& message, long engineCode, int sqlCode)
        : Exception(message), engineCode_(engineCode), sqlCode_(sqlCode) {}
    long EngineCode() const { return engineCode_; }
    int SqlCode() const { return sqlCode_; }

private:
    long engineCode_;
    int sqlCode_;
};

// A misuse of the layer itself (bad column number, statement not prepared...).
class LogicException : public Exception {
public:
    explicit LogicException(const std::string& message) : Exception(message) {}
};

// Engine codes the rest of the program tests for.
inline constexpr long kUpdateConflict = 335544336; // "deadlock" / update conflict
inline constexpr long kRandomError = 335544382;    // free-text engine error

} // namespace fb
