5require ["quillmere","reject","fileinto","envelope"];
if allof(not whitelisted "ip,host,mail",not auth "succeeded",not ip "des") {
if not lookup "rblip" "all" {
tagheader "subject" "tag \"q\" \\";
spamscore "5.0";
}
}