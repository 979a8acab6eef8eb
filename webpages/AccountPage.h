#pragma once
// CAccountPage: what the user and administrator pages share: deleting the
// selected accounts of their lists, and the new password a form posts
// twice.
#include "webpages/ListEditPage.h"

#include <string>

class CAccountPage : public CListEditPage {
public:
    explicit CAccountPage(CISAPIData& request) : CListEditPage(request) {}

protected:
    // Deletes the accounts of "Selected" the caller may reach; 0 names
    // nobody and the caller never deletes himself. An account out of reach
    // ends the request.
    void DeleteSelected();

    // The new password of the posted "Password" and its confirmation
    // "Password2": empty when the form keeps the stored one (each empty,
    // absent or the placeholder). Two texts that differ end the request with
    // "The passwords do not match. Nothing was changed.", before anything is
    // written.
    std::string ReadNewPassword();
    // The same rule for a password and confirmation the form posts otherwise.
    std::string NewPasswordOf(const std::string& password, const std::string& confirmation);
};
