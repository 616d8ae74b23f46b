import pwd
import sys

try:
    account = pwd.getpwnam('tolv-browser')
except KeyError:
    account = None
if (
    account is None
    or account.pw_uid < 1000
    or account.pw_name == sys.argv[1]
    or account.pw_dir != "/home/tolv-browser"
):
    sys.exit("The browser requires its own ordinary account and home directory.")
