#pragma once
// The records a screening session keeps beside its message record: the bit
// numbers its checks share, the SPF and DomainKeys states, the DKIM, VBR
// and outbreak results. The checks that fill them extend them.
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>
#include "screening/av/TScanner.h" // CTScanResult

namespace session_bits {

// EvaluatedBits and LookupErrorBits: the same bit in both sets.
inline constexpr uint32_t kPtrLookup = 0x1;
inline constexpr uint32_t kHeloLookup = 0x100;
inline constexpr uint32_t kMailLookup = 0x1000;
inline constexpr uint32_t kSpf = 0x2000;
inline constexpr uint32_t kDomainKeys = 0x100000;
inline constexpr uint32_t kDkim = 0x200000;
inline constexpr uint32_t kSenderId = 0x400000;
inline constexpr uint32_t kSpamDaemon = 0x1000000;
inline constexpr uint32_t kOutbreak = 0x2000000;
inline constexpr uint32_t kVbr = 0x4000000;
// Groups the SMTP session clears between stages and transactions.
inline constexpr uint32_t kConnectionGroup = 0x000000FF;
inline constexpr uint32_t kHeloGroup = 0x00000F00;
inline constexpr uint32_t kEnvelopeGroup = 0x000FF000;
inline constexpr uint32_t kMessageGroup = 0xFFF00000;

// ResultBits.
inline constexpr uint64_t kPtrFound = 0x4;
inline constexpr uint64_t kPtrValidated = 0x8;
inline constexpr uint64_t kTls = 0x10;
inline constexpr uint64_t kOwnMailServer = 0x80;
inline constexpr uint64_t kHeloExists = 0x100;
inline constexpr uint64_t kHeloMatchesClient = 0x200;
inline constexpr uint64_t kAuthenticated = 0x400;
inline constexpr uint64_t kSenderDomainExists = 0x1000;
inline constexpr uint64_t kSenderDomainMatchesClient = 0x2000;
inline constexpr uint64_t kSenderDomainIsHelo = 0x4000;
inline constexpr uint64_t kDomainKeysVerified = 0x100000;
inline constexpr uint64_t kSpamDaemonClean = 0x200000;
inline constexpr uint64_t kSenderIdNotFailed = 0x800000;
inline constexpr uint64_t kVbrCertified = 0x1000000;

// The kinds IsWhitelisted and IsBlacklisted take.
inline constexpr int kListClientAddress = 1;
inline constexpr int kListClientHost = 2;
inline constexpr int kListMailFrom = 4;
inline constexpr int kListFromHeader = 8;

// ListMatchedBits of each kind on the white lists; the black lists use the
// same bits shifted left by kBlackListShift.
inline constexpr uint32_t kWhiteClientAddress = 0x1 | 0x8;
inline constexpr uint32_t kWhiteClientHost = 0x2 | 0x10;
inline constexpr uint32_t kWhiteMailFrom = 0x80 | 0x100 | 0x200;
inline constexpr uint32_t kWhiteFromHeader = 0x4 | 0x20 | 0x40;
inline constexpr int kBlackListShift = 12;

} // namespace session_bits

// One SPF or Sender ID evaluation. Texts keep the lengths of their fixed
// fields as caps (the setters of the evaluating check cut them).
struct SpfCheckState {
    static constexpr size_t kTextCap = 512;
    static constexpr size_t kResultNameCap = 15;
    static constexpr size_t kExplanationCap = 255;

    int result = 0; // 0 while running, then 1 to 7
    int ttlMinutes = 0;
    char qualifier = '?';
    std::string record;
    std::string mechanism;
    std::string error;
    std::string resultName;
    std::string explanationDomain;

    void Reset() { *this = SpfCheckState(); }
};

// The tags of one DomainKey-Signature header.
struct DkSignatureRecord {
    std::string a = "rsa-sha1";
    std::string b, c, d, h;
    std::string q = "dns";
    std::string s;
    std::string header;
};

// A DomainKeys key record or a domain's policy record.
struct DkKeyRecord {
    int g = 0;
    std::string k = "rsa";
    std::string n, p, r;
    char o = '~';
    bool t = false;
};

// The session's DomainKeys state.
struct DkState {
    static constexpr size_t kResultCap = 512;
    static constexpr size_t kDetailsCap = 50;
    // Key and policy records are kept whole up to here: a 4096-bit key's
    // record is longer than 512.
    static constexpr size_t kRecordCap = 2048;

    int status = -1; // -1 reset, 3 query pending, 0 record arrived
    int resultCode = 0;
    int ttlMinutes = 0;
    std::string recordText;
    std::string result;  // DKResult
    std::string details; // DKDetails
    DkSignatureRecord signature;
    DkKeyRecord key;
    DkKeyRecord policy;
    bool failed = false;
    std::string queryName;
    std::string senderAddress;

    // Keeps the result code, as the check reads it after a reset.
    void Reset() {
        const int keep = resultCode;
        *this = DkState();
        resultCode = keep;
    }
};

// One DKIM verification of a message.
struct DkimWorkArea {
    std::string practices;
    int overallCode = 0;
    int signatureCount = 0;
    std::vector<std::string> signatures;
    std::vector<int> resultCodes;
};

// A VBR-Info header and what its check found.
struct VbrInfoRecord {
    std::string md, mc;
    std::vector<std::string> vouchers;
    std::vector<std::string> trusted;
    std::string result, detail;
    bool certified = false;
    bool defaultCertifier = false;
};

// One attachment, or one entry taken out of an archive, of the content
// tests' walk.
struct AttachmentWorkItem {
    bool messageAttachment = false;
    int attachmentIndex = 0;
    int depth = 0;    // 0 for a message attachment; entries one below their archive
    int64_t size = 0; // a message attachment's size; the bytes written for an entry
    std::string name;
    std::string contentType; // declared; empty for archive entries
    std::string path;        // the temporary file holding the data, empty when none
};

struct SieveTest;

// The attachment-text pass of a transaction: it runs once, for every body
// test of the stage, and later body tests read the matched set.
struct AttachmentWalkState {
    std::vector<AttachmentWorkItem> stack; // the last pushed is taken first
    AttachmentWorkItem current;
    std::set<const SieveTest*> matched;
    int itemsCounted = 0;
    int64_t bytesCounted = 0;
};
