#pragma once
// The records a screening session keeps beside its message record: the SPF
// and DomainKeys states, the DKIM, VBR and outbreak results. The checks that fill them extend them.
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>
#include "screening/av/TScanner.h" // CTScanResult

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
