#pragma once
// The coded columns of a messages row: where the message stands (state),
// why a rule refused, quarantined or held it (reason; a filters row records
// the reason its rule gives), whose quarantine holds it (quarant) and what
// Bayesian learning makes of it (bayes). All are stored as smallint.
#include "database/connection/StoredNumber.h"

#include <cstdint>

enum MessageState : std::int16_t {
    kMsgInitial = 1, // a record not yet decided; never stored as such
    kMsgQueued = 2,
    kMsgDelivered = 3,
    kMsgFailed = 4,
    kMsgBad = 5,
    kMsgQuarantined = 6,
    kMsgDeleted = 7,
    kMsgRefused = 8, // refused during the SMTP session
    kMsgIncomplete = 9,
    kMsgDeferred = 10,
    kMsgHeld = 11,
};

// The deciding rule's reason, or the session's own for what it refuses
// itself.
enum class MessageReason : std::int16_t {
    None = 0,
    PtrLookup = 1,
    DynamicScreening = 2,
    HeloLookup = 3,
    MailLookup = 4, // the MAIL-stage DNS lookup
    IpShield = 5,
    PortRules = 6,
    Spf = 7,
    DnsBlacklist = 8,
    CallbackVerification = 9,
    InvalidSender = 10,
    InvalidRecipient = 11,
    SpamAssassin = 12,
    DomainKeys = 13,
    SenderId = 14,
    Virus = 15,
    RelayingDenied = 16,
    Greylisting = 17,
    RoutedAddress = 18,
    LimitExceeded = 19,     // too many recipients, message size, emergency cut-off
    InvalidCharacters = 20, // or a message that does not conform
    InvalidAddress = 21,
    EhloRefused = 24,
    ConnectionEnded = 25, // during the transaction
    InvalidBounceAddress = 26,
    Certification = 27,
    AuthMismatch = 28,
    AuthRequired = 29,
    Blacklist = 30,
    TimedOut = 31,
    UriBlacklist = 32,
    MessageScore = 33,
    OutbreakSpam = 34,
    AttachmentFiltering = 35,
    LearnSpam = 36,
    LearnHam = 37,
    ContentFilter = 38,
    SieveEditor = 39,  // a script written in the Sieve editor
    LookupFailed = 40, // a 4xx rejection after a failed lookup or verification
    Disclaimer = 41,
    VirusScanFailed = 42, // a 4xx rejection of a virus check that could not scan
};

// Whose quarantine holds a message; releasing it adds 2 to the stored
// number, deleting it 4.
enum class MessageQuarant : std::int16_t {
    None = 0,
    User = 1,  // the recipient user's own quarantine
    Admin = 2, // the administrative quarantine
    UserReleased = 3,
    AdminReleased = 4,
    UserDeleted = 5,
    AdminDeleted = 6,
};

// Bayesian learning mark: the message pages mark 1 and 2, the rules' learning
// command 3 and 4; a learning run adds 4 to each of them.
enum class BayesMark : std::int16_t {
    None = 0,
    SpamByPage = 1,
    HamByPage = 2,
    SpamByRule = 3,
    HamByRule = 4,
    LearnedSpamByPage = 5,
    LearnedHamByPage = 6,
    LearnedSpamByRule = 7,
    LearnedHamByRule = 8,
};
