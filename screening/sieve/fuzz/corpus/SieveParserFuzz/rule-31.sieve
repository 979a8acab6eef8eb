6require ["quillmere","reject","fileinto","envelope"];
if allof(not whitelisted,not auth "succeeded",not ip "des") {
if not lookup "rblhdr" "all" {
tagheader "subject" "tag \"q\" \\";
spamscore "5.0";
}
}