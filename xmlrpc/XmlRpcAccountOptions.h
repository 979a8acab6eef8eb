#pragma once
// What the account method files share: the parameters as option words see
// them, and which account words a method knows.
#include "xmlrpc/XmlRpc.h"
#include "xmlrpc/XmlRpcOptions.h"

#include <vector>

namespace xmlrpc {

inline std::vector<OptionArg> OptionArgs(const std::vector<XmlRpcParam>& params) {
    std::vector<OptionArg> args;
    args.reserve(params.size());
    for (const XmlRpcParam& p : params) args.push_back({p.type == kRpcString, p.text});
    return args;
}

// The words of the user and external-administrator methods: the create
// methods know the first five, EditUser also "newmailbox", and
// EditExternalAdmin "newemail" besides (and "newmailbox", the word its help
// text names, for the same).
enum class AccountWords { Create, EditUser, EditExternalAdmin };

} // namespace xmlrpc
