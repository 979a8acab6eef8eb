#!/usr/bin/env python3
"""Drives the XML-RPC page with Python's own xmlrpc.client, as a client
program would (rpc_session.py keeps the Quillmere session cookie).

Usage: rpc_client.py URL ADMIN ADMIN_PASSWORD USER USER_PASSWORD SAVE_DIR [CAFILE]
Every raw answer is saved into SAVE_DIR for the schema check. Exits 0 when
every check held; prints each failed check.
"""
import sys

from rpc_session import check, client, fault_of, finish


# The rows a logged-on caller may use without being a global administrator,
# as published; every other row from CreateDomain on needs one.
LOGON_ONLY = {
    "EditDomain", "ListDomains", "CreateUser", "EditUser", "DeleteUser", "ListUsers", "CreateAlias", "EditAlias",
    "DeleteAlias", "ListAliases", "ListDMSForDomain", "AddDMSForDomain", "DeleteDMSForDomain", "ListUVSForDomain",
    "AddUVSForDomain", "DeleteUVSForDomain", "GetUserWhitelist", "GetDomainWhitelist", "AddToUserWhitelist",
    "AddToDomainWhitelist", "DeleteFromUserWhitelist", "DeleteFromDomainWhitelist", "GetUserBlacklist",
    "GetDomainBlacklist", "AddToUserBlacklist", "AddToDomainBlacklist", "DeleteFromUserBlacklist",
    "DeleteFromDomainBlacklist"}
OPEN_TO_ANYONE = {"ListMethods", "MethodSignature", "MethodHelp", "Logon", "Logout"}


def access_table(url, save_dir, cafile, names, accounts):
    """Every row, called without parameters, by anonymous, plain user and
    global administrator: fault 2 exactly where the access rules say."""
    for who, account in (("anonymous", None), ("plain user", accounts[0]), ("global admin", accounts[1])):
        rpc, _ = client(url, save_dir, cafile)
        if account:
            check(rpc.quillmere.Logon(*account) == 0, "%s logs on" % who)
        denied = 0
        for full in names:
            name = full.split(".", 1)[1]
            code, text = fault_of(lambda: getattr(rpc.quillmere, name)())
            if name == "Logout" and account:
                rpc.quillmere.Logon(*account)
            if name in OPEN_TO_ANYONE:
                expected = False
            elif who == "anonymous":
                expected = True
            else:
                expected = who == "plain user" and name not in LOGON_ONLY
            denied += code == 2
            check((code == 2) == expected, "%s calling %s: %r %r" % (who, name, code, text))
        print("%s: fault 2 on %d rows" % (who, denied))


def main():
    url, admin, admin_pw, user, user_pw, save_dir = sys.argv[1:7]
    cafile = sys.argv[7] if len(sys.argv) > 7 else None
    rpc, transport = client(url, save_dir, cafile)
    q = rpc.quillmere

    names = q.ListMethods()
    check(len(names) == 67, "ListMethods gives 67 names: %d" % len(names))
    check(names[0] == "quillmere.ListMethods" and names[-1] == "quillmere.DeleteFromBlacklist",
          "ListMethods from ListMethods to DeleteFromBlacklist: %s %s" % (names[0], names[-1]))
    check(all(n.startswith("quillmere.") for n in names), "every name carries the prefix")
    check(transport.content_type.startswith("text/xml"), "Content-Type text/xml: " + transport.content_type)
    first_cookie = transport.cookie
    check(first_cookie is not None, "the first answer sets a session cookie")

    signature = q.MethodSignature("EditDMS")
    check(len(signature) == 7 and signature[-1] == "[string | string string string]",
          "MethodSignature EditDMS: %r" % signature)
    for name in ("CreateUser", "quillmere.CreateUser", "other.CreateUser"):
        signature = q.MethodSignature(name)
        check(signature == ["none", "string", "[string]", "[string string]", "[string string]", "[string string]"],
              "MethodSignature %s: %r" % (name, signature))

    code, text = fault_of(lambda: q.MethodHelp("a", "b"))
    check(code == 1 and text == "MethodHelp failed: MethodHelp - expects method, returns a short description of "
          "the method", "MethodHelp with two parameters: %r %r" % (code, text))
    code, text = fault_of(lambda: q.MethodHelp("ExecSQL"))
    check(code == 3, "MethodHelp ExecSQL: %r %r" % (code, text))
    help_text = q.MethodHelp("Logout")
    check(help_text == ["Logout - closes an established session", "Example: Logout"], "MethodHelp Logout")

    code, text = fault_of(lambda: q.ListFilterExt())
    check(code == 2 and text.startswith("Logon required"), "ListFilterExt without log-on: %r %r" % (code, text))

    code, text = fault_of(lambda: q.Logon(admin, "wrong-password"))
    check(code == 7 and text in ("Logon failed: Unable to login. Error code 2",
                                 "Logon failed: Unable to login. Error code 3"),
          "Logon with a wrong password: %r %r" % (code, text))
    code, text = fault_of(lambda: q.Logon(admin, "p" * 33))
    check(code == 8 and text == "Logon failed: Password has invalid length (33)",
          "Logon with 33 bytes of password: %r %r" % (code, text))
    check(transport.cookie == first_cookie, "a refused log-on keeps the cookie")

    check(q.Logon(admin, admin_pw) == 0, "Logon answers 0")
    check(transport.cookie not in (None, first_cookie), "a log-on answers a new cookie value")
    check(url.startswith("https:") == ("; Secure" in transport.cookie_header),
          "the cookie is Secure exactly over HTTPS: " + transport.cookie_header)
    extensions = q.ListFilterExt()
    check(extensions == ["docx", "docm", "doc", "xlsx", "xlsb", "xlsm", "xls", "pptx", "pptm", "ppt", "pdf", "rtf",
                         "wri", "htm", "html", "xml", "bat", "faq", "ini", "log", "sig", "txt", "text"],
          "ListFilterExt: %r" % extensions)
    code, text = fault_of(lambda: rpc.listmethods())
    check(code == 3, "listmethods for a global admin: %r %r" % (code, text))
    for call in (lambda: rpc.system.listMethods(), lambda: rpc.Quillmere.ListMethods()):
        code, text = fault_of(call)
        check(code == 6, "a foreign or capitalised prefix: %r %r" % (code, text))

    check(q.Logout() == 0, "Logout answers 0")
    code, text = fault_of(lambda: q.ListFilterExt())
    check(code == 2, "ListFilterExt after Logout: %r %r" % (code, text))
    check(q.Logout() == 0, "Logout without a session answers 0")

    check(q.Logon(user, user_pw) == 0, "the plain user logs on")
    code, text = fault_of(lambda: rpc.listmethods())
    check(code == 2, "listmethods for a plain user: %r %r" % (code, text))
    code, text = fault_of(lambda: q.ListFilterExt())
    check(code == 2 and "is not a global administrator" in text, "ListFilterExt for a plain user: %r" % text)
    check(q.Logout() == 0, "the plain user logs off")

    access_table(url, save_dir, cafile, names, ((user, user_pw), (admin, admin_pw)))

    return finish()


if __name__ == "__main__":
    sys.exit(main())
