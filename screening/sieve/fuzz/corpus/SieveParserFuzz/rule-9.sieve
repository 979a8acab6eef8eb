5require ["quillmere","reject","fileinto","envelope"];
if allof(not whitelisted,not auth "succeeded",not ip "des") {
if lookup "spf" "fail" {
reject "$SENDERIP$ is not allowed to send mail as $SENDERDOMAIN$"; }
if lookup "spf" "softfail" {
spamscore "2.0";
}
}