5require ["quillmere","reject","fileinto","envelope"];
if allof(not whitelisted "ip,host,mail",not auth "succeeded") {
if not cbv "pass" {
fileinto "spam";
spamscore "1.0";
}
}