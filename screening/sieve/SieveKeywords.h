#pragma once
// The keywords of the rule language with their ids. The spellings and ids are
// shared with the rule editor's XML and with the stored scripts, so an id is
// a keyword's position in its table and never changes.
#include <string_view>

enum SieveCommandId : int {
    SieveCmdNull = 0,
    SieveCmdIf = 1,
    SieveCmdElsif = 2,
    SieveCmdElse = 3,
    SieveCmdRequire = 4,
    SieveCmdStop = 5,
    SieveCmdReject = 6,
    SieveCmdFileinto = 7,
    SieveCmdRedirect = 8,
    SieveCmdKeep = 9,
    SieveCmdDiscard = 10,
    SieveCmdError = 11,
    SieveCmdDisconnect = 12,
    SieveCmdGreylist = 13,
    SieveCmdDynamicScreen = 14,
    SieveCmdTarpit = 15,
    SieveCmdSign = 16,
    SieveCmdThrottle = 17,
    SieveCmdIpShield = 18,
    SieveCmdSpamScore = 19,
    SieveCmdTagHeader = 20,
    SieveCmdAddHeader = 21,
    SieveCmdRemoveHeader = 22,
    SieveCmdAlert = 23,
    SieveCmdBayesLearn = 24,
    SieveCmdDisclaimer = 25,
};
inline constexpr int kSieveCommandCount = 26;

enum SieveTagId : int {
    SieveTagNull = 0,
    SieveTagComparator = 1,
    SieveTagOver = 2,
    SieveTagUnder = 3,
    SieveTagIs = 4,
    SieveTagContains = 5,
    SieveTagMatches = 6,
    SieveTagRegex = 7,
    SieveTagValue = 8,
    SieveTagCount = 9,
    SieveTagAll = 10,
    SieveTagLocalPart = 11,
    SieveTagDomain = 12,
    SieveTagRaw = 13,
    SieveTagContent = 14,
    SieveTagText = 15,
    SieveTagCopy = 16,
    SieveTagCidr = 17,
};
inline constexpr int kSieveTagCount = 18;

enum SieveTestId : int {
    SieveTestNull = 0,
    SieveTestAddress = 1,
    SieveTestAllOf = 2,
    SieveTestAnyOf = 3,
    SieveTestExists = 4,
    SieveTestNot = 5,
    SieveTestSize = 6,
    SieveTestTrue = 7,
    SieveTestFalse = 8,
    SieveTestHeader = 9,
    SieveTestEnvelope = 10,
    SieveTestSpamTest = 11,
    SieveTestVirusTest = 12,
    SieveTestBody = 13,
    SieveTestOutbreakProtection = 14,
    SieveTestIp = 15,
    SieveTestLookup = 16,
    SieveTestPort = 17,
    SieveTestAuth = 18,
    SieveTestVerify = 19,
    SieveTestDomainKeys = 20,
    SieveTestDkim = 21,
    SieveTestSenderId = 22,
    SieveTestCbv = 23,
    SieveTestExempt = 24,
    SieveTestWhitelisted = 25,
    SieveTestBlocklist = 26,
    SieveTestBlacklisted = 27,
    SieveTestSpamTotal = 28,
    SieveTestVbr = 29,
    SieveTestAttach = 30,
};
inline constexpr int kSieveTestCount = 31;

// Bits of a script's capability set, one per "require" string.
enum SieveCapability : unsigned {
    SieveCapFileinto = 1,
    SieveCapVacation = 2,
    SieveCapReject = 4,
    SieveCapEnvelope = 8,
    SieveCapRelational = 16,
    SieveCapQuillmere = 32,
    SieveCapSpamTest = 64,
    SieveCapVirusTest = 128,
    SieveCapNumeric = 256,
    SieveCapBody = 512,
    SieveCapRegex = 1024,
};

enum SieveComparator : int {
    SieveCompNone = 0,
    SieveCompCaseMap = 1, // "i;ascii-casemap", the default
    SieveCompNumeric = 2, // "i;ascii-numeric"
    SieveCompOctet = 3,   // "i;octet"
};

enum SieveRelation : int {
    SieveRelNone = 0,
    SieveRelGt = 1,
    SieveRelGe = 2,
    SieveRelLt = 3,
    SieveRelLe = 4,
    SieveRelEq = 5,
    SieveRelNe = 6,
};

// Spellings by id; an id outside the table gives "".
const char* SieveCommandName(int id);
const char* SieveTagName(int id);
const char* SieveTestName(int id);
const char* SieveComparatorName(int comparator);
const char* SieveRelationName(int relation);

// Exact, case-sensitive look-ups; -1 for an unknown word. "NULL" is the
// keyword of id 0 in every table.
int FindSieveCommand(std::string_view word);
int FindSieveTag(std::string_view word);
int FindSieveTest(std::string_view word);

// Look-ups without regard to case; 0 for an unknown word.
unsigned FindSieveCapability(std::string_view word);
int FindSieveComparator(std::string_view word);
int FindSieveRelation(std::string_view word);
