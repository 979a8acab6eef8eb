#!/usr/bin/env python3
"""The list, mail-server, verification-source and maintenance methods
through Python's xmlrpc.client; rows are read back with isql-fb. The callers and
checks are rpc_session.py's (same arguments as accounts_client.py).

Usage: servers_client.py URL DATABASE PASSWORD
"""
import sys

import rpc_session
from rpc_session import Caller, check, count, finish, isql


def lists(boss, ann):
    boss.ok("AddToDomainWhitelist", "1.2.3.4", "office", "a.test")
    check(count("select count(*) from lists where listtype=14 and ip='1.2.3.4'") == 1, "ip row in list 14")
    boss.fault("AddToDomainBlacklist", 0, "1.2.3.4", "x", "a.test", text="")
    boss.ok("AddToGlobalBlacklist", "spam.example", "bad")
    check(count("select count(*) from lists where ownerid=0 and listtype=3 and val='spam.example'") == 1, "host in 3")
    kinds = [row["Type"] for row in boss.ok("GetDomainWhitelist", "a.test", "ip") or []]
    check(kinds == ["14"], "kind word IP %r" % kinds)
    ann.ok("AddToUserWhitelist", "Friend@Else.Test", "pal", "ann@a.test")
    check([row["Val"] for row in ann.ok("GetUserWhitelist", "ann@a.test") or []] == ["friend@else.test"],
          "ann's own list")
    ann.fault("GetUserWhitelist", 2, "bob@b.test")
    ann.ok("DeleteFromUserWhitelist", "friend@else.test", "ann@a.test")
    boss.ok("DeleteFromGlobalBlacklist", "spam.example")
    boss.fault("DeleteFromGlobalBlacklist", 0, "spam.example", text="")


def mail_servers(boss, dom):
    boss.ok("CreateDMS", "relay", "127.0.0.9", "port", "2525", "requiresmtpauth", "relayuser", "Relay-pass")
    check(count("select smtpport from mailservers where name='relay'") == 2525, "port 2525 stored")
    relay = str(count("select id from mailservers where name='relay'"))
    listed = [s for s in boss.ok("ListDMS") or [] if s["Id"] == relay]
    check(len(listed) == 1 and listed[0].get("LogonUser") == "relayuser", "ListDMS %r" % listed)
    boss.ok("EditDMS", relay, "noauth")
    check(isql("select requireauth, authlogon from mailservers where id=" + relay) == ["0"], "noauth stored")
    boss.fault("EditDMS", 8, "abc", "port", "1")
    dom.ok("AddDMSForDomain", relay, "a.test")
    dom.ok("AddDMSForDomain", relay, "a.test")
    check(count("select preference from domainmailservers where mailserverid=" + relay) == 10, "preference kept")
    dom.fault("ListDMSForDomain", 2, "b.test")
    boss.fault("ListDMSForDomain", 9, "none.invalid")
    boss.ok("DeleteDMS", "987654321")


def sources(boss):
    boss.ok("CreateUVS", "dir", "ldap.test", "389", "LDAP", "logon", "cn=root", "searchscope", "Subtree")
    found = [s for s in boss.ok("ListUVS") or [] if s["Name"] == "dir"]
    check(len(found) == 1 and "objectclass=publicFolder" in found[0].get("SearchFilter", ""), "filter %r" % found)
    boss.fault("CreateUVS", 8, "ad", "ad.test", "389", "AD")
    boss.fault("CreateUVS", 8, "smtp", "mx.test", "25", "SMTP", "logon", "u")
    boss.ok("CreateUVS", "smtp", "mx.test", "25", "SMTP")
    smtp = str(count("select id from authservers where name='smtp'"))
    boss.ok("EditUVS", smtp, "authmethod", "ldap")
    check(count("select authmethod from authservers where id=" + smtp) == 4, "authmethod word")


def maintenance(boss, ann):
    boss.ok("execsql", "update domains set maxusers=55 where name='b.test'")
    check(count("select maxusers from domains where name='b.test'") == 55, "execsql ran")
    ann.fault("ExecSQL", 2, "update domains set maxusers=1")
    boss.fault("ExecSQL", 11, "update nosuchtable set x=1")
    boss.fault("BATVSign", 12, "alice@a.test", text="Unable to perform BATV signing")


def main():
    rpc_session.start(*sys.argv[1:4])
    boss, ann, dom = Caller("boss@a.test"), Caller("ann@a.test"), Caller("dom@a.test")
    check(boss.logged_on and ann.logged_on and dom.logged_on, "callers log on")
    lists(boss, ann)
    mail_servers(boss, dom)
    sources(boss)
    maintenance(boss, ann)
    return finish()


if __name__ == "__main__":
    sys.exit(main())
