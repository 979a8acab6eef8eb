[Parameters]
POP3=1
RecipientCount=2
RemoteIP=198.51.100.4
[RCPT1]
rcpt=a@example.org
[RCPT2]
rcpt=b@example.org
