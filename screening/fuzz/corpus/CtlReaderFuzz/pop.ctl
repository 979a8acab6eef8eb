[Parameters]
POP3=1
RecipientCount=2
RemoteIP=192.0.2.7
[RCPT1]
rcpt=first@example.org
[RCPT2]
rcpt=second@example.org
