"""Creates one user over the gateway's XML-RPC interface, as an administrator
would: logs on, calls CreateUser with a display name, prints the outcome.

usage: rpc_create_user.py URL ADMIN PASSWORD ADDRESS REALNAME
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "xmlrpc", "e2e"))
import rpc_session  # noqa: E402


def main(url, admin, password, address, real_name):
    rpc_session.URL = url
    caller = rpc_session.Caller(admin, password)
    if not caller.logged_on:
        print("logon refused")
        return 1
    code, result = caller.call("CreateUser", address, "name", real_name)
    print("created" if code is None else "fault %r %r" % (code, result))
    return 0 if code is None else 1


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:6]))
