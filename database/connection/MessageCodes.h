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

enum MessageReason : std::int16_t {
    kReasonNone = 0,
    kReasonPtrLookup = 1,
    kReasonDynamicScreening = 2,
    kReasonHeloLookup = 3,
    kReasonMailLookup = 4, // the MAIL-stage DNS lookup
    kReasonIpShield = 5,
    kReasonPortRules = 6,
    kReasonSpf = 7,
    kReasonDnsBlacklist = 8,
    kReasonCallbackVerification = 9,
    kReasonInvalidSender = 10,
    kReasonInvalidRecipient = 11,
    kReasonSpamAssassin = 12,
    kReasonDomainKeys = 13,
    kReasonSenderId = 14,
    kReasonVirus = 15,
    kReasonRelayingDenied = 16,
    kReasonGreylisting = 17,
    kReasonCertification = 27,
    kReasonAuthMismatch = 28,
    kReasonAuthRequired = 29,
    kReasonBlacklist = 30,
    kReasonUriBlacklist = 32,
    kReasonMessageScore = 33,
    kReasonOutbreakSpam = 34,
    kReasonAttachmentFiltering = 35,
    kReasonContentFilter = 38,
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
