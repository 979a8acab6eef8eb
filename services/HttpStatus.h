#pragma once
// The answer to a web request that is only a status (a redirect, a refusal,
// a missing file): thrown from anywhere below the connection, which answers
// it. Deliberately no std::exception: the handlers that catch failures to
// answer 500 must let it pass to the one that answers the status.

class HttpStatus {
public:
    explicit HttpStatus(int code) : code_(code) {}
    int Code() const { return code_; }

private:
    int code_;
};
