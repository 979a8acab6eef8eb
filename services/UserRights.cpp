/*
 * Decides whether a user right is granted by turning the enumeration value into its setting name
 * and reading that name as a yes or no, from the account's settings or from a domain's.
 */
#include "services/UserRights.h"

#include "database/connection/SettingsMap.h"
#include "database/fb/FbException.h"

const char* UserRightSetting(UserRight right) {
    switch (right) {
        case UserRight::ChangePassword:
            return "AllowPasswordModification";
        case UserRight::ManageQuarantine:
            return "AllowManageQuarantine";
        case UserRight::ConfigureQuarantine:
            return "AllowQuarantineConfig";
        case UserRight::ViewMessageLog:
            return "AllowViewMsgLog";
        case UserRight::DisableSpamFilter:
            return "AllowDisableSpamFilter";
        case UserRight::LostPasswordLink:
            return "AllowLostPasswordLink";
    }
    return "";
}

bool UserRightGranted(CSmtpDB& db, UserRight right, int64_t accountId, int64_t domainId) {
    try {
        if (accountId != 0) {
            CUserSettingsMap rights(&db, accountId);
            rights.Load("UserRights", true);
            // The default of true is what grants a right without a row.
            return rights.GetBool(UserRightSetting(right), true);
        }
        CSettingsMap rights(&db, domainId);
        rights.Load("UserRights", domainId, true);
        return rights.GetBool(UserRightSetting(right), true);
    } catch (const fb::Exception&) {
        // An error must not end in the granting default above, so it is answered with a refusal.
        return false;
    }
}
