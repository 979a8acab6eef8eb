#pragma once
// The rights of section UserRights: what a domain lets its users do to
// their own account. Each is decided here and nowhere else; a caller acting
// on an account asks CXMLDataClass::HoldsUserRight, which adds that an
// administrator of the account's domain holds every right over it.
#include <cstdint>

class CSmtpDB;

enum class UserRight {
    ChangePassword,      // AllowPasswordModification
    ManageQuarantine,    // AllowManageQuarantine
    ConfigureQuarantine, // AllowQuarantineConfig
    ViewMessageLog,      // AllowViewMsgLog
    DisableSpamFilter,   // AllowDisableSpamFilter
    LostPasswordLink,    // AllowLostPasswordLink
};

// The right's setting name in section UserRights.
const char* UserRightSetting(UserRight right);

// What the rows grant. For an account (accountId not 0): its own row, else
// its domain's, else the global one. For a domain's users in general
// (accountId 0, before anyone is known): the domain's row, else the global
// one. A right that no row names is granted, as a new database grants all;
// a read that fails grants nothing.
bool UserRightGranted(CSmtpDB& db, UserRight right, int64_t accountId, int64_t domainId = 0);
