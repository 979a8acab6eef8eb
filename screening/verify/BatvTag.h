#pragma once
// Bounce address tag validation: return paths of outbound mail carry
// "prvs=1DDDHHHHHH=" in front of the address, DDD the day (modulo 1000) until
// which the tag holds and HHHHHH the start of a SHA-1 digest over
// "1" + DDD + address + key text. CBATV keeps the keys (selectors rows of
// domain 0, newest first) and tags, checks and rotates them.
#include "database/connection/Records.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

class CSmtpDB;

// While the address begins with "prvs=" (any case), drops everything up to
// and including the first "=", then up to and including the next one. True
// when anything was removed. The tag is not checked; "prvs=" without a
// second "=" is left as it is.
bool StripBatvTag(std::string& address);

class CBATV {
public:
    enum Result { kNotApplicable = 0, kValid = 1, kInvalid = 2, kExpired = 3 };
    static constexpr int kValidDays = 7;
    using Clock = std::function<int64_t()>; // seconds since 1970 UTC

    CBATV();
    virtual ~CBATV() = default;

    // Tags the zero-terminated address in place; nothing when BATV is off,
    // there is no usable key or the buffer lacks room for 20 more bytes.
    void SignAddress(char* address, size_t size);
    // A valid tag leaves the plain address in the buffer. The detail text
    // names the digest a valid tag carries: never log it or show it to a
    // client.
    int Validate(char* address, std::string* detail);
    int CheckTag(std::string* detail, char* address, const DkimSelectorRecord& key);

    // Reads the keys; without any, imports Pem/_batv/ (then Pem/_rotate/)
    // under the installation root or makes one; then rotates as due.
    void LoadKeys(CSmtpDB& db);
    void RotateKeys(CSmtpDB& db, bool force);

    std::vector<DkimSelectorRecord> Keys();
    // Tests move the clock instead of waiting for days.
    void SetClockForTesting(Clock clock);
    // Days since 1970-01-01 UTC of the clock's now.
    int64_t Today();

private:
    std::string TagDigest(int day, const std::string& address, const std::string& key) const;
    int64_t Now() const;
    void ReadKeys(CSmtpDB& db);
    void Rotate(CSmtpDB& db, bool force);
    void Purge(CSmtpDB& db);
    void MakeKey(CSmtpDB& db);

    std::mutex lock_;
    std::vector<DkimSelectorRecord> keys_;
    Clock clock_;
};

CBATV& GetBATV();

// The day number (days since 1970) a key's "YYYY/MM/DD" name stands for; -1
// for a name that is not such a date.
int64_t BatvKeyDay(const std::string& name);
