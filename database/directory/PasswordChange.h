#pragma once
// The one writer of an account's password, and what a new password ends:
// every reset link of the account, in the write's own transaction, and
// whatever the program's watchers keep of the old one (the failed log-on
// table's remembered sign-ins). Writing the password the account already
// has ends nothing.
#include <cstdint>
#include <functional>
#include <string>

namespace fb {
class Statement;
}

// In the caller's transaction (`stored`: EncodeStoredPassword's form);
// WriteUser, WriteUserPassword, the reset link and the tool's reset go
// through it. False when there is no such account (SwitchedOn: none
// switched on), nothing written.
enum class PasswordOwner { Any, SwitchedOn };
bool StoreUserPassword(fb::Statement& st, int64_t userId, const std::string& stored,
                       PasswordOwner owner = PasswordOwner::Any);

// While it lives, `changed` is told the id of every account whose password
// StoreUserPassword changes in this program, as the change is written: what
// the old password gave ends before the change is seen (a change rolled
// back afterwards has ended it all the same, which costs only a sign-in).
// Told on the writer's thread; it must not write a password itself.
class CPasswordChangeWatch {
public:
    explicit CPasswordChangeWatch(std::function<void(int64_t account)> changed);
    ~CPasswordChangeWatch();
    CPasswordChangeWatch(const CPasswordChangeWatch&) = delete;
    CPasswordChangeWatch& operator=(const CPasswordChangeWatch&) = delete;

private:
    friend void TellPasswordChanged(int64_t account);
    std::function<void(int64_t)> changed_;
};
