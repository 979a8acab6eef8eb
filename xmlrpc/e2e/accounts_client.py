#!/usr/bin/env python3
"""The domain, user, alias and administrator methods through Python's own
xmlrpc.client, several callers logged on at once, each keeping its own
Quillmere session cookie (rpc_session.py); rows are read back with isql-fb.

Usage: accounts_client.py URL DATABASE PASSWORD
DATABASE is the database file (isql-fb takes ISC_USER and ISC_PASSWORD from
the environment); every prepared account has PASSWORD. Prints each failed
check and exits 1 when there was one.
"""
import sys

import rpc_session
from rpc_session import Caller, check, count, finish, isql


# Everything the account methods write, for "nothing changed" checks.
FINGERPRINT = ";\n".join([
    "select id, mailbox, realname, comments, pwd, isenabled from users order by id",
    "select id, name, maxusers, nouvs, authpwd from domains order by id",
    "select userid, domainid, mailbox from aliases order by id",
    "select domainid, userid from domainadmins order by domainid, userid",
    "select userid, email from externaladmins order by userid",
])

USER_MEMBERS = ["Id", "IsEnabled", "MailBox", "Domain", "RealName", "Comment", "IsGlobalAdmin", "IsDomainAdmin"]
DOMAIN_MEMBERS = ["Id", "Name", "NumberOfUsers", "MaxUsers", "NoUvs"]
ADMIN_MEMBERS = ["Id", "Email", "Name", "Comment", "Enabled"]


def shaped(rows, members):
    return all(list(row) == members and all(isinstance(v, str) for v in row.values()) for row in rows)


def users_of(caller, domain):
    return {row["MailBox"]: row for row in caller.ok("ListUsers", domain) or []}


def domains_and_users(boss):
    boss.ok("CreateDomain", "example.test", "limitusers", "2", "nouvs")
    check(count("select maxusers * 10 + nouvs from domains where name='example.test'") == 21, "example.test row")
    boss.ok("CreateUser", "one@example.test")
    boss.ok("CreateUser", "two@example.test", "password", "Tw0-pass")
    boss.fault("CreateUser", 10, "three@example.test", text="Max Domain Users Reached")
    check(count("select count(*) from users u join domainusers du on du.userid=u.id join domains d on "
                "d.id=du.domainid where d.name='example.test'") == 2, "two users in example.test")
    domains = boss.ok("ListDomains") or []
    check(shaped(domains, DOMAIN_MEMBERS), "domain structs %r" % domains)
    example = [d for d in domains if d.get("Name") == "example.test"]
    check(len(example) == 1 and example[0]["NumberOfUsers"] == "2" and example[0]["MaxUsers"] == "2"
          and example[0]["NoUvs"] == "1", "example.test listed %r" % example)
    listed = boss.ok("ListUsers", "example.test") or []
    check(shaped(listed, USER_MEMBERS), "user structs %r" % listed)
    check([u["MailBox"] for u in listed] == ["one", "two"], "users in mailbox order %r" % listed)
    home = users_of(boss, "a.test")
    check(home.get("boss", {}).get("IsGlobalAdmin") == "1" and home.get("boss", {}).get("IsDomainAdmin") == "0",
          "boss is global %r" % home.get("boss"))
    check(home.get("dom", {}).get("IsDomainAdmin") == "1" and home.get("dom", {}).get("IsGlobalAdmin") == "0",
          "dom administers a domain %r" % home.get("dom"))
    # The later of "enabled" and "disabled" wins; capitals and blanks name
    # the same user.
    boss.ok("CreateUser", "off@a.test", "disabled")
    boss.ok("CreateUser", "on@a.test", "disabled", "ENABLED")
    boss.ok("EditUser", "  ON@A.Test ", "enabled", "Disabled", "name", "On Off")
    home = users_of(boss, "a.test")
    check(home.get("off", {}).get("IsEnabled") == "0", "off is disabled")
    check(home.get("on", {}).get("IsEnabled") == "0" and home["on"]["RealName"] == "On Off", "on %r" % home.get("on"))
    boss.fault("EditUser", 9, "on@a.test", "newmailbox", "dom@a.test", text="User Already Exists")
    boss.fault("EditUser", 1, "on@a.test", "name")
    boss.ok("EditUser", "on@a.test", "newmailbox", "moved@example.test".replace("example", "b"))
    check(count("select count(*) from users u join domainusers du on du.userid=u.id join domains d on "
                "d.id=du.domainid where u.mailbox='moved' and d.name='b.test'") == 1, "on moved to b.test")
    boss.ok("DeleteUser", "one@example.test")
    boss.ok("EditDomain", "example.test", "uvs", "newdomain", "renamed.test")
    check(count("select nouvs from domains where name='renamed.test'") == 0, "example.test renamed, uvs")
    boss.ok("DeleteDomain", "renamed.test")
    check(count("select count(*) from domains where name='renamed.test'") == 0, "renamed.test deleted")


def aliases(boss):
    boss.ok("CreateAlias", "ann@a.test", " Annie@A.test")
    check(boss.ok("ListAliases", "ann@a.test") == [{"Id": boss.ann_id, "Address": "annie@a.test"}], "one alias")
    boss.ok("EditAlias", "ANNIE@a.test", "anna@a.test")
    listed = boss.ok("ListAliases", "ann@a.test") or []
    check([a["Address"] for a in listed] == ["anna@a.test"] and shaped(listed, ["Id", "Address"]), "renamed alias")
    boss.fault("CreateAlias", 8, "ann@a.test", "dom@a.test", text="Alias Already Exists")
    boss.fault("EditAlias", 8, "ann@a.test", "x@a.test", text="Alias Not Found")
    boss.fault("DeleteAlias", 8, "ann@a.test", text="Alias Not Found")
    boss.ok("CreateAlias", "ann@a.test", "ann@fresh-alias.test")
    check(count("select count(*) from domains where name='fresh-alias.test'") == 1, "alias domain created")
    boss.ok("DeleteAlias", "anna@a.test")
    boss.ok("DeleteAlias", "ann@fresh-alias.test")
    check(boss.ok("ListAliases", "ann@a.test") == [], "no aliases left")
    check(count("select count(*) from aliases") == 0, "no alias rows")


def takeover(boss):
    """A domain administrator's alias, list, option and user calls on a
    global administrator of his own domain are refused and write nothing:
    no alias of his to receive the password mail. The same calls on a user
    of the domain go through."""
    lists = FINGERPRINT + ";\nselect ownerid, listtype, ip, val from lists order by id"
    boss.ok("CreateAlias", "boss@a.test", "boss-own@a.test")
    boss.ok("AddToUserWhitelist", "friend@x.test", "kept", "boss@a.test")
    boss.ok("AddToUserBlacklist", "foe@x.test", "kept", "boss@a.test")
    dom = Caller("dom@a.test")
    check(dom.logged_on, "dom logs on")
    before = isql(lists)
    for target in ("boss@a.test", "second@a.test"):
        dom.fault("CreateAlias", 2, target, "da-drop@a.test")
        dom.fault("ListAliases", 2, target)
        dom.fault("EditUser", 2, target, "name", "Taken", "password", "Taken-1")
        dom.fault("DeleteUser", 2, target)
        for kind in ("Whitelist", "Blacklist"):
            dom.fault("GetUser" + kind, 2, target)
            dom.fault("AddToUser" + kind, 2, "x@evil.test", "c", target)
            dom.fault("DeleteFromUser" + kind, 2, "friend@x.test", target)
            dom.fault("DeleteFromUser" + kind, 2, "foe@x.test", target)
    dom.fault("EditAlias", 2, "boss-own@a.test", "da-drop@a.test")
    dom.fault("DeleteAlias", 2, "boss-own@a.test")
    check(isql(lists) == before, "rows changed by a domain administrator's calls on a global administrator")
    # On a user of his domain the same calls go through.
    dom.ok("CreateAlias", "dave@a.test", "dave-alt@a.test")
    check(dom.ok("ListAliases", "dave@a.test") == [{"Id": boss.dave_id, "Address": "dave-alt@a.test"}],
          "dave's alias made by dom")
    dom.ok("AddToUserWhitelist", "pal@x.test", "c", "dave@a.test")
    check([e.get("Val") for e in dom.ok("GetUserWhitelist", "dave@a.test") or []] == ["pal@x.test"],
          "dave's white list")
    dom.ok("DeleteFromUserWhitelist", "pal@x.test", "dave@a.test")
    dom.ok("DeleteAlias", "dave-alt@a.test")
    # The global administrator's own calls, as before.
    check([a["Address"] for a in boss.ok("ListAliases", "boss@a.test") or []] == ["boss-own@a.test"], "boss's alias")
    boss.ok("DeleteFromUserWhitelist", "friend@x.test", "boss@a.test")
    boss.ok("DeleteFromUserBlacklist", "foe@x.test", "boss@a.test")
    boss.ok("DeleteAlias", "boss-own@a.test")
    check(count("select count(*) from aliases") == 0 and count("select count(*) from lists") == 0,
          "takeover rows cleaned up")


def rights_and_refresh(boss):
    dom = Caller("dom@a.test")
    check(dom.logged_on, "dom logs on")
    before = isql(FINGERPRINT)
    dom.fault("EditUser", 2, "boss@a.test", "password", "Stolen-1")
    dom.fault("EditUser", 2, "boss@a.test", "disabled")
    dom.fault("DeleteUser", 2, "boss@a.test")
    check(isql(FINGERPRINT) == before, "nothing written by the refused calls")
    # A deleted user's open session fails at its next call.
    bob = Caller("bob@b.test")
    bob.ok("ListAliases", "bob@b.test")
    boss.ok("DeleteUser", "bob@b.test")
    check(bob.call("ListAliases", "bob@b.test")[0] is not None, "deleted bob's session still works")
    # A withdrawn global administrator is refused global methods at once.
    second = Caller("second@a.test")
    second.ok("ListGlobalAdmins")
    boss.ok("RemoveGlobalAdmin", "second@a.test")
    second.fault("ListGlobalAdmins", 2)
    # A disabled user's session ends.
    ann = Caller("ann@a.test")
    ann.ok("ListAliases", "ann@a.test")
    boss.ok("EditUser", "ann@a.test", "disabled")
    check(ann.call("ListAliases", "ann@a.test")[0] is not None, "disabled ann's session still works")
    boss.ok("EditUser", "ann@a.test", "enabled")


def administrators(boss):
    boss.ok("AddGlobalAdmin", "ext@outside.test")
    boss.ok("AddGlobalAdmin", "ext@outside.test")
    check(count("select count(*) from domainadmins da join externaladmins ea on ea.userid=da.userid where "
                "da.domainid=0 and ea.email='ext@outside.test'") == 1, "ext held once")
    for word in ("external", "EXTERNAL"):
        listed = boss.ok("ListGlobalAdmins", word) or []
        check([a["Email"] for a in listed] == ["ext@outside.test"] and shaped(listed, ADMIN_MEMBERS),
              "%s admins %r" % (word, listed))
    everyone = boss.ok("ListGlobalAdmins", "all") or []
    check(sorted(a["Email"] for a in everyone) == ["boss@a.test", "ext@outside.test", "second@a.test"],
          "all admins %r" % everyone)
    check(sorted(a["Email"] for a in boss.ok("ListGlobalAdmins", "local") or []) == ["boss@a.test", "second@a.test"],
          "local admins")
    boss.fault("ListGlobalAdmins", 1, "all", "more",
               text="ListGlobalAdmins - optional parameter can be 'local' or 'external',returns a list of global admins")
    listed = boss.ok("ListDomainAdmins", "a.test", "external", "third") or []
    check([a["Email"] for a in listed] == ["dom@a.test"], "domain admins with a third parameter %r" % listed)
    check(boss.ok("ListDomainAdmins", "a.test", "external") == [], "no external domain admins")
    boss.ok("RemoveGlobalAdmin", "boss@a.test")
    check(count("select count(*) from domainadmins where domainid=0 and userid=%s" % boss.boss_id) == 1,
          "boss still global")
    boss.ok("ListGlobalAdmins")
    boss.ok("EditExternalAdmin", "ext@outside.test", "newemail", "ext2@outside.test", "comment", "moved once")
    boss.ok("EditExternalAdmin", "EXT2@outside.test", "newmailbox", " ext3@Outside.test")
    check(count("select count(*) from externaladmins ea join users u on u.id=ea.userid where "
                "ea.email='ext3@outside.test' and u.comments='moved once'") == 1, "ext renamed twice")
    boss.fault("DeleteExternalAdmin", 6, "boss@a.test", text="The logged in user cannot delete their own account")
    boss.ok("CreateExternalAdmin", "new@outside.test", "name", "New One", "disabled")
    check(count("select count(*) from externaladmins ea join users u on u.id=ea.userid where "
                "ea.email='new@outside.test' and u.isenabled=0 and u.pwd<>''") == 1, "new external admin")
    boss.ok("AddDomainAdmin", "new@outside.test", "b.test")
    boss.ok("RemoveDomainAdmin", "new@outside.test", "b.test")
    boss.ok("DeleteExternalAdmin", "new@outside.test")
    check(count("select count(*) from externaladmins where email='new@outside.test'") == 0, "new deleted")


# The rights table: each method with parameters aimed at domain a.test and
# at b.test, and which of the callers the operations let through there.
# Callers: the plain user ann of a.test, dom (administrator of a.test) and
# the global administrator boss; the role-less external administrator is
# refused everywhere. "2" is access denied; None anything but fault 2.
GLOBAL = {"ann": (2, 2), "dom": (2, 2)}
ADMIN_OF_A = {"ann": (2, 2), "dom": (None, 2)}
RIGHTS = [
    ("CreateDomain", ("ra.test",), ("rb.test",), GLOBAL),
    ("EditDomain", ("a.test", "password", "Dom-pw1"), ("b.test", "nouvs"), ADMIN_OF_A),
    ("ListDomains", (), (), {"ann": (None, None), "dom": (None, None)}),
    ("CreateUser", ("r1@a.test",), ("r1@b.test",), ADMIN_OF_A),
    ("EditUser", ("ann@a.test", "comment", "seen"), ("carl@b.test", "comment", "seen"),
     {"ann": (None, 2), "dom": (None, 2)}),
    ("ListUsers", ("a.test",), ("b.test",), ADMIN_OF_A),
    ("CreateAlias", ("ann@a.test", "ra@a.test"), ("carl@b.test", "rb@b.test"), ADMIN_OF_A),
    ("EditAlias", ("ra@a.test", "rc@a.test"), ("rb@b.test", "rd@b.test"), ADMIN_OF_A),
    ("DeleteAlias", ("rc@a.test",), ("rd@b.test",), {"ann": (None, 2), "dom": (None, 2)}),
    ("ListAliases", ("ann@a.test",), ("carl@b.test",), {"ann": (None, 2), "dom": (None, 2)}),
    ("DeleteUser", ("r1@a.test",), ("r1@b.test",), ADMIN_OF_A),
    ("AddDomainAdmin", ("carl@b.test", "a.test"), ("dave@a.test", "b.test"), GLOBAL),
    ("RemoveDomainAdmin", ("carl@b.test", "a.test"), ("dave@a.test", "b.test"), GLOBAL),
    ("ListDomainAdmins", ("a.test",), ("b.test",), GLOBAL),
    ("AddGlobalAdmin", ("dave@a.test",), ("carl@b.test",), GLOBAL),
    ("RemoveGlobalAdmin", ("dave@a.test",), ("carl@b.test",), GLOBAL),
    ("ListGlobalAdmins", (), ("local",), GLOBAL),
    ("CreateExternalAdmin", ("ra@outside.test",), ("rb@outside.test",), GLOBAL),
    ("EditExternalAdmin", ("ra@outside.test", "name", "A"), ("rb@outside.test", "name", "B"), GLOBAL),
    ("DeleteExternalAdmin", ("ra@outside.test",), ("rb@outside.test",), GLOBAL),
    ("DeleteDomain", ("ra.test",), ("rb.test",), GLOBAL),
]


def rights_table(boss):
    check(len(RIGHTS) == 21, "21 methods in the rights table")
    bare = Caller("bare@outside.test")
    callers = [("bare", bare), ("ann", Caller("ann@a.test")), ("dom", Caller("dom@a.test")), ("boss", boss)]
    for name, caller in callers[1:]:
        check(caller.logged_on, name + " logs on")
    rows = None
    for method, at_a, at_b, allowed in RIGHTS:
        for who, caller in callers:
            for target, params in ((0, at_a), (1, at_b)):
                if who == "boss":
                    expected = None
                elif who == "bare":
                    # Logged on without a role, he sees no domains; else
                    # every method needs the log-on he lacks.
                    expected = None if method == "ListDomains" and bare.logged_on else 2
                else:
                    expected = allowed[who][target]
                # The rows after a refused call are those before the next.
                if expected == 2 and rows is None:
                    rows = isql(FINGERPRINT)
                code, text = caller.call(method, *params)
                what = "%s by %s at %s" % (method, who, "ab"[target])
                if expected == 2:
                    check(code == 2, "%s: fault 2 expected, got %r %r" % (what, code, text))
                    after = isql(FINGERPRINT)
                    check(after == rows, what + ": rows changed")
                    rows = after
                else:
                    check(code != 2 and code != -1, "%s: refused %r %r" % (what, code, text))
                    rows = None


def main():
    rpc_session.start(*sys.argv[1:4])
    boss = Caller("boss@a.test")
    check(boss.logged_on, "boss logs on")
    boss.boss_id = str(count("select u.id from users u join domainusers du on du.userid=u.id join domains d on "
                             "d.id=du.domainid where d.name='a.test' and u.mailbox='boss'"))
    boss.ann_id = str(count("select u.id from users u join domainusers du on du.userid=u.id join domains d on "
                            "d.id=du.domainid where d.name='a.test' and u.mailbox='ann'"))
    boss.dave_id = str(count("select u.id from users u join domainusers du on du.userid=u.id join domains d on "
                             "d.id=du.domainid where d.name='a.test' and u.mailbox='dave'"))
    for step in (domains_and_users, aliases, takeover, rights_table, administrators, rights_and_refresh):
        step(boss)
    return finish()


if __name__ == "__main__":
    sys.exit(main())
