[Parameters]
ActualFrom=Alice <alice@sender.test>
Authenticated=1
AuthenticatedUser=alice@sender.test
BATVResult=valid
DKApproved=1
DKDetails=d=sender.test
DKIMApproved=0
DKIMDetails=header.d=sender.test
DKIMResult=fail
DKIMSign=1
DKIMSignSelector=s2
DKResult=pass
DKSign=1
DKSignSelector=s1
EhloSent=1
EnvelopeSender=alice@sender.test
FromDES=1
FromDomain=sender.test
FromDomainID=4294967297
FromIsLocal=1
FromUser=alice
FromUserID=3000000000
Helo=mx.sender.test
HeloLookupResult=helo ok
HopCount=2
LocalPort=587
LogID=5000000001
MailLookupResult=mail ok
MessageID=<r1@sender.test>
OP-Header=ref-77 (_st=3 _vt=-1 _iwf=1)
PTRHostName=mx.sender.test
PtrLookupResult=ptr ok
QMRedirectsDone=copy@example.net
QMTakenAt=61234 123456789
RBLHeaderWarning=listed on^^bl.test
RBLIPWarning=192.0.2.7 on zen.test
RecipientCount=2
RemoteIP=192.0.2.7
SIDFDetails=header.from=alice@sender.test
SPFError=none
SPFMechanism=-all
SPFResult=3
SSL=1
SenderIDError=
SenderIDMechanism=ip4:192.0.2.0/24
SenderIDResult=2
Subject=Report = final
VBRHosts=vouch.test
VBRResult=pass
VBRSign=1
VirusName=Eicar-Test
alert_count=1
[RCPT0]
QMRouted=1
bayes=0
dest=L:1
discard=0
disclaimer_count=0
disconnect=0
domainid=2147483648
error=550 No such user=here
fileinto=
filterid=101
learnham=0
learnspam=0
rcpt=first@example.org
reason=3
redirect=
redirectcopy=0
reject=1
score=0.00
scoreheader=
text_mod_count=0
userid=1099511627777
[RCPT1]
Disclaimer2.1=First line
Disclaimer2.2=Second line
DisclaimerID1=12
DisclaimerLines2=2
QMPending=1
bayes=3
dest=L:1
discard=0
disclaimer_count=2
disconnect=0
domainid=2
error=
fileinto=spam
filterid=102
learnham=0
learnspam=1
rcpt=second@example.org
reason=7
redirect=copy@example.net,other@example.net
redirectcopy=1
reject=0
score=7.50
scoreheader=7.5 (threshold 5.0)
text_mod_0=TAGHDR:Subject:[SPAM]
text_mod_1=ADDHDR:X-Note:a=b
text_mod_2=DELHDR:X-Old
text_mod_count=3
userid=3
