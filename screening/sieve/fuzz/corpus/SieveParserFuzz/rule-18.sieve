6require ["quillmere","reject","fileinto","envelope"];
if allof(not whitelisted,not auth "succeeded",not ip "des") {
if senderid "fail" {
reject "$SENDERIP$ is not allowed to send mail as $PRA$"; }
if senderid "softfail" {
spamscore "2.0";
}
}